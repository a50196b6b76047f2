// The delegate's launch and wiring, with every platform piece replaced by a fake that writes
// what happens to it into one log.
#include "app/AppDelegate.h"

#include "notify/NotificationCenter.h"
#include "notify/NotificationManager.h"
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"

#include "TestEnvironment.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMutex>
#include <QScreen>
#include <QUuid>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

using namespace vettra;

namespace {

constexpr int waitMs = 30000;

// One log is shared by the services and the fakes that hold a reference to it, so a test can
// compare the order of steps across different pieces.
struct Log {
    QStringList steps;
};

// The mutex and the atomic counter let scan() run on another thread while a test changes the ports
// or reads the count.
class FakeSource : public PortSource {
public:
    PortList scan() override {
        // Counted on entry: a test that waits for this number knows that a scan has begun, not
        // that its list has been published.
        ++scans;
        QMutexLocker lock(&mutex);
        PortList list;
        // Port 3000 becomes an entry with 4000 as its second value, so different ports never share
        // one.
        for (qint64 port : ports)
            list.append(PortProcess(port, 1000 + port, QStringLiteral("node"), true));
        return list;
    }
    void setPorts(QList<qint64> next) {
        QMutexLocker lock(&mutex);
        ports = std::move(next);
    }
    std::atomic<int> scans{0};

private:
    QMutex mutex;
    QList<qint64> ports;
};

class FakeCenter : public NotificationCenter {
public:
    // A QDBusConnection made from a name that was never connected is not connected, so the base
    // class has no bus to talk to.
    explicit FakeCenter(Log& into)
        : NotificationCenter(QDBusConnection(QStringLiteral("vettra-test-no-bus")))
        , log(into) {}
    void setCategories(const QList<NotificationCategory>&) override {
        log.steps << QStringLiteral("notifications.observe");
    }
    // Requests are collected apart from the log, so an announcement does not disturb a test that
    // compares the steps.
    void add(const NotificationRequest& request) override { added << request; }
    QList<NotificationRequest> added;

private:
    Log& log;
};

// Keeps every badge value in order rather than the latest, so tests can count how often the badge
// was set. Changing host tells nobody; a test must also call hostChanged.
class FakeTray : public TrayItem {
public:
    void setBadgeVisible(bool visible) override { badges << visible; }
    QRect geometry() const override { return QRect(1200, 0, 24, 24); }
    bool hasHost() const override { return host; }
    void setOnHostChanged(std::function<void()> action) override {
        hostChanged = std::move(action);
    }
    QList<bool> badges;
    bool host = true;
    std::function<void()> hostChanged;
};

// Both ways of opening set shown, and each leaves its own trace: an anchor for showBelow, a count
// for showCentred. Closing keeps those traces, so they count openings over the whole test.
class FakePanel : public Panel {
public:
    bool isShown() const override { return shown; }
    void showBelow(const QRect& anchor) override {
        shown = true;
        anchors << anchor;
    }
    void showCentred() override {
        shown = true;
        ++centred;
    }
    void close() override { shown = false; }
    bool shown = false;
    int centred = 0;
    QList<QRect> anchors;
};

class FakeHotkey : public Hotkey {
public:
    explicit FakeHotkey(Log& into)
        : log(into) {}
    void registerHotkey() override { log.steps << QStringLiteral("hotkey.register"); }
    void unregisterHotkey() override { log.steps << QStringLiteral("hotkey.unregister"); }
    // The modifiers are compared for equality, so P alone fails, and so does P with Meta, Shift
    // and a further modifier.
    bool matchesKeyEvent(const QKeyEvent& event) const override {
        return event.key() == Qt::Key_P &&
               event.modifiers() == (Qt::MetaModifier | Qt::ShiftModifier);
    }

private:
    Log& log;
};

// Writes the predicate it receives through a reference to scheduledChecksHeld in FakeServices,
// where a test can call it. The services must therefore outlive the updater.
class FakeUpdater : public UpdateController {
public:
    FakeUpdater(Log& into, std::function<bool()>& heldInto)
        : log(into)
        , held(heldInto) {}
    void checkForUpdates() override { log.steps << QStringLiteral("updater.check"); }
    void holdScheduledChecksWhile(std::function<bool()> isHeld) override {
        held = std::move(isHeld);
    }

private:
    Log& log;
    std::function<bool()>& held;
};

// Stands in for the platform. Its factories hand the fakes to the delegate, which owns them, while
// raw pointers and copies of the callbacks stay here so that a test can play the part of the user.
// The callbacks remain callable after the delegate is destroyed, which some tests rely on.
class FakeServices : public AppServices {
public:
    // log is declared ahead of center and so is already constructed when center binds a reference
    // to it.
    explicit FakeServices(Defaults& store)
        : defaults(store)
        , center(log) {}

    std::shared_ptr<PortSource> portSource(const Defaults& settings) override {
        // Only the address is kept, to check which settings object was passed.
        sourceSettings = &settings;
        return source;
    }
    NotificationCenter* notificationCenter() override { return &center; }
    std::function<bool()> scheduledChecksHeld; // what the delegate made the updater wait for
    void applyTaskbarVisibility(bool show) override {
        log.steps << QStringLiteral("showInDock=%1").arg(show ? "true" : "false");
    }
    std::unique_ptr<UpdateController> startUpdater(Defaults&, UpdaterUserDriverDelegate&) override {
        log.steps << QStringLiteral("updater.start");
        return std::make_unique<FakeUpdater>(log, scheduledChecksHeld);
    }
    std::unique_ptr<TrayItem> makeTrayItem(std::function<void()> onActivated) override {
        log.steps << QStringLiteral("tray");
        trayActivated = std::move(onActivated);
        auto item = std::make_unique<FakeTray>();
        // trayHasHost is read once, when the tray is made, so it has to be set before launch.
        // Later changes go through tray->host.
        item->host = trayHasHost;
        tray = item.get();
        return item;
    }
    std::unique_ptr<Panel> makePanel(PanelContext context) override {
        log.steps << QStringLiteral("panel");
        panelContext.emplace(std::move(context));
        auto made = std::make_unique<FakePanel>();
        panel = made.get();
        return made;
    }
    void requestNotificationPermission() override { log.steps << QStringLiteral("permission"); }
    std::unique_ptr<Hotkey> makeHotkey(std::function<void()> callback, Defaults&) override {
        log.steps << QStringLiteral("hotkey.make");
        hotkeyCallback = std::move(callback);
        return std::make_unique<FakeHotkey>(log);
    }
    void startScanner(PortScanner&) override { log.steps << QStringLiteral("scanner.start"); }
    // A bare widget takes the place of the welcome window. Its fixed size gives the centring test
    // a known geometry to check.
    std::unique_ptr<QWidget> makeOnboardingWindow(Defaults& given,
                                                  std::function<void()> onDone) override {
        log.steps << QStringLiteral("onboarding.build");
        onboardingDefaults = &given;
        onboardingDone = std::move(onDone);
        auto window = std::make_unique<QWidget>();
        window->setFixedSize(420, 300);
        return window;
    }
    void present(QWidget& window) override {
        log.steps << QStringLiteral("onboarding.present");
        // Read before the window shows, because the value at the end of a launch could not tell
        // whether the flag was stored before or after.
        didOnboardWhenShown = defaults.boolValue(QStringLiteral("didOnboard"));
        window.show();
    }
    void setOnboardingNotice(const QString& notice) override { onboardingNotice = notice; }
    // Only records the pair; no process is signalled, so tests may use made-up ids.
    void terminate(qint64 pid, quint64 startTime) override {
        terminated << pid;
        startTimes << startTime;
    }
    void setDockActivation(std::function<void()> action) override {
        dockActivated = std::move(action);
    }

    Defaults& defaults;
    Log log;
    FakeCenter center;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    const Defaults* sourceSettings = nullptr; // what the source was chosen for
    // Borrowed from the delegate, which owns the tray through the unique_ptr returned by
    // makeTrayItem. It dangles once the delegate is destroyed, and the same goes for panel below.
    FakeTray* tray = nullptr;
    bool trayHasHost = true;
    QString onboardingNotice;
    FakePanel* panel = nullptr;
    std::optional<PanelContext> panelContext;
    std::function<void()> dockActivated;
    std::function<void()> trayActivated;
    std::function<void()> hotkeyCallback;
    std::function<void()> onboardingDone;
    std::optional<bool> didOnboardWhenShown;
    const Defaults* onboardingDefaults = nullptr;
    QList<qint64> terminated;
    QList<quint64> startTimes;
};

// Gives each test its own settings and a set of fake services built on them.
class AppDelegateTest : public ::testing::Test {
protected:
    // The random file name gives each call settings with nothing stored. Table tests call this
    // again for each case, which replaces both objects, so a delegate built on the previous pair
    // must be gone by then; the loops ensure that by declaring it inside the body.
    void SetUp() override {
        defaults = std::make_unique<Defaults>(test::configHome() + QLatin1Char('/') +
                                              QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                              QStringLiteral(".json"));
        services = std::make_unique<FakeServices>(*defaults);
    }
    // A delegate after launch, with the launch's log cleared.
    std::unique_ptr<AppDelegate> launched() {
        // Stored before the launch so that no welcome window is built.
        defaults->setValue(QStringLiteral("didOnboard"), true);
        auto delegate = std::make_unique<AppDelegate>(*services, *defaults);
        delegate->applicationDidFinishLaunching();
        services->log.steps.clear();
        return delegate;
    }

    // Declared before services, which refers to it, so that it is destroyed after them.
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<FakeServices> services;
};

// The second launch call has to add nothing. The lists are compared whole, so an extra, missing,
// repeated or misplaced step fails the test.
TEST_F(AppDelegateTest, LaunchRunsEveryStepOnceInOrder) {
    AppDelegate delegate(*services, *defaults);
    EXPECT_TRUE(services->log.steps.isEmpty()) << "construction starts nothing";
    delegate.applicationDidFinishLaunching();
    delegate.applicationDidFinishLaunching();
    // Nothing is stored yet, which explains both ends of the list: showInDock counts as false, and
    // the welcome window appears.
    const QStringList expected{
        "showInDock=false",
        "updater.start",
        "tray",
        "panel",
        "notifications.observe",
        "permission",
        "hotkey.make",
        "hotkey.register",
        "scanner.start",
        "onboarding.build",
        "onboarding.present",
    };
    EXPECT_EQ(services->log.steps, expected);
}

// Compares addresses, not contents: the source must be requested with the very object given to the
// delegate. The constructor already asks for it, so no launch is needed.
TEST_F(AppDelegateTest, ScannerSourceIsChosenForTheDelegatesOwnSettings) {
    AppDelegate delegate(*services, *defaults);
    EXPECT_EQ(services->sourceSettings, defaults.get());
    EXPECT_NE(services->sourceSettings, &Defaults::standard());
}

TEST_F(AppDelegateTest, TaskbarVisibilityAtLaunchFollowsTheStoredBoolean) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        const char* step;
    };
    // Only a stored boolean counts. The string "yes" is treated like an absent value and does not
    // become true.
    const Case cases[] = {
        {"absent", std::nullopt, "showInDock=false"},
        {"true", QVariant(true), "showInDock=true"},
        {"false", QVariant(false), "showInDock=false"},
        {"not a boolean", QVariant(QStringLiteral("yes")), "showInDock=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Leaves the welcome window out, as it has no part in this test.
        defaults->setValue(QStringLiteral("didOnboard"), true);
        if (c.stored)
            defaults->setValue(QStringLiteral("showInDock"), *c.stored);
        AppDelegate delegate(*services, *defaults);
        delegate.applicationDidFinishLaunching();
        // Stops here on an empty log, since first() must not be called on an empty list.
        ASSERT_FALSE(services->log.steps.isEmpty());
        EXPECT_EQ(services->log.steps.first(), QLatin1String(c.step));
    }
}

TEST_F(AppDelegateTest, WelcomeWindowOnlyUntilItHasBeenShownOnce) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        bool shows;
    };
    // Only a stored boolean true suppresses the window; the string "true" does not count and still
    // leads to the welcome.
    const Case cases[] = {
        {"first launch", std::nullopt, true},
        {"stored false", QVariant(false), true},
        {"not a boolean", QVariant(QStringLiteral("true")), true},
        {"already shown", QVariant(true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.stored)
            defaults->setValue(QStringLiteral("didOnboard"), *c.stored);
        AppDelegate delegate(*services, *defaults);
        delegate.applicationDidFinishLaunching();

        EXPECT_EQ(services->log.steps.contains("onboarding.present"), c.shows);
        EXPECT_EQ(delegate.onboarding() != nullptr, c.shows);
        // Holds for every case after launch, including the one where a string was stored: the
        // launch replaces it with a real boolean.
        EXPECT_EQ(defaults->boolValue(QStringLiteral("didOnboard")), std::optional<bool>(true));
        if (!c.shows)
            continue;
        EXPECT_EQ(services->didOnboardWhenShown, std::optional<bool>(true))
            << "stored before the window shows";
        EXPECT_EQ(services->onboardingDefaults, defaults.get())
            << "the window reads the delegate's own settings";
        // The welcome window is built only after the scanner has been started.
        const int start = int(services->log.steps.indexOf("scanner.start"));
        EXPECT_LT(start, services->log.steps.indexOf("onboarding.build"));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // QRect::center works in whole pixels and rounds, so the two centres may differ by one
        // pixel, counted over both axes together.
        EXPECT_LE((delegate.onboarding()->frameGeometry().center() - available.center())
                      .manhattanLength(),
                  1);
    }
}

// The two delegates share one settings object but have separate services. The flag left by the
// first launch is thus the only thing that can keep the second one quiet, and the second log holds
// nothing from the first.
TEST_F(AppDelegateTest, SecondLaunchShowsNoWelcome) {
    {
        // The inner scope destroys the first delegate before the second is created, as when the
        // application quits in between.
        AppDelegate first(*services, *defaults);
        first.applicationDidFinishLaunching();
        ASSERT_NE(first.onboarding(), nullptr);
    }
    FakeServices again(*defaults);
    AppDelegate second(again, *defaults);
    second.applicationDidFinishLaunching();
    EXPECT_EQ(second.onboarding(), nullptr);
    EXPECT_FALSE(again.log.steps.contains("onboarding.build"));
    EXPECT_TRUE(again.log.steps.contains("scanner.start"));
}

// The two ways out differ in ownership: the title bar only hides the window and the delegate keeps
// it, while completing the welcome makes the delegate let go of it.
TEST_F(AppDelegateTest, GetStartedClosesTheWindowButTheCloseButtonKeepsIt) {
    AppDelegate delegate(*services, *defaults);
    delegate.applicationDidFinishLaunching();
    // A QPointer becomes null when its widget is deleted, so it tells a hidden window from a
    // released one without touching freed memory.
    QPointer<QWidget> window = delegate.onboarding();
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->isVisible());
    // Scheduled update checks wait while the window is open, however it is closed.
    ASSERT_TRUE(services->scheduledChecksHeld);
    // The predicate is asked anew at each stage below. Its answer follows the window's visibility
    // at that moment, not whether the window exists.
    EXPECT_TRUE(services->scheduledChecksHeld());

    window->close(); // the title bar's button
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate.onboarding(), window.data()) << "the window object is kept";
    EXPECT_FALSE(services->scheduledChecksHeld());

    // Showing the kept window again must hold the checks again, so closing it once does not lift
    // the wait for good.
    window->show();
    EXPECT_TRUE(services->scheduledChecksHeld());
    services->onboardingDone();
    // The delegate forgets the window at once, although the widget itself is deleted later.
    EXPECT_EQ(delegate.onboarding(), nullptr);
    EXPECT_FALSE(services->scheduledChecksHeld());
    // Outside a running event loop a deleteLater is only carried out when asked for.
    ASSERT_TRUE(test::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window.isNull();
        },
        waitMs))
        << "the window is released";

    services->onboardingDone(); // a second completion finds nothing to close
    EXPECT_EQ(delegate.onboarding(), nullptr);
}

// Follows the badge through three published lists: empty, one port, empty again. The fake
// startScanner only logs, so no scan happens here until the test calls refresh().
TEST_F(AppDelegateTest, BadgeFollowsEveryPublishedListOneTurnLater) {
    services->source->setPorts({3000});
    auto delegate = launched();
    FakeTray& tray = *services->tray;
    EXPECT_TRUE(tray.badges.isEmpty()) << "delivered on a later turn of the event loop";
    // Waiting runs the event loop, which delivers the value queued during launch.
    ASSERT_TRUE(test::waitFor([&] { return !tray.badges.isEmpty(); }, waitMs));
    EXPECT_EQ(tray.badges, QList<bool>{false}) << "settled to empty before the first scan";

    delegate->portScanner().refresh();
    // The count is what shows that a new list has arrived. Looking at the last value alone could
    // pick up the previous one.
    ASSERT_TRUE(test::waitFor([&] { return tray.badges.size() == 2; }, waitMs));
    EXPECT_TRUE(tray.badges.last());

    // Takes effect with the next scan, hence the refresh that follows.
    services->source->setPorts({});
    delegate->portScanner().refresh();
    ASSERT_TRUE(test::waitFor([&] { return tray.badges.size() == 3; }, waitMs));
    EXPECT_FALSE(tray.badges.last());
}

// Three clicks open, close and reopen the panel. The number of anchors tells an opening from a
// click that only closed it.
TEST_F(AppDelegateTest, TrayClickTogglesThePanelAndRefreshesOnOpening) {
    auto delegate = launched();
    FakePanel& panel = *services->panel;

    services->trayActivated();
    EXPECT_TRUE(panel.shown);
    ASSERT_EQ(panel.anchors.size(), 1);
    EXPECT_EQ(panel.anchors.first(), services->tray->geometry()) << "hangs below the icon";
    // Nothing has scanned before this, as the fake startScanner does not, so the first scan can
    // only come from the click.
    ASSERT_TRUE(test::waitFor([&] { return services->source->scans == 1; }, waitMs))
        << "opening scans";

    services->trayActivated();
    EXPECT_FALSE(panel.shown);
    EXPECT_EQ(panel.anchors.size(), 1);

    services->trayActivated();
    EXPECT_TRUE(panel.shown) << "reopens: the same panel";
    // The second opening has to bring a scan of its own beyond the one already counted.
    ASSERT_TRUE(test::waitFor([&] { return services->source->scans >= 2; }, waitMs));
}

// Unlike the tray icon, the taskbar entry is no toggle. The anchor count staying at 1 shows that
// the second click does not even place the panel again.
TEST_F(AppDelegateTest, TaskbarEntryOpensThePanelAndNeverClosesIt) {
    auto delegate = launched();
    ASSERT_TRUE(services->dockActivated);
    FakePanel& panel = *services->panel;
    services->dockActivated();
    EXPECT_TRUE(panel.shown);
    ASSERT_EQ(panel.anchors.size(), 1);
    EXPECT_EQ(panel.anchors.first(), services->tray->geometry()) << "hangs below the icon";
    services->dockActivated(); // a second click on the entry leaves the open panel open
    EXPECT_TRUE(panel.shown);
    EXPECT_EQ(panel.anchors.size(), 1);
}

// Covers the shortcut's two routes, the global callback that acts on a later turn and the open
// panel's own key handling that acts at once, and then both after the delegate is gone.
TEST_F(AppDelegateTest, ShortcutTogglesOnALaterTurnAndInsideTheOpenPanel) {
    auto delegate = launched();
    FakePanel& panel = *services->panel;

    services->hotkeyCallback();
    // Checked before any event is processed; once the loop runs, the panel may open.
    EXPECT_FALSE(panel.shown) << "not inside the grab's own handling";
    ASSERT_TRUE(test::waitFor([&] { return panel.shown; }, waitMs));

    // The open panel holds the keyboard: it asks whether a press is the shortcut.
    const PanelContext& context = *services->panelContext;
    QKeyEvent shortcut(QEvent::KeyPress, Qt::Key_P, Qt::MetaModifier | Qt::ShiftModifier);
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_P, Qt::NoModifier);
    EXPECT_TRUE(context.isShortcut(shortcut));
    EXPECT_FALSE(context.isShortcut(plain));
    // No waiting here: the panel must be closed by the time the call returns.
    context.onShortcut();
    EXPECT_FALSE(panel.shown);

    // After the delegate is gone, the callbacks it handed out do nothing.
    auto callback = services->hotkeyCallback;
    // Copied first so that the calls below do not depend on anything the delegate owns. The panel
    // belongs to it and must not be touched after the reset.
    PanelContext kept = *services->panelContext;
    delegate.reset();
    callback();
    // Gives anything the callback may have queued a chance to run while the delegate no longer
    // exists.
    QCoreApplication::processEvents();
    // The same event matched earlier; without a delegate the answer is false.
    EXPECT_FALSE(kept.isShortcut(shortcut));
    kept.onShortcut();
}

// Runs each settings action through the hooks the panel was given, so it tests the wiring as well
// as the delegate's methods.
TEST_F(AppDelegateTest, SettingsActionsReachTheDelegate) {
    struct Case {
        const char* name;
        std::function<void(const SettingsHooks&)> act;
        QStringList steps;
    };
    // A changed shortcut is unregistered and then registered on the same object: "hotkey.make"
    // must not appear again.
    const Case cases[] = {
        {"shortcut changed",
         [](const SettingsHooks& h) { h.reloadHotkey(); },
         {"hotkey.unregister", "hotkey.register"}},
        {"check for updates",
         [](const SettingsHooks& h) { h.checkForUpdates(); },
         {"updater.check"}},
        {"show in dock on",
         [](const SettingsHooks& h) { h.applyTaskbarVisibility(true); },
         {"showInDock=true"}},
        {"show in dock off",
         [](const SettingsHooks& h) { h.applyTaskbarVisibility(false); },
         {"showInDock=false"}},
    };
    auto delegate = launched();
    ASSERT_TRUE(services->panelContext->settingsHooks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One delegate serves all cases, so the steps of the previous case have to go first.
        services->log.steps.clear();
        // settingsHooks is itself a function that returns the set of actions, which is why it is
        // called anew for each case.
        c.act(services->panelContext->settingsHooks());
        EXPECT_EQ(services->log.steps, c.steps);
    }
    EXPECT_EQ(services->panelContext->settingsHooks().version,
              QCoreApplication::applicationVersion());
}

// Construction makes no hotkey, panel or updater, so these calls arrive when there is nothing to
// act on. They must return without creating any of them.
TEST_F(AppDelegateTest, ReloadBeforeLaunchDoesNothing) {
    AppDelegate delegate(*services, *defaults);
    delegate.reloadHotkey();
    delegate.togglePopover();
    delegate.checkForUpdates();
    EXPECT_TRUE(services->log.steps.isEmpty());
}

TEST_F(AppDelegateTest, KillFromANotificationTerminatesThenRescans) {
    auto delegate = launched();
    NotificationManager& manager = delegate->notificationManager();
    ASSERT_TRUE(manager.onKill);
    // The rescan is judged against this count, so earlier scans do not matter.
    const int before = services->source->scans;
    // The process id travels with a start time, since an id can be reused by a later process; both
    // must arrive unchanged.
    manager.onKill(4242, 777);
    EXPECT_EQ(services->terminated, QList<qint64>{4242});
    EXPECT_EQ(services->startTimes, QList<quint64>{777}) << "the announced process, no other";
    ASSERT_TRUE(test::waitFor([&] { return services->source->scans > before; }, waitMs));

    // Copied before the reset, because the manager is reached through the delegate and must not be
    // used afterwards.
    auto kill = manager.onKill;
    delegate.reset();
    kill(4343, 778);
    // The termination still goes through, as the services outlive the delegate. The extra
    // parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(services->terminated, (QList<qint64>{4242, 4343})) << "even without the delegate";
}

// The first argument tells whether the updater shows the update itself. With true the delegate
// stays silent; with false it posts a notification.
TEST_F(AppDelegateTest, UpdateFoundInTheBackgroundIsAnnounced) {
    auto delegate = launched();
    UpdateInfo info;
    delegate->updatePrompts().standardUserDriverWillHandleShowingUpdate(true, info);
    EXPECT_TRUE(services->center.added.isEmpty()) << "the updater shows it itself";

    delegate->updatePrompts().standardUserDriverWillHandleShowingUpdate(false, info);
    // Called twice on purpose: the delegate does not filter repeats, so two requests arrive, both
    // with the same identifier.
    delegate->updatePrompts().standardUserDriverWillHandleShowingUpdate(false, info);
    ASSERT_EQ(services->center.added.size(), 2);
    for (const NotificationRequest& request : services->center.added) {
        EXPECT_EQ(request.identifier, QStringLiteral("vettra-update"));
        EXPECT_EQ(request.title, QStringLiteral("Vettra update available"));
        // The test fills in nothing in info, so the text names no version.
        EXPECT_EQ(request.body, QStringLiteral("A new version is available."));
        EXPECT_FALSE(request.sound);
        EXPECT_TRUE(request.categoryIdentifier.isEmpty());
        EXPECT_TRUE(request.actions.isEmpty());
    }
}

} // namespace

// Follows one delegate from a launch without a tray host, through the arrival of a host, to its
// loss. The advice is given in two places, the welcome window during launch and a notification
// some time later.
TEST_F(AppDelegateTest, WithNoTrayItSaysSoOnceAndOpensThePanelCentred) {
    services->trayHasHost = false;
    AppDelegate delegate(*services, *defaults);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(services->onboardingNotice, AppDelegate::missingHostAdvice())
        << "the welcome window says what to install";
    EXPECT_TRUE(services->onboardingNotice.contains(QStringLiteral("AppIndicator")));

    // Counts by identifier, as other announcements could land in the same list. Each comparison
    // adds 0 or 1.
    const auto noTrayNotices = [&] {
        int n = 0;
        for (const NotificationRequest& r : services->center.added)
            n += r.identifier == QStringLiteral("vettra-no-tray");
        return n;
    };
    // Must be checked before the event loop runs, since the notice comes on a later turn.
    EXPECT_EQ(noTrayNotices(), 0) << "a tray may still be starting";
    ASSERT_TRUE(test::waitFor([&] { return noTrayNotices() == 1; }, 30000));

    // A second start, or `vettra --toggle`: the panel comes up centred, as nothing on screen says
    // where Vettra is.
    delegate.showPopover();
    EXPECT_EQ(services->panel->centred, 1);
    EXPECT_TRUE(services->panel->anchors.isEmpty());
    // Toggling closes the panel even though it was opened centred and not below an icon.
    delegate.togglePopover();
    EXPECT_FALSE(services->panel->isShown());

    // A tray comes: the panel hangs at it. It goes again: nothing is said a second time.
    services->tray->host = true;
    // Changing the field alone goes unnoticed; this call is how the delegate learns of the new
    // host.
    services->tray->hostChanged();
    delegate.togglePopover();
    // This is the rectangle FakeTray::geometry returns, and the only anchor so far, as the centred
    // opening recorded none.
    EXPECT_EQ(services->panel->anchors, QList<QRect>{QRect(1200, 0, 24, 24)});
    delegate.togglePopover();
    services->tray->host = false;
    services->tray->hostChanged();
    QCoreApplication::processEvents();
    // Still the one notice from the launch: losing the host again adds no second one.
    EXPECT_EQ(noTrayNotices(), 1);
}
