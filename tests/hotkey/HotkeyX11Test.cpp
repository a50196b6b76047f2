// The shortcut under a real X server: key presses are injected through XTest on a second
// connection with raw key codes, so the server's layout cannot interfere.
//
// Waiting for something not to happen is done with a marker: after the keys under test, the
// sender presses F12, which the test grabs on Qt's own connection. Events reach Qt in the order
// the server handled them, so once the marker has arrived, any callback the earlier keys caused
// has run.
#include "hotkey/HotkeyManager.h"
#include "hotkey/LetterKeyCodesX11.h"

#include "TestEnvironment.h"
#include "X11PressCounter.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTest>
#include <QUuid>
#include <QWidget>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

using namespace vettra;

namespace {

// The upper limit, in milliseconds, for a wait on the server or on a window. It is generous
// because reaching it fails the test.
constexpr int waitMs = 30000;

// Gives null when Qt does not run on X11. SetUp asserts that it is not null before a MarkerFilter
// is built, and the filter uses the connection without a check of its own.
xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Takes the root of the first screen. The setup data belongs to the connection and must not be
// freed here.
xcb_window_t rootOf(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// Counts presses of the marker key, grabbed with any modifiers on Qt's connection.
class MarkerFilter : public QAbstractNativeEventFilter {
public:
    // Any-modifier matters because the marker is also pressed while CapsLock or NumLock is lit,
    // and a grab for one exact modifier state would miss it then. The flush sends the buffered
    // grab at once, as the test's next step may be a key press on the other connection.
    explicit MarkerFilter(xcb_keycode_t key)
        : keyCode(key) {
        xcb_connection_t* c = qtConnection();
        xcb_grab_key(c, 1, rootOf(c), XCB_MOD_MASK_ANY, keyCode, XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC);
        xcb_flush(c);
        qApp->installNativeEventFilter(this);
    }
    // Uses Qt's connection, so the filter has to be destroyed while the application still exists.
    // The ungrab names the same key and modifiers as the grab.
    ~MarkerFilter() override {
        qApp->removeNativeEventFilter(this);
        xcb_connection_t* c = qtConnection();
        xcb_ungrab_key(c, keyCode, rootOf(c), XCB_MOD_MASK_ANY);
        xcb_flush(c);
    }
    // Counts presses of the marker key only and lets everything else through, since the shortcut's
    // own events pass here too. Returning true for the marker keeps Qt from handling it further.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit of response_type marks events that a client sent with SendEvent, so it is
        // masked off before comparing. For key events, detail is the key code.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS ||
            reinterpret_cast<xcb_key_press_event_t*>(event)->detail != keyCode)
            return false;
        ++seen;
        return true;
    }
    // Only ever grows. settle() compares it with the value it read beforehand, so earlier markers
    // do not count as the new one.
    int seen = 0;

private:
    xcb_keycode_t keyCode;
};

class HotkeyX11 : public ::testing::Test {
protected:
    // The order matters: the key lookups need symbols, which needs sender, and lockState() needs
    // numLockMask. A failed ASSERT leaves this method at once, but googletest still calls
    // TearDown, which therefore checks for null pointers.
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_NE(qtConnection(), nullptr);
        sender = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a connection object even on failure, so the error has to be asked
        // for separately.
        ASSERT_EQ(xcb_connection_has_error(sender), 0);
        root = rootOf(sender);
        symbols = xcb_key_symbols_alloc(sender);
        superKey = keyCodeOf(XK_Super_L);
        shiftKey = keyCodeOf(XK_Shift_L);
        controlKey = keyCodeOf(XK_Control_L);
        numLockKey = keyCodeOf(XK_Num_Lock);
        capsLockKey = keyCodeOf(XK_Caps_Lock);
        ASSERT_NE(superKey, 0);
        ASSERT_NE(numLockKey, 0);
        ASSERT_NE(capsLockKey, 0);
        ASSERT_EQ(modifierMaskOf(superKey), XCB_MOD_MASK_4) << "the combination is Super = Mod4";
        // CapsLock has a modifier bit of its own in the protocol, but NumLock sits on whichever
        // Mod bit the server's mapping gives it. The bit is therefore read from the server, not
        // assumed.
        numLockMask = modifierMaskOf(numLockKey);
        ASSERT_NE(numLockMask, 0) << "NumLock is not a modifier on this server";
        marker = std::make_unique<MarkerFilter>(keyCodeOf(XK_F12));
        defaults = std::make_unique<Defaults>(test::configHome() + QLatin1Char('/') +
                                              QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                              QStringLiteral(".json"));
    }

    void TearDown() override {
        // Lock states live in the server and would outlast this connection, so a lit CapsLock
        // would change the modifiers seen by the next test. This comes first because tapping a
        // lock key waits for the marker and needs the sender.
        setLocks(0);
        marker.reset();
        // The symbol table was allocated for the sender's connection, so it is freed before that
        // connection is closed.
        if (symbols)
            xcb_key_symbols_free(symbols);
        if (sender)
            xcb_disconnect(sender);
    }

    // Gives the first key code that carries the keysym, or 0 if there is none. The library returns
    // an allocated list ended by XCB_NO_SYMBOL, or null, and the caller has to free it. Zero is
    // free to mean "none" because X key codes start at 8.
    xcb_keycode_t keyCodeOf(xcb_keysym_t keysym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first == XCB_NO_SYMBOL ? 0 : first;
    }

    // Gives the modifier bits a key is mapped to, or 0 if it is no modifier or the query fails.
    // Unused slots in the mapping hold 0, so a key of 0 would match those; SetUp asserts that its
    // keys were found before it calls this.
    std::uint16_t modifierMaskOf(xcb_keycode_t key) {
        std::uint16_t mask = 0;
        auto* reply =
            xcb_get_modifier_mapping_reply(sender, xcb_get_modifier_mapping(sender), nullptr);
        if (!reply)
            return 0;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < reply->keycodes_per_modifier; ++i) {
                // The reply is one flat array with eight rows of keycodes_per_modifier entries.
                // With 4 entries per modifier, row 6 covers indexes 24 to 27, and a hit there sets
                // bit 6, 0x40, which is XCB_MOD_MASK_4.
                if (codes[modifier * reply->keycodes_per_modifier + i] == key)
                    mask |= std::uint16_t(1u << modifier);
            }
        }
        std::free(reply);
        return mask;
    }

    // Only queues the request. It reaches the server with the next flush or with a call that waits
    // for a reply, so a caller that does not go through settle() has to flush itself.
    void fake(std::uint8_t type, xcb_keycode_t key) {
        xcb_test_fake_input(sender, type, key, XCB_CURRENT_TIME, root, 0, 0, 0);
    }

    // Holds the keys down in order, releases them in reverse, then waits for the marker.
    void chord(std::initializer_list<xcb_keycode_t> keys) {
        // Modifiers have to be listed before the letter, because the server decides on a grab from
        // the modifiers already down when the letter is pressed. {superKey, shiftKey, keyP} is
        // released as P, Shift, Super.
        for (xcb_keycode_t key : keys)
            fake(XCB_KEY_PRESS, key);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            fake(XCB_KEY_RELEASE, *it);
        settle();
    }

    void settle() {
        // The count is read before the marker is pressed; read afterwards, it could already
        // include the marker and the wait would never end. The flush also sends the keys that
        // chord() queued before it.
        const int before = marker->seen;
        const xcb_keycode_t markerKey = keyCodeOf(XK_F12);
        fake(XCB_KEY_PRESS, markerKey);
        fake(XCB_KEY_RELEASE, markerKey);
        xcb_flush(sender);
        ASSERT_TRUE(test::waitFor([&] { return marker->seen > before; }, waitMs))
            << "the marker key never arrived";
    }

    std::uint16_t lockState() {
        // The pointer query also reports the modifier state, together with mouse buttons and held
        // keys. Only the two lock bits are kept, so that the result can be compared with what
        // setLocks() was asked for.
        auto* reply = xcb_query_pointer_reply(sender, xcb_query_pointer(sender, root), nullptr);
        const std::uint16_t mask = reply ? reply->mask : 0;
        std::free(reply);
        return mask & (XCB_MOD_MASK_LOCK | numLockMask);
    }

    // Lights exactly the given lock modifiers by tapping their keys.
    void setLocks(std::uint16_t wanted) {
        // SetUp may have stopped before connecting, and TearDown still comes through here.
        if (!sender)
            return;
        // A lock key toggles, so it is tapped only where the present and the wanted state differ.
        // Going from CapsLock alone to NumLock alone, the exclusive-or has both bits set and both
        // keys are tapped; asking for the state that is already there taps nothing.
        const std::uint16_t now = lockState();
        if ((now ^ wanted) & XCB_MOD_MASK_LOCK)
            chord({capsLockKey});
        if ((now ^ wanted) & numLockMask)
            chord({numLockKey});
        EXPECT_EQ(lockState(), wanted);
    }

    // Whether another client could take Super + Shift + key with these extra modifiers, i.e.
    // whether nobody else holds it; a granted grab is released again at once.
    bool othersCanGrab(xcb_keycode_t key, std::uint16_t extra) {
        const std::uint16_t modifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4 | extra;
        // The server refuses a grab when a different client holds the same key with the same
        // modifiers, but lets a client repeat its own. The question therefore has to be asked from
        // the sender's connection and not Qt's. The checked request waits for the server's
        // verdict.
        xcb_generic_error_t* error = xcb_request_check(
            sender, xcb_grab_key_checked(sender, 1, root, modifiers, key, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC));
        if (error) {
            std::free(error);
            return false;
        }
        xcb_ungrab_key(sender, key, root, modifiers);
        xcb_flush(sender);
        return true;
    }

    // A key grab matches one exact modifier state, and a lit lock is part of that state. To work
    // whatever the locks, the shortcut has to be held in all four of these variants.
    std::vector<std::uint16_t> allLockVariants() const {
        return {0, XCB_MOD_MASK_LOCK, numLockMask, std::uint16_t(XCB_MOD_MASK_LOCK | numLockMask)};
    }

    xcb_connection_t* sender = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    xcb_keycode_t superKey = 0, shiftKey = 0, controlKey = 0, numLockKey = 0, capsLockKey = 0;
    std::uint16_t numLockMask = 0;
    std::unique_ptr<MarkerFilter> marker;
    std::unique_ptr<Defaults> defaults;
    // googletest builds a new fixture for each test, so this starts at 0 every time; within a test
    // it adds up.
    int presses = 0;

    static constexpr xcb_keycode_t keyP = 33, keyK = 45;
};

TEST_F(HotkeyX11, LetterTableIsTheUsLayout) {
    // The keysyms of small Latin letters equal their ASCII codes, so 'P' (80) becomes 112, which
    // is 'p'. Each table entry is compared with the key the server finds for that letter, which
    // needs a server running the US layout.
    for (const LetterKeyCode& entry : letterKeyCodes)
        EXPECT_EQ(keyCodeOf(xcb_keysym_t(entry.letter - 'A' + 'a')), entry.keyCode) << entry.letter;
}

TEST_F(HotkeyX11, SuperShiftLetterRunsTheCallbackOnceWhateverTheLocks) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(manager.isRegistered());

    for (std::uint16_t locks : allLockVariants()) {
        SCOPED_TRACE(locks);
        setLocks(locks);
        // The count carries over between the four rounds, so each one checks for exactly one more.
        // A grab that ran the callback twice would fail as surely as one that never fired.
        const int before = presses;
        chord({superKey, shiftKey, keyP});
        EXPECT_EQ(presses, before + 1);
    }
}

TEST_F(HotkeyX11, OtherCombinationsDoNothing) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(manager.isRegistered());

    // The Control row fires nothing because the grabs name exact modifiers; the K row shows that
    // the letter counts as well. The count is never reset, so once a row has fired, the rows after
    // it fail too.
    const struct {
        const char* name;
        std::initializer_list<xcb_keycode_t> keys;
    } cases[] = {
        {"Super+P", {superKey, keyP}},
        {"Shift+P", {shiftKey, keyP}},
        {"P", {keyP}},
        {"Control+Super+Shift+P", {controlKey, superKey, shiftKey, keyP}},
        {"Super+Shift+K", {superKey, shiftKey, keyK}},
    };
    for (const auto& c : cases) {
        chord(c.keys);
        EXPECT_EQ(presses, 0) << c.name;
    }
}

TEST_F(HotkeyX11, UnregisterStopsTheShortcutAndFreesTheCombination) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(manager.isRegistered());
    // Checked first so that the same question after unregistering means something: all four
    // variants are taken now and must all be free then.
    for (std::uint16_t locks : allLockVariants())
        EXPECT_FALSE(othersCanGrab(keyP, locks)) << "held with locks " << locks;

    manager.unregisterHotkey();
    EXPECT_FALSE(manager.isRegistered());
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 0);
    for (std::uint16_t locks : allLockVariants())
        EXPECT_TRUE(othersCanGrab(keyP, locks)) << "still held with locks " << locks;
}

TEST_F(HotkeyX11, TwoRegistrationsLeaveOneGrab) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    // Registering again must replace the first registration, not add to it. A single unregister
    // below then has to free all four variants; a grab left over from the first call would show up
    // there.
    manager.registerHotkey();
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 1);

    manager.unregisterHotkey();
    for (std::uint16_t locks : allLockVariants())
        EXPECT_TRUE(othersCanGrab(keyP, locks)) << "still held with locks " << locks;
}

TEST_F(HotkeyX11, ReloadWithAnotherLetterMovesTheShortcut) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), QStringLiteral("K")));
    manager.unregisterHotkey();
    manager.registerHotkey();

    // The old letter has to be dead as well as the new one alive; testing K alone would pass with
    // both still grabbed.
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 0);
    chord({superKey, shiftKey, keyK});
    EXPECT_EQ(presses, 1);
}

TEST_F(HotkeyX11, SwitchedOffAtLaunchGrabsNothing) {
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), false));
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    EXPECT_FALSE(manager.isRegistered());
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 0);
    EXPECT_TRUE(othersCanGrab(keyP, 0));
}

TEST_F(HotkeyX11, RefusedCombinationLeavesNothingHalfGrabbed) {
    // Another program holds the plain combination (no lock keys).
    xcb_generic_error_t* error = xcb_request_check(
        sender, xcb_grab_key_checked(sender, 1, root, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4, keyP,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    // The scene depends on this grab being granted. If somebody else already held the combination,
    // the refusal below would prove nothing about the manager.
    ASSERT_EQ(error, nullptr);

    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    EXPECT_FALSE(manager.isRegistered());
    // A manager becomes the current one even when its grab is refused, so current() says nothing
    // about whether the key works; isRegistered() does.
    EXPECT_EQ(HotkeyManager::current(), &manager);
    for (std::uint16_t locks : allLockVariants()) {
        // The plain variant is left out because the sender itself holds it. The server would let
        // it grab again, and othersCanGrab() would then release the very grab this test relies on.
        if (locks != 0) {
            EXPECT_TRUE(othersCanGrab(keyP, locks)) << "left holding locks " << locks;
        }
    }

    xcb_ungrab_key(sender, keyP, root, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4);
    xcb_flush(sender);
    // The refusal is not final: once the other holder has let go, the same manager gets the
    // combination on its next attempt.
    manager.unregisterHotkey();
    manager.registerHotkey();
    EXPECT_TRUE(manager.isRegistered());
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 1);
}

TEST_F(HotkeyX11, PressReachesTheCurrentManagerOnly) {
    int otherPresses = 0;
    HotkeyManager first([this] { ++presses; }, *defaults);
    first.registerHotkey();
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), QStringLiteral("K")));
    // Held by pointer so that it can be destroyed in the middle of the test while first lives on.
    // Its letter is K, so the P pressed below can only come in through first's grab.
    auto second = std::make_unique<HotkeyManager>([&otherPresses] { ++otherPresses; }, *defaults);
    second->registerHotkey();
    ASSERT_EQ(HotkeyManager::current(), second.get());

    // First's grab fires, but the press goes to the manager that registered last.
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(otherPresses, 1);

    // Once that manager is gone, a press does nothing at all.
    second.reset();
    EXPECT_EQ(HotkeyManager::current(), nullptr);
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(presses, 0);
    // First still holds its grab, so the silence above is not a lost key. The current manager is
    // not handed back to an earlier one when the latest goes.
    EXPECT_TRUE(first.isRegistered());
}

TEST_F(HotkeyX11, HeldCombinationIsOnePress) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(manager.isRegistered());

    // Held until the server's auto-repeat has sent the letter many times; twice, so that the
    // second hold is seen as a press of its own.
    for (int expected : {1, 2}) {
        // Counts presses of the letter as they arrive. Ten of them prove that the server repeated
        // the key, without which a single callback would show nothing. chord() cannot be used here
        // because it releases the keys straight away.
        test::X11PressCounter counter(keyP);
        fake(XCB_KEY_PRESS, superKey);
        fake(XCB_KEY_PRESS, shiftKey);
        fake(XCB_KEY_PRESS, keyP);
        xcb_flush(sender);
        EXPECT_TRUE(test::waitFor([&] { return counter.seen >= 10; }, waitMs))
            << "the server did not repeat the held key";
        fake(XCB_KEY_RELEASE, keyP);
        fake(XCB_KEY_RELEASE, shiftKey);
        fake(XCB_KEY_RELEASE, superKey);
        // Sends the releases and waits until everything before them has been handled, so a late
        // repeat is included in the count. The expected totals are 1 and then 2, as presses is not
        // reset.
        settle();
        EXPECT_EQ(presses, expected);
    }
}

// While a popup holds the keyboard the grab does not fire; the popup recognises the
// combination in its own key events.
class PopupProbe : public QWidget {
public:
    explicit PopupProbe(const HotkeyManager& m)
        : QWidget(nullptr, Qt::Popup)
        , manager(m) {
        resize(100, 100);
    }
    // Only a reference, so the manager must outlive the popup; the test declares the manager
    // first.
    const HotkeyManager& manager;
    int matched = 0, keyPresses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Every press counts here, modifiers included, which lets a lone Shift show that the
        // keyboard has arrived.
        ++keyPresses;
        if (manager.matchesKeyEvent(*event))
            ++matched;
    }
};

TEST_F(HotkeyX11, OpenPopupRecognisesTheCombination) {
    HotkeyManager manager([this] { ++presses; }, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(manager.isRegistered());

    PopupProbe popup(manager);
    popup.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup, waitMs));
    // The keyboard is the popup's once a plain key reaches it.
    ASSERT_TRUE(test::waitFor(
        [&] {
            // An exposed window need not have the keyboard yet, so Shift is tapped again on each
            // try until one press gets through. Shift alone cannot set off the shortcut.
            const int before = popup.keyPresses;
            chord({shiftKey});
            return popup.keyPresses > before;
        },
        waitMs));

    popup.matched = 0;
    chord({superKey, keyP});
    EXPECT_EQ(popup.matched, 0);
    chord({superKey, shiftKey, keyP});
    EXPECT_EQ(popup.matched, 1);
    // The grab stayed silent for the press the popup recognised, so one press is not acted on
    // twice.
    EXPECT_EQ(presses, 0);
    popup.close();
}

} // namespace
