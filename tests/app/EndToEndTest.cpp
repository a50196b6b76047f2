// The whole application under a private X server, with a real XEmbed tray host (trayer) and a
// private session bus: real clicks and key presses through XTest, real port scans. Only the
// scanner's source is narrowed to this process's own listeners, so that other programs on the
// machine cannot light the dot. Screenshots go to the test output folder.
#include "ReferenceImage.h"
#include "X11PressCounter.h"
#include "app/AppDelegate.h"
#include "app/AppPlatform.h"
#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "app/VettraApp.h"
#include "desktop/SystemColors.h"
#include "desktop/TaskbarVisibility.h"
#include "scanner/DefaultPortSource.h"
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "ui/PopoverView.h"
#include "ui/PortListView.h"

#include <QAbstractNativeEventFilter>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

using namespace vettra;

namespace {

constexpr int waitMs = 60000;

template <typename Condition> bool waitFor(Condition condition) {
    QDeadlineTimer deadline(waitMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Where the panel shows what this machine runs (its ports and their count), which a reference
// picture cannot hold.
test::ImageTolerance outsideTheMachinesPorts(QWidget* panel) {
    test::ImageTolerance tolerance;
    const auto add = [&](QWidget* w) {
        tolerance.ignored += QRect(w->mapTo(panel, QPoint()), w->size());
    };
    for (auto* list : panel->findChildren<PortListView*>())
        if (list->isVisible())
            add(list);
    for (auto* label : panel->findChildren<QLabel*>())
        if (label->isVisible() && label->text().contains(QStringLiteral("active port")))
            add(label);
    return tolerance;
}

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// This process's listeners only, found by the platform's real source.
class OwnPorts : public PortSource {
public:
    PortList scan() override {
        PortList mine;
        for (const PortProcess& p : inner->scan())
            if (p.pid() == QCoreApplication::applicationPid())
                mine.append(p);
        return mine;
    }

private:
    std::shared_ptr<PortSource> inner = defaultPortSource(Defaults::standard());
};

class TestPlatform : public AppPlatform {
public:
    std::shared_ptr<PortSource> portSource(const Defaults&) override {
        return std::make_shared<OwnPorts>();
    }
};

// Counts presses of F12, grabbed on Qt's connection: once one arrives, everything the X server
// handled before it has reached the application.
class Marker : public QAbstractNativeEventFilter {
public:
    explicit Marker(xcb_keycode_t key)
        : keyCode(key) {
        xcb_connection_t* c = qtConnection();
        xcb_grab_key(c, 1, rootOf(c), XCB_MOD_MASK_ANY, keyCode, XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC);
        xcb_flush(c);
        qApp->installNativeEventFilter(this);
    }
    ~Marker() override { qApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t*>(event)->detail == keyCode) {
            ++seen;
            return true;
        }
        return false;
    }
    int seen = 0;

private:
    xcb_keycode_t keyCode;
};

// Counts how often a window is shown and hidden.
class ShowHideCounter : public QObject {
public:
    explicit ShowHideCounter(QWidget* watched) { watched->installEventFilter(this); }
    int shows = 0, hides = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show)
            ++shows;
        else if (event->type() == QEvent::Hide)
            ++hides;
        return false;
    }
};

// Focusable controls that neither show a text nor carry an accessible name.
QStringList unnamedControls(QWidget* root) {
    QStringList unnamed;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisible() || !w->isEnabled())
            continue;
        if (w->accessibleName().isEmpty() && w->property("text").toString().isEmpty())
            unnamed << QString::fromLatin1(w->metaObject()->className());
    }
    return unnamed;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        tray.start(QStringLiteral("trayer"),
                   {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--transparent", "true", "--alpha", "0", "--tint", "0xffffff", "--SetDockType",
                    "true"});
        ASSERT_TRUE(tray.waitForStarted(waitMs)) << "trayer (Debian package trayer) is needed";
        ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

        sender = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(sender), 0);
        root = rootOf(sender);
        symbols = xcb_key_symbols_alloc(sender);
        marker = std::make_unique<Marker>(keyCodeOf(XK_F12));
    }
    void TearDown() override {
        marker.reset();
        if (symbols)
            xcb_key_symbols_free(symbols);
        if (sender)
            xcb_disconnect(sender);
        tray.kill();
        tray.waitForFinished(waitMs);
    }

    xcb_keycode_t keyCodeOf(xcb_keysym_t keysym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first;
    }
    void chord(std::initializer_list<xcb_keysym_t> keys) {
        for (xcb_keysym_t key : keys)
            xcb_test_fake_input(sender, XCB_KEY_PRESS, keyCodeOf(key), XCB_CURRENT_TIME, root, 0, 0,
                                0);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            xcb_test_fake_input(sender, XCB_KEY_RELEASE, keyCodeOf(*it), XCB_CURRENT_TIME, root, 0,
                                0, 0);
        xcb_flush(sender);
    }
    void click(QPoint at) {
        xcb_test_fake_input(sender, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                            std::int16_t(at.x()), std::int16_t(at.y()), 0);
        xcb_test_fake_input(sender, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(sender, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(sender);
    }
    // Waits until everything sent so far has been handled by the application.
    bool settle() {
        const int before = marker->seen;
        chord({XK_F12});
        if (!waitFor([&] { return marker->seen > before; }))
            return false;
        QCoreApplication::processEvents();
        return true;
    }

    // Orange pixels of the tray icon as it is on the screen.
    int orangeOnScreen(const QRect& icon) {
        const QImage shot = QGuiApplication::primaryScreen()
                                ->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height())
                                .toImage();
        const QColor orange = systemColor(SystemColor::Orange, isDark(QGuiApplication::palette()));
        int n = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                n += qAbs(c.red() - orange.red()) < 30 && qAbs(c.green() - orange.green()) < 30 &&
                             qAbs(c.blue() - orange.blue()) < 30
                         ? 1
                         : 0;
            }
        return n;
    }

    QProcess tray;
    xcb_connection_t* sender = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    std::unique_ptr<Marker> marker;
};

TEST_F(EndToEnd, TrayIconDotPanelAndShortcut) {
    VettraApp::configure();
    TestPlatform platform;
    AppDelegate delegate(platform, Defaults::standard());
    delegate.applicationDidFinishLaunching();

    // First launch: the welcome window, kept out of the taskbar while "Show in Dock" is off.
    QPointer<QWidget> welcome = delegate.onboarding();
    ASSERT_TRUE(welcome);
    ASSERT_TRUE(
        waitFor([&] { return welcome->isVisible() && welcome->testAttribute(Qt::WA_Mapped); }));
    EXPECT_EQ(welcome->windowTitle(), QStringLiteral("Welcome to Vettra"));
    EXPECT_TRUE(TaskbarVisibility::isSkippingTaskbar(welcome));
    EXPECT_EQ(unnamedControls(welcome), QStringList());
    // Get Started draws its focus ring only once the window is active: wait for that, so the
    // picture does not depend on when the server hands over the focus.
    ASSERT_TRUE(waitFor([&] { return welcome->isActiveWindow(); }));
    EXPECT_TRUE(test::matchesReference(welcome->grab().toImage(), QStringLiteral("app-welcome")));
    QPushButton* getStarted = nullptr;
    for (QPushButton* b : welcome->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Get Started"))
            getStarted = b;
    ASSERT_NE(getStarted, nullptr);
    getStarted->click();
    ASSERT_TRUE(waitFor([&] { return welcome.isNull(); }));
    EXPECT_EQ(Defaults::standard().boolValue(QStringLiteral("didOnboard")),
              std::optional<bool>(true));

    // The icon is embedded in the tray host; nothing of ours listens yet, so no dot.
    auto* item = dynamic_cast<StatusItem*>(delegate.trayItem());
    auto* panel = dynamic_cast<PanelWindow*>(delegate.panel());
    ASSERT_NE(item, nullptr);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitFor([&] { return !item->geometry().isEmpty(); })) << "never embedded";
    const QRect icon = item->geometry();
    EXPECT_FALSE(item->isBadgeVisible());
    EXPECT_EQ(orangeOnScreen(icon), 0);

    // A listener lights the dot within a scan or two.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const qint64 port = listener.serverPort();
    ASSERT_TRUE(waitFor([&] { return item->isBadgeVisible() && orangeOnScreen(icon) > 0; }))
        << "the dot never showed";
    EXPECT_TRUE(test::matchesReference(
        QGuiApplication::primaryScreen()
            ->grabWindow(0, icon.x() - 40, icon.y(), icon.width() + 80, icon.height())
            .toImage(),
        QStringLiteral("app-tray")));

    // A click on the icon opens the panel below it, listing the port.
    click(icon.center());
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); })) << "the click did not open the panel";
    EXPECT_GE(panel->geometry().top(), icon.bottom());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(panel->geometry())) << "inside the screen";
    auto lists = [&] {
        for (const PortProcess& p : panel->view()->model().allPorts())
            if (p.port() == port)
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(lists)) << "the panel does not list the listener";
    ASSERT_TRUE(waitFor([&] { return panel->view()->searchField()->hasFocus(); }));
    EXPECT_TRUE(test::matchesReference(panel->grab().toImage(), QStringLiteral("app-panel"),
                                       outsideTheMachinesPorts(panel)));

    // A click elsewhere closes it.
    click(QPoint(40, available.bottom() - 40));
    ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); })) << "a click elsewhere kept it open";

    // Super+Shift+P opens it through the desktop grab, and closes it again from inside the
    // open panel, which holds the keyboard.
    chord({XK_Super_L, XK_Shift_L, XK_p});
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); })) << "the shortcut did not open it";
    ASSERT_TRUE(waitFor([&] { return panel->view()->searchField()->hasFocus(); }));
    chord({XK_Super_L, XK_Shift_L, XK_p});
    ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); })) << "the shortcut did not close it";
    EXPECT_TRUE(panel->view()->searchText().isEmpty()) << "the shortcut was typed";

    // Held until the server has repeated the letter many times, it is still one press: the
    // first hold opens the panel through the desktop grab, the second closes it from inside
    // (the open panel holds the keyboard), the third opens it again; nothing is typed.
    {
        ShowHideCounter counted(panel);
        const struct {
            bool open;
            int shows, hides;
        } holds[] = {{true, 1, 0}, {false, 1, 1}, {true, 2, 1}};
        for (const auto& h : holds) {
            SCOPED_TRACE(h.shows + h.hides);
            test::X11PressCounter repeats(keyCodeOf(XK_p));
            for (xcb_keysym_t key : {XK_Super_L, XK_Shift_L, XK_p})
                xcb_test_fake_input(sender, XCB_KEY_PRESS, keyCodeOf(key), XCB_CURRENT_TIME, root,
                                    0, 0, 0);
            xcb_flush(sender);
            ASSERT_TRUE(waitFor([&] { return repeats.seen >= 12; })) << "the key did not repeat";
            for (xcb_keysym_t key : {XK_p, XK_Shift_L, XK_Super_L})
                xcb_test_fake_input(sender, XCB_KEY_RELEASE, keyCodeOf(key), XCB_CURRENT_TIME, root,
                                    0, 0, 0);
            xcb_flush(sender);
            ASSERT_TRUE(settle());
            EXPECT_EQ(panel->isVisible(), h.open);
            EXPECT_EQ(counted.shows, h.shows);
            EXPECT_EQ(counted.hides, h.hides);
            EXPECT_EQ(panel->view()->searchText(), QString()) << "the held letter was typed";
        }
        delegate.togglePopover();
        ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); }));
    }

    // A click on the icon while the panel is open closes it, and it stays closed.
    click(icon.center());
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    click(icon.center());
    ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); }));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(panel->isVisible()) << "the closing click reopened the panel";
    // Qt's xcb platform reports the focus leaving a while after the window lost it: a panel
    // opened before that would take the late deactivation as its own and close.
    ASSERT_TRUE(waitFor([] { return QGuiApplication::focusWindow() == nullptr; }))
        << "the focus stayed on a window of Vettra's";

    // The settings panel, in place of the list.
    delegate.togglePopover();
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    panel->view()->setShowSettings(true);
    ASSERT_TRUE(waitFor([&] {
        QWidget* settings = panel->view()->settingsView();
        return settings && settings->isVisible() && settings->mapTo(panel, QPoint()).x() == 0;
    }));
    EXPECT_EQ(unnamedControls(panel->view()->settingsView()), QStringList());
    EXPECT_TRUE(test::matchesReference(panel->grab().toImage(), QStringLiteral("app-settings"),
                                       outsideTheMachinesPorts(panel)));
    panel->view()->goBack();
    delegate.togglePopover();
    EXPECT_FALSE(panel->isVisible());

    // With the listener gone the dot goes out.
    listener.close();
    ASSERT_TRUE(waitFor([&] { return !item->isBadgeVisible() && orangeOnScreen(icon) == 0; }));
}

TEST_F(EndToEnd, TaskbarVisibilityDecidesWhetherWindowsSkipTheTaskbar) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Vettra window"));
    window.resize(200, 100);
    struct Case {
        const char* name;
        bool showInDock;
    };
    for (const Case& c :
         {Case{"shown in the dock", true}, Case{"kept out", false}, Case{"shown again", true}}) {
        SCOPED_TRACE(c.name);
        TaskbarVisibility::instance().apply(c.showInDock);
        window.show();
        ASSERT_TRUE(waitFor([&] { return window.testAttribute(Qt::WA_Mapped); }));
        EXPECT_EQ(TaskbarVisibility::isSkippingTaskbar(&window), !c.showInDock);
        window.hide();
        ASSERT_TRUE(waitFor([&] { return !window.testAttribute(Qt::WA_Mapped); }));
    }
}

} // namespace
