// The shortcut through the GlobalShortcuts portal, against a fake portal on the test's private
// session bus that answers through Request objects as the documented protocol says.
#include "hotkey/PortalShortcut.h"

#include "FakeShortcutPortal.h"
#include "TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;

namespace {

// The upper limit, in milliseconds, for waits on the bus. Reaching it fails the test.
constexpr int waitMs = 30000;

// A new random file per call, so a test starts with nothing stored and the letter falls back to P.
std::unique_ptr<Defaults> freshDefaults() {
    return std::make_unique<Defaults>(test::configHome() + QLatin1Char('/') +
                                      QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                      QStringLiteral(".json"));
}

using State = PortalShortcut::State;

// Whether the portal asked for a state other than Pending by now; Pending may be final too.
bool settled(const PortalShortcut& shortcut) {
    // Off counts as settled too, so call this only after a registration and check the state itself
    // afterwards.
    return shortcut.state() != State::Pending;
}

class PortalShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the test's private bus";
    }
    // A shortcut whose presses are counted.
    std::unique_ptr<PortalShortcut> makeShortcut() {
        // The callback holds the fixture's address, so the shortcut must not outlive the test. The
        // tests keep it in a local variable, which ends before the fixture does.
        return std::make_unique<PortalShortcut>([this] { ++pressed; }, *defaults);
    }
    // Lets a few turns of D-Bus traffic pass, for checks that something did NOT happen.
    void settle() {
        int turns = 0;
        QDBusMessage ping = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        // Each ping blocks until the bus has answered, so messages sent earlier on this connection
        // have reached the bus by then. The wait after it has a condition that is never true and
        // so lasts its full 200 ms, leaving time for anything unwanted to arrive.
        for (; turns < 3; ++turns)
            QDBusConnection::sessionBus().call(ping);
        test::waitFor([] { return false; }, 200);
    }

    // New for each test, like the other members. The store is shared by all rows of a test's
    // table, though, so what one row writes is still there in the next.
    std::unique_ptr<Defaults> defaults = freshDefaults();
    test::FakeShortcutPortal portal;
    int pressed = 0;
};

TEST_F(PortalShortcutTest, BindsTheStoredLetterAndTogglesOnItsOwnActivationOnly) {
    // The row order matters because nothing is removed from the store: "nothing stored" has to
    // come first. The row with "k" overwrites the K before it and must go back to p, not keep the
    // earlier letter. Both forms of the session handle have to be understood.
    const struct {
        const char* name;
        QVariant stored; // invalid: nothing stored
        bool handleAsString;
        QString trigger;
    } cases[] = {
        {"nothing stored", QVariant(), true, QStringLiteral("LOGO+SHIFT+p")},
        {"K", QStringLiteral("K"), false, QStringLiteral("LOGO+SHIFT+k")},
        {"a lower-case letter is not a setting", QStringLiteral("k"), true,
         QStringLiteral("LOGO+SHIFT+p")},
        {"two letters", QStringLiteral("AB"), true, QStringLiteral("LOGO+SHIFT+p")},
    };
    ASSERT_TRUE(portal.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One portal serves all rows, so what a row counts is cleared here. The list of sessions
        // keeps growing, which is why the row's own session is the last one.
        portal.bindings.clear();
        portal.sessionHandleAsString = c.handleAsString;
        pressed = 0;
        if (c.stored.isValid()) {
            ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), c.stored));
        }
        auto shortcut = makeShortcut();
        shortcut->registerHotkey();
        ASSERT_TRUE(test::waitFor([&] { return settled(*shortcut); }, waitMs));
        ASSERT_EQ(shortcut->state(), State::Bound);
        EXPECT_TRUE(shortcut->isAvailable());
        ASSERT_EQ(portal.bindings.size(), 1);
        const auto binding = portal.bindings.first();
        EXPECT_EQ(binding.preferredTrigger, c.trigger);
        EXPECT_EQ(binding.id, PortalShortcut::shortcutId);
        EXPECT_FALSE(binding.description.isEmpty());
        EXPECT_EQ(binding.session, portal.sessions.last());
        // The app id goes first, as newer portals require of programs that are not sandboxed.
        EXPECT_EQ(portal.registeredAppId, QStringLiteral("vettra"));
        EXPECT_EQ(portal.calls.value(0), QStringLiteral("Register"));

        // Someone else's session, another shortcut id: not ours.
        portal.activate(binding.session + QStringLiteral("x"), PortalShortcut::shortcutId);
        portal.activate(binding.session, QStringLiteral("other"));
        // The two foreign activations go out before the valid one, and D-Bus keeps the order of
        // messages from one sender. Once the valid press is counted, the others have been
        // delivered as well, and a total of 1 shows that they were ignored.
        portal.activate(binding.session, PortalShortcut::shortcutId);
        ASSERT_TRUE(test::waitFor([&] { return pressed >= 1; }, waitMs));
        settle();
        EXPECT_EQ(pressed, 1);
    }
}

TEST_F(PortalShortcutTest, OnlyThePortalItselfCanPressTheShortcut) {
    ASSERT_TRUE(portal.start());
    auto shortcut = makeShortcut();
    shortcut->registerHotkey();
    ASSERT_TRUE(test::waitFor([&] { return settled(*shortcut); }, waitMs));
    ASSERT_EQ(shortcut->state(), State::Bound);

    // Another program on the bus sends the same signal from the same path.
    QDBusConnection intruder = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("intruder"));
    // A second connection has a unique bus name of its own. That name is the only thing that sets
    // the forged signal apart, since path, interface, session and shortcut id are all the real
    // ones.
    ASSERT_TRUE(intruder.isConnected());
    QDBusMessage forged = QDBusMessage::createSignal(
        PortalShortcut::path, PortalShortcut::interface, QStringLiteral("Activated"));
    forged << QVariant::fromValue(QDBusObjectPath(portal.sessions.last()))
           << PortalShortcut::shortcutId << quint64(1) << QVariantMap();
    ASSERT_TRUE(intruder.send(forged));
    settle();
    EXPECT_EQ(pressed, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("intruder"));

    // The same activation from the portal itself still counts. Without this check, a shortcut that
    // had stopped listening altogether would pass the test as well.
    portal.activate(portal.sessions.last(), PortalShortcut::shortcutId);
    ASSERT_TRUE(test::waitFor([&] { return pressed == 1; }, waitMs));
}

TEST_F(PortalShortcutTest, AHeldKeyTogglesOnceWhereThePortalReportsReleases) {
    ASSERT_TRUE(portal.start());
    auto shortcut = makeShortcut();
    shortcut->registerHotkey();
    ASSERT_TRUE(test::waitFor([&] { return shortcut->state() == State::Bound; }, waitMs));
    const QString session = portal.sessions.last();
    const QString id = PortalShortcut::shortcutId;

    // Without releases every Activated is a press.
    portal.activate(session, id);
    portal.activate(session, id);
    // With no release seen so far, two activations may be two separate presses, so both count. The
    // deactivation that follows is what tells the shortcut that this portal reports releases.
    ASSERT_TRUE(test::waitFor([&] { return pressed == 2; }, waitMs));
    portal.deactivate(session, id);

    // Once the portal has shown that it reports releases, repeats while held do nothing.
    portal.activate(session, id);
    // The count goes from 2 to 3 with the first activation of this group. The two repeats add
    // nothing, the release ends the hold, and the activation after it makes 4.
    portal.activate(session, id);
    portal.activate(session, id);
    portal.deactivate(session, id);
    portal.activate(session, id);
    // Waits for at least 4 and then settles, so that a repeat wrongly counted would show as 5 or
    // more instead of slipping in after the check.
    ASSERT_TRUE(test::waitFor([&] { return pressed >= 4; }, waitMs));
    settle();
    EXPECT_EQ(pressed, 4);
}

TEST_F(PortalShortcutTest, ANewLetterIsBoundInANewSessionAndTheOldOneCloses) {
    ASSERT_TRUE(portal.start());
    auto shortcut = makeShortcut();
    shortcut->registerHotkey();
    ASSERT_TRUE(test::waitFor([&] { return shortcut->state() == State::Bound; }, waitMs));
    // Kept so that the test can later ask whether this session was closed and whether it still has
    // any effect.
    const QString first = portal.sessions.last();

    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), QStringLiteral("K")));
    shortcut->unregisterHotkey();
    shortcut->registerHotkey();
    // The second binding is awaited before the state, so that the Bound seen next belongs to the
    // new session and is not left over from the first.
    ASSERT_TRUE(test::waitFor([&] { return portal.bindings.size() == 2; }, waitMs));
    ASSERT_TRUE(test::waitFor([&] { return shortcut->state() == State::Bound; }, waitMs));
    EXPECT_EQ(portal.bindings.last().preferredTrigger, QStringLiteral("LOGO+SHIFT+k"));
    EXPECT_NE(portal.bindings.last().session, first);
    // Closing is a message of its own and may arrive after the new binding, so it is waited for
    // and not checked at once.
    ASSERT_TRUE(test::waitFor([&] { return portal.closed.contains(first); }, waitMs));

    portal.activate(first, PortalShortcut::shortcutId);
    settle();
    EXPECT_EQ(pressed, 0) << "the old session no longer toggles";
    portal.activate(portal.sessions.last(), PortalShortcut::shortcutId);
    ASSERT_TRUE(test::waitFor([&] { return pressed == 1; }, waitMs));

    // Switched off: the session closes and nothing is bound again.
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), false));
    const QString second = portal.sessions.last();
    shortcut->unregisterHotkey();
    shortcut->registerHotkey();
    // With the shortcut switched off, registerHotkey() binds nothing, so the closing comes from
    // the unregister call. It is the one event to wait for here; the checks after it are about
    // things that must not happen.
    ASSERT_TRUE(test::waitFor([&] { return portal.closed.contains(second); }, waitMs));
    settle();
    EXPECT_EQ(shortcut->state(), State::Off);
    EXPECT_TRUE(shortcut->isAvailable()) << "the portal works, so Settings offers the switch";
    // Still the two sessions from before: the registration that was switched off did not even open
    // one.
    EXPECT_EQ(portal.sessions.size(), 2);
    portal.activate(second, PortalShortcut::shortcutId);
    settle();
    EXPECT_EQ(pressed, 1);
}

TEST_F(PortalShortcutTest, WithoutAWorkingPortalNothingIsBoundAndSettingsAreTold) {
    // The first two rows end alike, whether the portal is absent or merely lacks global shortcuts.
    // The next two fail at different steps, creating the session and binding, and both count as
    // refused. In the last row no answer comes and the state stays Pending.
    const struct {
        const char* name;
        bool start;
        bool offers;
        uint sessionResponse;
        uint bindResponse;
        bool answers;
        State state;
    } cases[] = {
        {"no portal on the bus", false, true, 0, 0, true, State::NoPortal},
        {"a portal without global shortcuts", true, false, 0, 0, true, State::NoPortal},
        {"the user cancels the session", true, true, 1, 0, true, State::Refused},
        {"the portal refuses the shortcut", true, true, 0, 2, true, State::Refused},
        {"the portal never answers", true, true, 0, 0, false, State::Pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a portal of its own, set up before it starts. The fixture's portal is never
        // started in this test, so it cannot answer in place of this one.
        test::FakeShortcutPortal fake;
        fake.offersShortcuts = c.offers;
        fake.sessionResponse = c.sessionResponse;
        fake.bindResponse = c.bindResponse;
        fake.answers = c.answers;
        if (c.start) {
            ASSERT_TRUE(fake.start());
        }
        pressed = 0;
        auto shortcut = makeShortcut();
        int changes = 0;
        shortcut->onStateChanged = [&] { ++changes; };
        shortcut->registerHotkey();
        if (c.state == State::Pending) {
            // This state never settles, so the test waits for the portal to receive the session
            // request instead. Otherwise Pending might only mean that nothing had been sent yet.
            ASSERT_TRUE(test::waitFor([&] { return !fake.sessions.isEmpty(); }, waitMs));
            settle();
        } else {
            ASSERT_TRUE(test::waitFor([&] { return settled(*shortcut); }, waitMs));
        }
        EXPECT_EQ(shortcut->state(), c.state);
        EXPECT_FALSE(shortcut->isAvailable());
        // The listener has to hear of the change even when the outcome is a failure, since that is
        // how the settings learn that the shortcut is not available.
        EXPECT_GE(changes, 1);
        EXPECT_TRUE(fake.bindings.isEmpty());
        // Even a portal that refused may send an activation for the session it knows; it must not
        // count as a press.
        if (!fake.sessions.isEmpty())
            fake.activate(fake.sessions.last(), PortalShortcut::shortcutId);
        settle();
        EXPECT_EQ(pressed, 0);
        // Ends the shortcut while the portal is still there and while changes, which its listener
        // refers to, still exists. Changes is declared later and would otherwise be destroyed
        // first.
        shortcut.reset();
        fake.stop();
    }
}

// What each kind of portal answers, and what the shortcut then says of itself.
TEST_F(PortalShortcutTest, TheStateIsWhatThePortalListsNotWhatItAnswers) {
    using Flavour = test::FakeShortcutPortal::Flavour;
    // Two rows answer the bind without a list, yet one ends Bound and the other NotBound. The
    // outcome therefore cannot be read from the answer to the bind; it has to come from what the
    // portal lists as bound. An empty trigger goes with NotBound in every row.
    const struct {
        const char* name;
        Flavour flavour;
        bool bindAnswersList;
        bool bindsAnything;
        QStringList heldElsewhere;
        State state;
        QString trigger;
        bool bindSent;
    } cases[] = {
        {"Plasma 5.27 binds what the session's options carry",
         Flavour::Plasma527,
         true,
         true,
         {},
         State::Bound,
         QStringLiteral("Meta+Shift+P"),
         false},
        {"Plasma 5.27 with the key held by another program",
         Flavour::Plasma527,
         true,
         true,
         {QStringLiteral("LOGO+SHIFT+p")},
         State::NotBound,
         QString(),
         false},
        {"a portal that binds on BindShortcuts",
         Flavour::BindsWhatBindNames,
         true,
         true,
         {},
         State::Bound,
         QStringLiteral("Meta+Shift+P"),
         true},
        {"a portal that answers without the list",
         Flavour::BindsWhatBindNames,
         false,
         true,
         {},
         State::Bound,
         QStringLiteral("Meta+Shift+P"),
         true},
        {"an empty list in a successful answer",
         Flavour::BindsWhatBindNames,
         true,
         false,
         {},
         State::NotBound,
         QString(),
         true},
        {"no list at all and nothing bound",
         Flavour::BindsWhatBindNames,
         false,
         false,
         {},
         State::NotBound,
         QString(),
         true},
        {"the key held by another program",
         Flavour::BindsWhatBindNames,
         true,
         true,
         {QStringLiteral("LOGO+SHIFT+p")},
         State::NotBound,
         QString(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeShortcutPortal fake;
        fake.flavour = c.flavour;
        fake.bindAnswersList = c.bindAnswersList;
        fake.bindsAnything = c.bindsAnything;
        fake.heldElsewhere = c.heldElsewhere;
        ASSERT_TRUE(fake.start());
        pressed = 0;
        auto shortcut = makeShortcut();
        shortcut->registerHotkey();
        ASSERT_TRUE(test::waitFor([&] { return settled(*shortcut); }, waitMs));
        EXPECT_EQ(shortcut->state(), c.state);
        EXPECT_EQ(shortcut->triggerDescription(), c.trigger);
        // A success code is not enough: a shortcut that ended up without a key is reported as
        // unavailable.
        EXPECT_EQ(shortcut->isAvailable(), c.state == State::Bound);
        // The shortcut always travels in CreateSession's options too.
        ASSERT_EQ(fake.sessionOptions.size(), 1);
        EXPECT_EQ(fake.sessionOptions[0].id, PortalShortcut::shortcutId);
        EXPECT_EQ(fake.sessionOptions[0].preferredTrigger, QStringLiteral("LOGO+SHIFT+p"));
        // The Plasma 5.27 rows must not see BindShortcuts at all, because there the session's
        // options alone bind the key. The other portals need the call.
        EXPECT_EQ(fake.calls.contains(QStringLiteral("BindShortcuts")), c.bindSent);
        EXPECT_EQ(fake.settingsOpened, 0) << "nothing opens the desktop's settings at a start";
        // Holds for the unbound rows too, where changing the key is what the user needs most.
        EXPECT_TRUE(shortcut->canConfigure());
        shortcut.reset();
        fake.stop();
    }
}

TEST_F(PortalShortcutTest, TheDesktopsShortcutSettingsOpenOnlyWhenAskedAndTheirChangeIsFollowed) {
    portal.flavour = test::FakeShortcutPortal::Flavour::Plasma527;
    // The wanted key is taken, so the shortcut starts without one; that is the situation in which
    // opening the settings unasked would be tempting.
    portal.heldElsewhere = {QStringLiteral("LOGO+SHIFT+p")};
    ASSERT_TRUE(portal.start());
    auto shortcut = makeShortcut();
    int changes = 0;
    shortcut->onStateChanged = [&] { ++changes; };
    // Every start of Vettra registers again.
    for (int start = 0; start < 2; ++start) {
        // On the first pass nothing has been registered yet, so unregistering then has to be
        // harmless.
        shortcut->unregisterHotkey();
        shortcut->registerHotkey();
        ASSERT_TRUE(test::waitFor([&] { return settled(*shortcut); }, waitMs));
        ASSERT_EQ(shortcut->state(), State::NotBound);
    }
    settle();
    EXPECT_EQ(portal.settingsOpened, 0);

    // The user asks to change the key: the desktop's window opens, once.
    shortcut->configure();
    ASSERT_TRUE(test::waitFor([&] { return portal.settingsOpened == 1; }, waitMs));
    // The wait ends with the first window; settling afterwards gives a second one the time to show
    // up.
    settle();
    EXPECT_EQ(portal.settingsOpened, 1);
    EXPECT_EQ(shortcut->state(), State::NotBound);

    // There the user gives it a free key: the shortcut says so and works.
    const QString session = portal.sessions.last();
    // The portal reports the new key within the same session. The state and the description must
    // follow without another registration.
    portal.changeKey(session, PortalShortcut::shortcutId, QStringLiteral("Meta+Alt+V"));
    ASSERT_TRUE(test::waitFor([&] { return shortcut->state() == State::Bound; }, waitMs));
    EXPECT_EQ(shortcut->triggerDescription(), QStringLiteral("Meta+Alt+V"));
    portal.activate(session, PortalShortcut::shortcutId);
    ASSERT_TRUE(test::waitFor([&] { return pressed == 1; }, waitMs));
    // and clears it again.
    portal.changeKey(session, PortalShortcut::shortcutId, QString());
    ASSERT_TRUE(test::waitFor([&] { return shortcut->state() == State::NotBound; }, waitMs));
    portal.activate(session, PortalShortcut::shortcutId);
    settle();
    // The count stays at the one press made while a key was set. An activation for a shortcut
    // without a key is ignored, although session and id are right.
    EXPECT_EQ(pressed, 1);

    // A portal of version 2 has a call of its own for this.
    test::FakeShortcutPortal newer;
    newer.version = 2;
    // The old portal stops before the new one starts, so that only one of them answers on the bus.
    // The registration below then opens a session with the new one.
    portal.stop();
    ASSERT_TRUE(newer.start());
    shortcut->unregisterHotkey();
    shortcut->registerHotkey();
    ASSERT_TRUE(test::waitFor([&] { return shortcut->state() == State::Bound; }, waitMs));
    // Registering may already have sent BindShortcuts, so configure() is checked against this
    // count and not against zero.
    const qsizetype binds = newer.calls.count(QStringLiteral("BindShortcuts"));
    shortcut->configure();
    ASSERT_TRUE(test::waitFor([&] { return newer.configureCalls == 1; }, waitMs));
    EXPECT_EQ(newer.calls.count(QStringLiteral("BindShortcuts")), binds);
    // The shortcut was declared before newer and would outlive it at the end of the test, so it is
    // ended here while its portal still exists.
    shortcut.reset();
}

// Plasma 5.27 keeps each session's key under the session's name and gives it back to a later
// session of that name: the key that works is the one it reports, and a letter finds its own.
TEST_F(PortalShortcutTest, EachLetterFindsItsOwnKeyAgainAndTheKeyShownIsTheDesktops) {
    portal.flavour = test::FakeShortcutPortal::Flavour::Plasma527;
    ASSERT_TRUE(portal.start());
    // Acts as one start of the program with the given letter. It uses EXPECT throughout because
    // ASSERT returns without a value and cannot be used in a function that returns one. The new
    // shortcut is bound before the assignment at the call destroys the old one, so the two overlap
    // for a moment.
    const auto startWith = [&](const char* letter) {
        EXPECT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), QString::fromLatin1(letter)));
        auto shortcut = makeShortcut();
        shortcut->registerHotkey();
        EXPECT_TRUE(test::waitFor([&] { return settled(*shortcut); }, waitMs));
        EXPECT_EQ(shortcut->state(), State::Bound);
        return shortcut;
    };
    auto shortcut = startWith("P");
    EXPECT_EQ(shortcut->triggerDescription(), QStringLiteral("Meta+Shift+P"));
    EXPECT_TRUE(shortcut->triggerIsPreferred());
    shortcut = startWith("K");
    EXPECT_EQ(shortcut->triggerDescription(), QStringLiteral("Meta+Shift+K"));
    EXPECT_TRUE(shortcut->triggerIsPreferred());

    // In the desktop's settings the user gives P's shortcut a key of their own.
    shortcut = startWith("P");
    // The last session is the one just started for P, so only P's key is changed. K must still
    // find its own at the end of the test.
    portal.changeKey(portal.sessions.last(), PortalShortcut::shortcutId,
                     QStringLiteral("Meta+Alt+V"));
    ASSERT_TRUE(test::waitFor(
        [&] { return shortcut->triggerDescription() == QStringLiteral("Meta+Alt+V"); }, waitMs));
    // The shortcut is bound and works, but no longer with the letter's own combination, so whoever
    // displays it has to use the reported key and not build one from the setting.
    EXPECT_FALSE(shortcut->triggerIsPreferred());
    // The next start finds that key, not Super + Shift + P.
    shortcut = startWith("P");
    EXPECT_EQ(shortcut->triggerDescription(), QStringLiteral("Meta+Alt+V"));
    EXPECT_FALSE(shortcut->triggerIsPreferred());
    // The same combination written another way is still the letter's.
    portal.changeKey(portal.sessions.last(), PortalShortcut::shortcutId,
                     QStringLiteral("Shift+Super+P"));
    // Compares the combination and not the text: the modifiers may come in another order, and
    // Super counts as Meta.
    ASSERT_TRUE(test::waitFor([&] { return shortcut->triggerIsPreferred(); }, waitMs));
    shortcut = startWith("K");
    EXPECT_EQ(shortcut->triggerDescription(), QStringLiteral("Meta+Shift+K"));
    EXPECT_EQ(portal.settingsOpened, 0);
    shortcut.reset();
}

} // namespace
