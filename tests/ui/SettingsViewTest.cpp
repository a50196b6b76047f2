/*
 * Drives a SettingsView built over a temporary defaults.json and a set of recording hooks, and
 * checks that what the panel shows, what the store holds and which hooks ran agree with each
 * other. The fixture owns the counters, recorded calls and fakes; hooks() hands out lambdas that
 * write into them, show() builds the panel, and the tests find controls by accessible name and
 * click them. show() replaces the panel but leaves store, counters and fakes as they are, so a
 * test that loops over cases must reset what it counts. Several tests also compare screenshots
 * with reference pictures, and one test outside the fixture measures the pixels of a drawn symbol.
 */
#include "../stores/AsNobody.h"
#include "ReferenceImage.h"
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "stores/Defaults.h"
#include "ui/Localized.h"
#include "ui/OverlayScrollBar.h"
#include "ui/SettingsStyle.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWidgets.h"
#include "ui/ToggleSwitch.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;
using vettra::test::byName;

namespace {

class SettingsViewTest : public ::testing::Test {
protected:
    // The tests compare literal texts, so the translations have to be in place before a panel is
    // built. A failed ASSERT here keeps the test body from running at all.
    void SetUp() override {
        // The texts as the user reads them, with the desktop's words for the Mac's.
        ASSERT_TRUE(installTranslations());
        ASSERT_TRUE(dir.isValid());
        // The folder is new for each test, so no stored value carries over from one test to the
        // next.
        store = std::make_unique<Defaults>(dir.filePath(QStringLiteral("defaults.json")));
    }

    // The lambdas capture the fixture, so the records stay readable after the hooks have been
    // moved into a panel. The hooks about the shortcut's availability and status are not set here;
    // tests that need them set them on the returned value before calling show().
    SettingsHooks hooks() {
        SettingsHooks h;
        h.reloadHotkey = [this] { ++reloads; };
        h.checkForUpdates = [this] { ++updateChecks; };
        h.applyTaskbarVisibility = [this](bool on) { dockChanges.push_back(on); };
        h.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        // These three read the fake through its address at the time of the call, so assigning
        // login = {} in a test also resets what hooks handed out earlier will answer.
        h.loginItemIsEnabled = login.isEnabledHook();
        h.loginItemSetEnabled = login.setEnabledHook();
        h.loginItemProblem = login.problemHook();
        // The callbacks are parked in the fakes, so the panel stays in its unanswered state until
        // the test calls answer().
        h.permissionCheck = check.hook();
        h.permissionRequest = request.hook();
        h.version = QStringLiteral("1.2");
        return h;
    }

    // The new panel is constructed before the assignment deletes the old one, so for a moment both
    // exist on the same store. Pointers to controls of the earlier panel are dead afterwards. The
    // size is set before showing, so the panel first appears 320 wide.
    SettingsView* show(SettingsHooks h) {
        view = std::make_unique<SettingsView>(*store, std::move(h));
        view->resize(320, 320);
        view->show();
        return view.get();
    }
    SettingsView* show() { return show(hooks()); }

    // Looks the switch up afresh on each call, so it stays right after show() has replaced the
    // panel. Gives null when no switch has that name.
    ToggleSwitch* toggle(const char* title) {
        return byName<ToggleSwitch>(view.get(), QString::fromUtf8(title));
    }
    QComboBox* picker() { return byName<QComboBox>(view.get(), QStringLiteral("Shortcut letter")); }
    SettingsSegmentedControl* indicator() {
        return byName<SettingsSegmentedControl>(view.get(), QStringLiteral("Port indicator"));
    }
    // Takes the picker's direct parent as the group that is hidden and shown as a whole, so the
    // picker must stay a direct child of that group.
    QWidget* shortcutGroup() { return picker()->parentWidget(); }
    QPushButton* enableButton() {
        return byName<QPushButton>(view.get(), QStringLiteral("Enable"));
    }
    SettingsSymbolLabel* enabledLabel() {
        return byName<SettingsSymbolLabel>(view.get(), QStringLiteral("Enabled"));
    }
    // The explanation line of the row that holds control.
    SettingsLabel* explanationBeside(QWidget* control) {
        // Climbs from the control towards the panel and stops at the first widget with exactly two
        // labels as direct children; the second is taken as the explanation, so the title has to
        // be added first. Looking at direct children keeps labels of nested rows out of the count.
        for (QWidget* w = control; w; w = w->parentWidget()) {
            const auto labels = w->findChildren<SettingsLabel*>(Qt::FindDirectChildrenOnly);
            if (labels.size() == 2)
                return labels[1];
        }
        return nullptr;
    }
    // Hidden labels are included, so finding a text here shows that it exists, not that the user
    // can see it.
    QStringList labelTexts() {
        QStringList texts;
        for (QLabel* label : view->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }
    // A failed ASSERT leaves this helper but not the calling test: the missing or hidden widget is
    // reported and the test carries on with its next line.
    static void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }

    // Members are destroyed in reverse order, so at the end of a test the panel goes before the
    // store, and the store before the folder holding its file.
    QTemporaryDir dir;
    std::unique_ptr<Defaults> store;
    std::unique_ptr<SettingsView> view;
    // The counters run on for the whole test and are not reset by show(), so the expected numbers
    // add up from step to step.
    int reloads = 0;
    int updateChecks = 0;
    // Keeps the values in order, so a test can check both how often the hook ran and with what.
    std::vector<bool> dockChanges;
    std::vector<QUrl> opened;
    test::FakeLoginItem login;
    test::PendingPermission check;
    test::PendingPermission request;
};

TEST_F(SettingsViewTest, EmptyStoreShowsTheDefaults) {
    show();
    // Stops the test before the lines below would dereference a switch that was not found.
    ASSERT_TRUE(toggle("Show in taskbar") && toggle("Launch at login") &&
                toggle("Global shortcut"));
    EXPECT_FALSE(toggle("Show in taskbar")->isChecked());
    EXPECT_FALSE(toggle("Launch at login")->isChecked());
    // A missing key does not simply mean off: hotkeyEnabled counts as on, while showInDock counts
    // as off.
    EXPECT_TRUE(toggle("Global shortcut")->isChecked());
    EXPECT_TRUE(shortcutGroup()->isVisible());
    EXPECT_EQ(picker()->currentText(), "P");
    EXPECT_EQ(picker()->count(), 26);
    EXPECT_EQ(picker()->itemText(0), "A");
    EXPECT_EQ(picker()->itemText(25), "Z");
    // Segment 0 is the icon choice, so a missing useIconIndicator is shown as if it were true.
    EXPECT_EQ(indicator()->currentIndex(), 0);
    EXPECT_EQ(indicator()->segment(0)->text(), "Icon");
    EXPECT_EQ(indicator()->segment(1)->text(), "Badge");
    // The permission check has not been answered yet, and until then the row offers the button.
    EXPECT_TRUE(enableButton()->isVisible());
    EXPECT_FALSE(enabledLabel()->isVisible());

    // The Linux names of the shortcut's modifiers, in order, before the letter.
    QStringList caps;
    for (KeyCap* cap : shortcutGroup()->findChildren<KeyCap*>())
        caps << cap->text();
    EXPECT_EQ(caps, (QStringList{"Super", "⇧"}));
    EXPECT_LT(shortcutGroup()->findChildren<KeyCap*>().last()->x(), picker()->x());

    for (const char* text :
         {"Show in taskbar", "Show Vettra in the taskbar", "Launch at login",
          "Start Vettra automatically when you log in", "Global shortcut",
          "Open Vettra from anywhere", "Port notifications", "Alert when a port becomes occupied",
          "Port indicator", "Show LAN and local scope for each port"})
        EXPECT_TRUE(labelTexts().contains(QString::fromUtf8(text))) << text;
    // Nothing was written just by looking.
    for (const char* key : {"showInDock", "hotkeyEnabled", "hotkeyKey", "useIconIndicator"})
        EXPECT_FALSE(store->contains(QString::fromLatin1(key))) << key;
}

TEST_F(SettingsViewTest, StoredValuesAreShown) {
    struct Case {
        // A QVariant, so that values of the wrong type can be stored as well.
        QVariant hotkeyKey;
        int letterIndex; // -1: the picker shows no choice
    } cases[] = {
        {QStringLiteral("K"), 10},  {QStringLiteral("A"), 0},
        {QStringLiteral("Z"), 25},  {QStringLiteral("k"), -1},
        {QStringLiteral("AB"), -1}, {QStringLiteral(""), -1},
        {QStringLiteral("1"), -1},  {QVariant(7), 15 /* not a string: P */},
    };
    // The index is the letter's distance from A: K gives 10 and Z gives 25. Matching is exact, so
    // "k", "AB", an empty text and "1" leave the picker without a choice. The number 7 is treated
    // like a missing key instead and gives the default P, index 15.
    for (const Case& c : cases) {
        ASSERT_TRUE(store->setValue("hotkeyKey", c.hotkeyKey));
        show();
        EXPECT_EQ(picker()->currentIndex(), c.letterIndex) << c.hotkeyKey.toString().toStdString();
    }

    ASSERT_TRUE(store->setValue("showInDock", true));
    // False selects segment 1, the badge, because the key asks whether the icon is used.
    ASSERT_TRUE(store->setValue("useIconIndicator", false));
    ASSERT_TRUE(store->setValue("hotkeyEnabled", QStringLiteral("no"))); // not a boolean: on
    // The login switch takes its state from the hook, not from the store, so it is set on the fake
    // before the panel is built.
    login.enabled = true;
    show();
    EXPECT_TRUE(toggle("Show in taskbar")->isChecked());
    EXPECT_EQ(indicator()->currentIndex(), 1);
    EXPECT_TRUE(toggle("Global shortcut")->isChecked());
    EXPECT_TRUE(shortcutGroup()->isVisible());
    EXPECT_TRUE(toggle("Launch at login")->isChecked());
}

TEST_F(SettingsViewTest, EveryControlWritesItsKeyAndRunsItsAction) {
    show();

    click(toggle("Show in taskbar"));
    EXPECT_EQ(store->boolValue("showInDock"), true);
    click(toggle("Show in taskbar"));
    EXPECT_EQ(store->boolValue("showInDock"), false);
    // One call per click, each with the new value.
    EXPECT_EQ(dockChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(reloads, 0);

    // The letter, chosen from the keyboard as a user would.
    picker()->setFocus();
    // A combo box jumps to the entry that starts with the typed letter, so K is chosen directly
    // from P, with one write and one reload.
    QTest::keyClick(picker(), Qt::Key_K);
    EXPECT_EQ(store->stringValue("hotkeyKey"), QStringLiteral("K"));
    EXPECT_EQ(picker()->currentText(), "K");
    EXPECT_EQ(reloads, 1);
    // Moves to the next entry, from K at index 10 to L at index 11, and counts as another change.
    QTest::keyClick(picker(), Qt::Key_Down);
    EXPECT_EQ(store->stringValue("hotkeyKey"), QStringLiteral("L"));
    EXPECT_EQ(reloads, 2);

    click(toggle("Global shortcut"));
    EXPECT_EQ(store->boolValue("hotkeyEnabled"), false);
    // Switching the shortcut off needs a reload just as switching it on does: two letter changes
    // and two clicks here make four.
    EXPECT_EQ(reloads, 3);
    click(toggle("Global shortcut"));
    EXPECT_EQ(store->boolValue("hotkeyEnabled"), true);
    EXPECT_EQ(reloads, 4);

    click(indicator()->segment(1));
    EXPECT_EQ(store->boolValue("useIconIndicator"), false);
    EXPECT_EQ(indicator()->currentIndex(), 1);
    click(indicator()->segment(0));
    EXPECT_EQ(store->boolValue("useIconIndicator"), true);

    click(byName<SettingsButton>(view.get(), "Check for Updates"));
    EXPECT_EQ(updateChecks, 1);
    // Still four: neither the indicator nor the update button touches the shortcut.
    EXPECT_EQ(reloads, 4);
    EXPECT_TRUE(dockChanges.size() == 2 && opened.empty());
}

TEST_F(SettingsViewTest, ShortcutGroupFollowsHotkeyEnabled) {
    show();
    ASSERT_TRUE(shortcutGroup()->isVisible());
    click(toggle("Global shortcut"));
    EXPECT_FALSE(shortcutGroup()->isVisible());
    EXPECT_TRUE(toggle("Global shortcut")->isVisible()); // the toggle itself stays
    click(toggle("Global shortcut"));
    EXPECT_TRUE(shortcutGroup()->isVisible());

    // Changes made elsewhere through the store are drawn at once, and are not written back or
    // taken for the user's own (no reload).
    const int reloadsBefore = reloads;
    // Changed behind the panel's back: the group and the switch must follow without the panel
    // being rebuilt.
    ASSERT_TRUE(store->setValue("hotkeyEnabled", false));
    EXPECT_FALSE(shortcutGroup()->isVisible());
    EXPECT_FALSE(toggle("Global shortcut")->isChecked());
    // Removing the key brings back the default, which is on, so the group appears again.
    ASSERT_TRUE(store->remove("hotkeyEnabled"));
    EXPECT_TRUE(shortcutGroup()->isVisible());
    EXPECT_TRUE(toggle("Global shortcut")->isChecked());

    ASSERT_TRUE(store->setValue("hotkeyKey", QStringLiteral("Q")));
    EXPECT_EQ(picker()->currentText(), "Q");
    // Not a letter from A to Z, so the picker drops its choice. That clearing must not be written
    // back, which the last line of the test confirms by finding "?" still stored.
    ASSERT_TRUE(store->setValue("hotkeyKey", QStringLiteral("?")));
    EXPECT_EQ(picker()->currentIndex(), -1);
    ASSERT_TRUE(store->setValue("useIconIndicator", false));
    EXPECT_EQ(indicator()->currentIndex(), 1);
    ASSERT_TRUE(store->setValue("showInDock", true));
    EXPECT_TRUE(toggle("Show in taskbar")->isChecked());
    // None of the six store changes above may run a hook; otherwise a change made elsewhere would
    // be acted on as if the user had clicked here.
    EXPECT_EQ(reloads, reloadsBefore);
    EXPECT_EQ(dockChanges, (std::vector<bool>{}));
    EXPECT_EQ(store->stringValue("hotkeyKey"), QStringLiteral("?"));
}

TEST_F(SettingsViewTest, WhereNoShortcutCanBeRegisteredTheRowNamesTheCommandToBind) {
    bool available = false;
    // The hook reads the local flag by reference, so setting the flag later changes the answer
    // that the same panel gets.
    SettingsHooks h = hooks();
    h.shortcutAvailable = [&available] { return available; };
    show(std::move(h));
    auto* copy = byName<QPushButton>(view.get(), QStringLiteral("Copy the command"));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(picker(), nullptr);
    EXPECT_FALSE(picker()->isVisible());
    EXPECT_FALSE(toggle("Global shortcut")->isVisible()) << "no switch for what cannot work";
    EXPECT_TRUE(copy->isVisible());
    // The hidden shortcut group may still hold its own key caps, so only the visible ones are
    // collected; what remains has to be the command alone.
    QStringList caps;
    for (KeyCap* cap : view->findChildren<KeyCap*>())
        if (cap->isVisible())
            caps << cap->text();
    EXPECT_EQ(caps, QStringList{SettingsView::toggleCommand});
    EXPECT_TRUE(labelTexts().contains("Not available here: bind it in the keyboard settings"));

    // Emptied first, so the text found after the click can only have come from the button.
    QGuiApplication::clipboard()->clear();
    click(copy);
    // Spelled out instead of using the constant, so a change to the command itself is noticed
    // here.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("vettra --toggle"));
    EXPECT_EQ(copy->text(), "Copied");
    EXPECT_EQ(reloads, 0);
    for (const auto& [palette, name] :
         {std::pair{test::lightPalette(), "light"}, std::pair{test::darkPalette(), "dark"}}) {
        view->setPalette(palette);
        EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                           QStringLiteral("settings-no-shortcut-%1").arg(name)));
    }

    // The desktop's answer changes (a portal that bound the shortcut late): the next time the
    // panel shows, the picker is back.
    available = true;
    view->hide();
    view->show();
    EXPECT_TRUE(picker()->isVisible());
    EXPECT_TRUE(toggle("Global shortcut")->isVisible());
    EXPECT_FALSE(copy->isVisible());
}

TEST_F(SettingsViewTest, TheShortcutRowSaysWhatTheDesktopMadeOfIt) {
    using Kind = ShortcutStatus::Kind;
    // The status hook returns a copy of this variable as it is at the time of the call, so the
    // test steers the row by assigning to it.
    ShortcutStatus status{Kind::Waiting};
    int keyChanges = 0;
    int adds = 0;
    SettingsHooks h = hooks();
    h.shortcutStatus = [&status] { return status; };
    h.changeShortcutKey = [&] { ++keyChanges; };
    // Changes the status as a successful add would, so that the row finds the entry present when
    // it asks again after the click.
    h.addShortcutKeybinding = [&] {
        ++adds;
        status.keybindingAdded = true;
        return true;
    };
    show(std::move(h));
    // Finds the row's visible push button, or null when the row offers none. The visibility test
    // matters because a button that is not offered can still exist as a hidden child.
    const auto action = [&]() -> QPushButton* {
        for (auto* b : toggle("Global shortcut")->parentWidget()->findChildren<QPushButton*>())
            if (b->isVisible())
                return b;
        return nullptr;
    };
    struct Case {
        const char* name;
        ShortcutStatus status;
        const char* explanation;
        const char* action; // null: the key caps and the picker instead
    };
    const std::vector<Case> cases = {
        {"bound", {Kind::Registered}, "Open Vettra from anywhere", nullptr},
        {"bound to a key the user chose in the desktop's settings",
         {Kind::Registered, true, false, QStringLiteral("Meta+Alt+V")},
         "Desktop key: Meta+Alt+V",
         "Change\u2026"},
        {"asking", {Kind::Waiting}, "Waiting for the desktop", nullptr},
        {"an empty answer", {Kind::NotBound, true}, "The desktop gave it no key", "Change\u2026"},
        {"refused", {Kind::Refused}, "The desktop refused it", nullptr},
        {"GNOME, not added", {Kind::Keybinding, false, false}, "Add it to GNOME", "Add"},
        {"GNOME, added", {Kind::Keybinding, false, true}, "Open Vettra from anywhere", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is read when the panel shows, so each case is set first and the panel is then
        // hidden and shown again.
        status = c.status;
        view->hide();
        view->show();
        EXPECT_TRUE(labelTexts().contains(QString::fromUtf8(c.explanation)));
        EXPECT_TRUE(toggle("Global shortcut")->isVisible());
        if (c.action) {
            ASSERT_NE(action(), nullptr);
            EXPECT_EQ(action()->text(), QString::fromUtf8(c.action));
        } else {
            EXPECT_EQ(action(), nullptr);
        }
        // Button and picker take each other's place. An empty answer offers "Change…" and hides
        // the picker, while a refusal offers no button and leaves the picker where it was.
        EXPECT_EQ(picker()->isVisible(), c.action == nullptr);
    }
    EXPECT_EQ(keyChanges, 0) << "the desktop's window opens on the user's click only";

    // Not bound: the reference picture, and a click asks for the desktop's window.
    status = {Kind::NotBound, true};
    // Makes the panel read the status that was just set; without it the picture would show the
    // last case of the table.
    view->hide();
    view->show();
    view->setPalette(test::lightPalette());
    EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                       QStringLiteral("settings-shortcut-not-bound-light")));
    click(action());
    EXPECT_EQ(keyChanges, 1);

    // GNOME: one click adds the entry, and the letter is offered again.
    status = {Kind::Keybinding, false, false};
    view->hide();
    view->show();
    EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                       QStringLiteral("settings-shortcut-gnome-light")));
    click(action());
    EXPECT_EQ(adds, 1);
    // There is no hide and show after this click, so the row must ask for the status again by
    // itself once the entry has been added.
    EXPECT_TRUE(picker()->isVisible());
    EXPECT_TRUE(labelTexts().contains("Open Vettra from anywhere"));

    // Switched off, the row claims nothing of the desktop.
    status = {Kind::NotBound, true};
    // With the switch on, this status would read "The desktop gave it no key" with a "Change…"
    // button. With it off, the plain explanation returns, and button and picker are both gone.
    click(toggle("Global shortcut"));
    EXPECT_TRUE(labelTexts().contains("Open Vettra from anywhere"));
    EXPECT_EQ(action(), nullptr);
    EXPECT_FALSE(picker()->isVisible());
}

TEST_F(SettingsViewTest, LoginToggleFollowsTheSystemsAnswer) {
    struct Case {
        bool enabledBefore;
        bool systemAgrees;
        bool checkedAfter;
    } cases[] = {
        {false, true, true},
        {true, true, false},
        {false, false, false}, // refused: back to off
        {true, false, true},   // refused: back to on
    };
    for (const Case& c : cases) {
        // Also empties the recorded requests, so the comparison at the end of the loop sees this
        // case alone.
        login = {};
        login.enabled = c.enabledBefore;
        login.result = c.systemAgrees;
        show();
        ASSERT_EQ(toggle("Launch at login")->isChecked(), c.enabledBefore);
        // In the third case the click turns the switch on, the fake returns false and keeps
        // enabled at false, and the switch must return to off. The requests then hold {true}, not
        // {true, false}.
        click(toggle("Launch at login"));
        EXPECT_EQ(toggle("Launch at login")->isChecked(), c.checkedAfter);
        // One attempt with the new value; putting the switch back is not a second one.
        EXPECT_EQ(login.requests, std::vector<bool>{!c.enabledBefore});
    }
}

TEST_F(SettingsViewTest, AChangeThatCannotBeMadeSaysWhyInItsRowUntilItCan) {
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    // A lambda rather than a fixed list, because the panel is rebuilt during the test and the
    // controls have to be looked up again each time.
    auto storeRows = [&] {
        return std::vector<std::pair<QWidget*, QString>>{
            {toggle("Show in taskbar"), "Show Vettra in the taskbar"},
            {toggle("Global shortcut"), "Open Vettra from anywhere"},
            {indicator(), "Show LAN and local scope for each port"}};
    };
    // An empty text stands for no problem: the usual explanation in the secondary tone. Otherwise
    // the line reads "Not saved: " and the reason, in red. The three rows are checked together
    // because their settings share one file.
    auto expectStoreRowsSay = [&](const QString& text) {
        for (const auto& [control, normal] : storeRows()) {
            SettingsLabel* line = explanationBeside(control);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->text(), text.isEmpty() ? normal : "Not saved: " + text);
            EXPECT_EQ(line->tone(), text.isEmpty() ? SystemColor::Secondary : SystemColor::Red);
        }
    };

    // The file's place taken by a folder: said before any change is tried, and after.
    store.reset();
    // Creates a folder under the very name the store uses for its file, so that a write cannot
    // succeed.
    ASSERT_TRUE(QDir().mkpath(path));
    store = std::make_unique<Defaults>(path);
    show();
    expectStoreRowsSay("defaults.json is a folder");
    click(toggle("Show in taskbar"));
    EXPECT_FALSE(toggle("Show in taskbar")->isChecked());
    // The hook runs only after the value has been stored, so a failed write must not change the
    // taskbar.
    EXPECT_TRUE(dockChanges.empty());
    expectStoreRowsSay("defaults.json is a folder");
    // The login item is not kept in the store, so trouble with the file must not appear in its
    // row.
    EXPECT_EQ(explanationBeside(toggle("Launch at login"))->text(),
              "Start Vettra automatically when you log in");
    // Taken away, the folder no longer stands in the way.
    ASSERT_TRUE(QDir(path).removeRecursively());
    // Nothing in the test tells the store that the folder is gone. It has to notice by itself, so
    // the test waits for up to ten seconds, and the same panel must then update its lines.
    ASSERT_TRUE(test::waitFor([&] { return store->problem().isEmpty(); }, 10000));
    expectStoreRowsSay({});
    click(toggle("Show in taskbar"));
    EXPECT_TRUE(toggle("Show in taskbar")->isChecked());
    EXPECT_EQ(dockChanges, std::vector<bool>{true});

    // A read-only file (as a user: root writes any file): the switch goes back and says why.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
    // Qt's permission flags are hexadecimal groups for owner, user, group and others, not octal
    // modes: 0x4444 is reading for all four, and 0x6666 further down adds writing.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions(0x4444)));
    {
        // Covers the click as well as the opening of the store, since the write that has to fail
        // happens during the click.
        test::AsNobody nobody;
        ASSERT_TRUE(nobody.ok);
        store.reset();
        view.reset();
        store = std::make_unique<Defaults>(path);
        show();
        // A read-only file can still be read, so nothing is reported until a write has been tried.
        expectStoreRowsSay({});
        click(toggle("Global shortcut"));
        EXPECT_TRUE(toggle("Global shortcut")->isChecked());
        EXPECT_EQ(reloads, 0);
        expectStoreRowsSay("defaults.json is read-only");
    }
    view->setPalette(test::lightPalette());
    // Settles the notification row before the picture. The callback of this test's first panel is
    // still waiting too and gets the same answer, which it must drop because that panel is gone.
    check.answer(false);
    view->resize(320, 420);
    // Lets the new size take effect in the layout before the picture is taken.
    QCoreApplication::processEvents();
    EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                       QStringLiteral("settings-not-saved-light")));
    // Made writable again: the rows say what they do, and the next change goes through.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions(0x6666)));
    ASSERT_TRUE(test::waitFor([&] { return store->problem().isEmpty(); }, 10000));
    expectStoreRowsSay({});
    {
        test::AsNobody nobody;
        ASSERT_TRUE(nobody.ok);
        click(toggle("Global shortcut"));
    }
    EXPECT_FALSE(toggle("Global shortcut")->isChecked());
    // One reload in total: the attempt that failed earlier did not count.
    EXPECT_EQ(reloads, 1);

    // The login item refused, with its reason; until a change goes through.
    login = {};
    login.result = false;
    login.problem = "~/.config/autostart is read-only";
    // A fresh panel shows that the reason is asked for while the panel is being set up, before any
    // click.
    view.reset();
    show();
    // Kept across the clicks below, because the panel is not rebuilt in between and its line
    // changes in place.
    SettingsLabel* loginLine = explanationBeside(toggle("Launch at login"));
    ASSERT_NE(loginLine, nullptr);
    EXPECT_EQ(loginLine->text(), "Not saved: ~/.config/autostart is read-only");
    click(toggle("Launch at login"));
    EXPECT_FALSE(toggle("Launch at login")->isChecked());
    EXPECT_EQ(loginLine->text(), "Not saved: ~/.config/autostart is read-only");
    // The next attempt is allowed, and its success must clear the earlier reason and its colour.
    login.result = true;
    login.problem.clear();
    click(toggle("Launch at login"));
    EXPECT_TRUE(toggle("Launch at login")->isChecked());
    EXPECT_EQ(loginLine->text(), "Start Vettra automatically when you log in");
    EXPECT_EQ(loginLine->tone(), SystemColor::Secondary);
}

TEST_F(SettingsViewTest, NotificationRowFollowsThePermission) {
    struct Case {
        bool checkAnswer;
        bool requestAnswer;
    } cases[] = {{true, true}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        // Sets the count back to zero and drops callbacks left by the previous panel. Resetting in
        // place works because the hooks refer to these members by address.
        check = {};
        request = {};
        show();
        ASSERT_EQ(check.calls, 1);                // asked as soon as the panel is on screen
        EXPECT_TRUE(enableButton()->isVisible()); // until the answer arrives
        check.answer(c.checkAnswer);
        EXPECT_EQ(view->isNotifAuthorized(), c.checkAnswer);
        EXPECT_EQ(enabledLabel()->isVisible(), c.checkAnswer);
        EXPECT_EQ(enableButton()->isVisible(), !c.checkAnswer);
        // Once authorized there is no button to press, so the request half of the case does not
        // apply.
        if (c.checkAnswer)
            continue;
        click(enableButton());
        ASSERT_EQ(request.calls, 1);
        request.answer(c.requestAnswer);
        EXPECT_EQ(enabledLabel()->isVisible(), c.requestAnswer);
        EXPECT_EQ(enableButton()->isVisible(), !c.requestAnswer);
    }

    // Shown again: asked again.
    check = {};
    show();
    view->hide();
    view->show();
    // Once for the first showing and once for the second; hiding in between does not ask.
    EXPECT_EQ(check.calls, 2);
    // An answer for a panel that is gone is dropped (the popover builds the panel anew each
    // time, so late answers are common); touching the old widgets here would crash.
    view.reset();
    // Two callbacks are waiting here, one for each showing, and both are delivered after the
    // panel's destruction.
    check.answer(true);
}

TEST_F(SettingsViewTest, VersionLine) {
    // The panel adds the "v" itself, so the hook passes a bare version. An empty one is shown as a
    // question mark, and other text is taken over unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"1.2", "Vettra · v1.2"}, {"", "Vettra · v?"}, {"2.0.1 (beta)", "Vettra · v2.0.1 (beta)"}};
    for (const auto& [version, line] : cases) {
        SettingsHooks h = hooks();
        h.version = QString::fromUtf8(version);
        show(std::move(h));
        EXPECT_TRUE(labelTexts().contains(QString::fromUtf8(line))) << line;
    }
}

TEST_F(SettingsViewTest, SupportButtonOpensTheConfiguredPage) {
    // An invalid QVariant stands for no stored value. Both http and https addresses are used as
    // they are, query included, while a number such as 42 is not taken for an address.
    const std::pair<QVariant, const char*> cases[] = {
        {QVariant(), "https://ko-fi.com/vettra"},
        {QStringLiteral("https://example.org/tip-jar"), "https://example.org/tip-jar"},
        {QStringLiteral("http://example.org/a?b=1"), "http://example.org/a?b=1"},
        // Anything but a web address falls back to ours.
        {QStringLiteral("file:///etc/passwd"), "https://ko-fi.com/vettra"},
        {QStringLiteral("javascript:alert(1)"), "https://ko-fi.com/vettra"},
        {QStringLiteral("not an address"), "https://ko-fi.com/vettra"},
        {QVariant(42), "https://ko-fi.com/vettra"},
    };
    show();
    for (const auto& [stored, expected] : cases) {
        if (stored.isValid())
            ASSERT_TRUE(store->setValue("supportURL", stored));
        else
            store->remove("supportURL");
        // Cleared for each case, so a size of one shows that a single press opens a single page.
        opened.clear();
        // Read on every press, so the panel need not be built again.
        click(byName<SettingsButton>(view.get(), "Support on Ko-fi"));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], QUrl(QString::fromLatin1(expected)))
            << stored.toString().toStdString();
    }
}

TEST_F(SettingsViewTest, AbsentHooksDoNothing) {
    // Sets these hooks to null explicitly, so the test does not depend on what a new SettingsHooks
    // contains.
    SettingsHooks none;
    none.reloadHotkey = nullptr;
    none.checkForUpdates = nullptr;
    none.applyTaskbarVisibility = nullptr;
    none.openUrl = nullptr;
    none.loginItemIsEnabled = nullptr;
    none.loginItemSetEnabled = nullptr;
    none.permissionCheck = nullptr;
    none.permissionRequest = nullptr;
    show(std::move(none));
    click(byName<SettingsButton>(view.get(), "Support on Ko-fi"));
    click(byName<SettingsButton>(view.get(), "Check for Updates"));
    click(enableButton());
    // With no way to ask for permission, the press must not be taken as a grant.
    EXPECT_TRUE(enableButton()->isVisible());
    // The stored values are still written.
    click(toggle("Global shortcut"));
    // Saving does not depend on the hook that would act on the change.
    EXPECT_EQ(store->boolValue("hotkeyEnabled"), false);
    click(toggle("Show in taskbar"));
    EXPECT_EQ(store->boolValue("showInDock"), true);
    // Without a way to change the login item, the switch cannot claim a change.
    click(toggle("Launch at login"));
    EXPECT_FALSE(toggle("Launch at login")->isChecked());
}

TEST_F(SettingsViewTest, ControlsAreNamedForAssistiveTools) {
    show();
    for (const char* title : {"Show in taskbar", "Launch at login", "Global shortcut"}) {
        ASSERT_NE(toggle(title), nullptr) << title;
        // The switch has to announce itself as a check box, and a segment as a radio button, since
        // assistive tools pass on the role and not the look.
        EXPECT_EQ(test::roleOf(toggle(title)), QAccessible::CheckBox) << title;
    }
    EXPECT_EQ(test::roleOf(picker()), QAccessible::ComboBox);
    EXPECT_EQ(test::roleOf(indicator()->segment(0)), QAccessible::RadioButton);
    for (const char* name : {"Support on Ko-fi", "Check for Updates", "Enable"}) {
        // Searched by the common base class, because these buttons are not all of one class:
        // elsewhere "Enable" is found as a QPushButton and the others as SettingsButton.
        QAbstractButton* button = byName<QAbstractButton>(view.get(), QString::fromUtf8(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(test::roleOf(button), QAccessible::Button) << name;
    }
    // Every control that takes focus has a name.
    for (QWidget* w : view->findChildren<QWidget*>()) {
        // The scroll bar and the viewport belong to the scroll area itself and are not controls of
        // the settings, so they are left out.
        if (w->focusPolicy() != Qt::NoFocus && w->isVisible() && w != view->verticalScrollBar() &&
            w != view->viewport()) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }
}

TEST_F(SettingsViewTest, ExplanationsAreOneLineBesideTheirControlsAtThePanelsWidth) {
    // The content is the same in both rounds; what differs is the height. At 320 it has to scroll,
    // and in the other round the panel is made 50 pixels taller than the content asks for.
    for (bool longContent : {false, true}) {
        SCOPED_TRACE(longContent);
        show();
        if (!longContent) {
            // Tall enough for everything: nothing to scroll.
            view->resize(320, view->widget()->sizeHint().height() + 50);
        }
        QCoreApplication::processEvents();
        // Whether the content scrolls or not, it keeps the panel's whole width.
        EXPECT_EQ(view->viewport()->width(), 320);
        // The scroll bar lies over the content. If it took width for itself, the rows would shift
        // whenever scrolling became necessary.
        EXPECT_EQ(view->widget()->width(), 320);
        auto* bar = view->findChild<OverlayScrollBar*>();
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->isVisible(), longContent);
        // The padding is 16 pixels, so the bar must start at 304 or further right.
        EXPECT_GE(bar->geometry().left(), 320 - 16) << "the bar lies in the content's padding";

        int explanations = 0;
        for (SettingsLabel* label : view->findChildren<SettingsLabel*>()) {
            // The explanations are recognised by their secondary tone; an error line in red would
            // not be counted.
            if (!label->isVisible() || label->tone() != SystemColor::Secondary)
                continue;
            ++explanations;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_FALSE(label->wordWrap());
            // At least as wide as the text itself, so no part of the line is cut off.
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
            // Maps the label's right edge into the content's coordinates, since labels sit in
            // nested rows; it must end by 304, before the padding.
            EXPECT_LE(label->mapTo(view->widget(), QPoint(label->width(), 0)).x(), 320 - 16);
        }
        // Without this count the loop would also pass if it had found no labels to check.
        EXPECT_GE(explanations, 5) << "the rows' explanations were not found";
        for (QWidget* control : view->findChildren<QWidget*>()) {
            if (!control->isVisible() || control->focusPolicy() == Qt::NoFocus)
                continue;
            EXPECT_LE(control->mapTo(view->widget(), QPoint(control->width(), 0)).x(), 320 - 16)
                << control->metaObject()->className() << " runs past the padding";
        }
    }
}

TEST_F(SettingsViewTest, Screenshots) {
    for (const auto& [palette, name] :
         {std::pair{test::lightPalette(), "light"}, std::pair{test::darkPalette(), "dark"}}) {
        show();
        view->setPalette(palette);
        // Answered with no, so both pictures show the row with its "Enable" button in a settled
        // state.
        check.answer(false);
        // The whole scroll content at the panel's width, then the panel's visible area.
        QWidget* content = view->widget();
        // heightForWidth gives -1 when the height does not depend on the width; the size hint is
        // used then.
        const int fullHeight = content->heightForWidth(320) > 0 ? content->heightForWidth(320)
                                                                : content->sizeHint().height();
        view->resize(320, fullHeight);
        QCoreApplication::processEvents();
        // At its full height the panel has nothing to scroll, so the picture covers the whole
        // content.
        EXPECT_EQ(view->verticalScrollBar()->isVisible(), false);
        EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                           QStringLiteral("settings-full-%1").arg(name)));
        view->resize(320, 320);
        QCoreApplication::processEvents();
        EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                           QStringLiteral("settings-%1").arg(name)));
    }
}

} // namespace

TEST(SettingsSymbols, SymbolBesideATextIsAsTallAsTheText) {
    QFont font = QApplication::font();
    // A fixed point size makes em and point size differ on usual screens: at 96 dpi, 10 points are
    // about 13 pixels.
    font.setPointSizeF(10);
    SettingsSymbolLabel label(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Enabled"),
                              SystemColor::Green, font);
    label.resize(label.sizeHint());
    // Starts out transparent and the label is rendered without its window background, so a pixel's
    // alpha tells whether something was drawn there.
    QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    label.render(&image, {}, {}, QWidget::DrawChildren);

    // The symbol is the first run of inked columns; the text follows after a gap.
    int first = -1, last = -1, top = image.height(), bottom = -1;
    // Walks the columns from the left and leaves at the first blank one after some ink. That way
    // top and bottom cover the symbol alone and not the letters behind it.
    for (int x = 0; x < image.width(); ++x) {
        bool inked = false;
        for (int y = 0; y < image.height(); ++y) {
            // Takes pixels that are more than half opaque, so faint smoothed edges do not enlarge
            // the measured height.
            if (qAlpha(image.pixel(x, y)) > 128) {
                inked = true;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        if (inked && first < 0)
            first = x;
        if (!inked && first >= 0) {
            // The first blank column, one past the symbol, so last - first is its width.
            last = x;
            break;
        }
        if (inked)
            last = x;
    }
    // Has to come before the height is used: with nothing drawn, top and bottom still hold their
    // starting values.
    ASSERT_GE(first, 0) << "nothing drawn";
    // Both ends are inclusive: ink from row 2 to row 14 is 13 rows high.
    const int symbolHeight = bottom - top + 1;
    // As tall as the text's em (its pixel size), not shrunk to the point size taken as pixels.
    const int em = QFontInfo(font).pixelSize();
    // With an em of 13 the symbol needs at least 11.7 rows, so one drawn 10 pixels high for a 10
    // point font fails.
    EXPECT_GE(symbolHeight, em * 0.9) << "em " << em << ", symbol " << (last - first) << " wide";
    EXPECT_LE(symbolHeight, QFontMetrics(font).height() * 1.3);
}

// The agents' row writes the word the server reads, and shows what the file holds, whoever wrote
// it; a value the server does not know is "ask" there, and so here.
TEST_F(SettingsViewTest, AgentStopsRowWritesAndFollowsTheStoredWord) {
    show();
    auto* row = byName<SettingsSegmentedControl>(view.get(), QStringLiteral("Agent stops"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->currentIndex(), 0);
    // "ask" comes last because segment 0 is already selected at the start; after "allow", clicking
    // it is a real change that has to be written.
    const struct {
        int segment;
        const char* stored;
    } clicks[] = {{2, "never"}, {1, "allow"}, {0, "ask"}};
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.stored);
        click(row->segment(c.segment));
        EXPECT_EQ(store->stringValue("agentStops"), QString::fromLatin1(c.stored));
        EXPECT_EQ(row->currentIndex(), c.segment);
    }
    // Each unknown word follows a state in which it can show an effect or confirm one: "sometimes"
    // must move the row from 1 back to 0, and "ALLOW" must leave it there, since the match is
    // case-sensitive.
    const struct {
        const char* stored;
        int shown;
    } stored[] = {{"never", 2}, {"allow", 1}, {"sometimes", 0}, {"ALLOW", 0}};
    for (const auto& s : stored) {
        SCOPED_TRACE(s.stored);
        // Written through the store while the panel is open, so the row has to follow without
        // being rebuilt.
        ASSERT_TRUE(store->setValue("agentStops", QString::fromLatin1(s.stored)));
        EXPECT_EQ(row->currentIndex(), s.shown);
    }
    // What the user did not choose is not written back.
    EXPECT_EQ(store->stringValue("agentStops"), QStringLiteral("ALLOW"));
}
