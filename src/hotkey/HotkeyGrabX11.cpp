// The key grab on X11: a passive grab on the root window through Qt's own connection, so the
// presses arrive on the main thread through Qt's event loop and its native event filters.
#include "hotkey/HotkeyGrab.h"

#include "hotkey/LetterKeyCodesX11.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vettra {

namespace {

// Super is Mod4 on every current X keymap; the combination is Super + Shift.
constexpr std::uint16_t comboModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
constexpr std::uint16_t keyboardModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK |
                                            XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                            XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// The modifier bit NumLock sets; keymaps differ, so it is read from the server (0 if unmapped).
std::uint16_t numLockMask(xcb_connection_t* connection) {
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    if (!symbols)
        return 0;
    xcb_keycode_t* numLockCodes = xcb_key_symbols_get_keycode(symbols, XK_Num_Lock);
    xcb_key_symbols_free(symbols);
    if (!numLockCodes)
        return 0;

    std::uint16_t mask = 0;
    xcb_get_modifier_mapping_reply_t* mapping =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (mapping) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                for (const xcb_keycode_t* n = numLockCodes; code != 0 && *n != XCB_NO_SYMBOL; ++n) {
                    if (*n == code)
                        mask |= std::uint16_t(1u << modifier);
                }
            }
        }
        std::free(mapping);
    }
    std::free(numLockCodes);
    return mask;
}

class X11HotkeyGrab final : public HotkeyGrab, public QAbstractNativeEventFilter {
public:
    X11HotkeyGrab(HotkeyIdentifier identifier, char letter, std::uint8_t key, xcb_connection_t* c,
                  std::function<void()> pressed)
        : HotkeyGrab(identifier, letter)
        , code(key)
        , connection(c)
        , onPressed(std::move(pressed)) {
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem;
             xcb_screen_next(&it))
            roots.push_back(it.data->root);
        lockMask = XCB_MOD_MASK_LOCK | numLockMask(connection);
        // Every combination of the lock keys, so a lit NumLock or CapsLock does not defeat it.
        for (std::uint16_t locks : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK),
                                    std::uint16_t(lockMask & ~XCB_MOD_MASK_LOCK), lockMask}) {
            const std::uint16_t modifiers = comboModifiers | locks;
            if (std::find(variants.begin(), variants.end(), modifiers) == variants.end())
                variants.push_back(modifiers);
        }
    }

    ~X11HotkeyGrab() override {
        if (filterInstalled && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        if (isGrabbed)
            ungrabAll();
    }

    // False when any variant was refused (BadAccess: another client holds it). The variants that
    // were granted stay until the object is destroyed, which create() does at once.
    bool grabAll() {
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_window_t root : roots) {
            for (std::uint16_t modifiers : variants)
                cookies.push_back(xcb_grab_key_checked(connection, 1, root, modifiers, keyCode(),
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool granted = !cookies.empty();
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                granted = false;
                std::free(error);
            }
        }
        isGrabbed = true;
        return granted;
    }

    void installFilter() {
        QCoreApplication::instance()->installNativeEventFilter(this);
        filterInstalled = true;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (key->detail != keyCode())
            return false;
        // Every window of this connection is looked at, not only the root: while the panel is
        // open it holds the keyboard, and the repeats of a press that opened it arrive there.
        const bool onRoot = std::find(roots.begin(), roots.end(), key->event) != roots.end();
        if (type == XCB_KEY_RELEASE) {
            lastRelease = key->time;
            releaseSeen = true;
            return onRoot && (comboHeld || isCombination(key->state));
        }
        // A held key repeats as a release and a press with the same time stamp; a held
        // combination is one press, so its repeats go nowhere (no toggle, nothing typed).
        const bool repeat = releaseSeen && key->time == lastRelease;
        releaseSeen = false;
        if (repeat)
            return comboHeld;
        comboHeld = isCombination(key->state);
        // A fresh press inside the open panel is the panel's to handle (it closes on it).
        if (!comboHeld || !onRoot)
            return false;
        // The action may destroy this grab (by unregistering), so it runs from a copy and
        // nothing of this object is touched afterwards.
        const std::function<void()> run = onPressed;
        if (run)
            run();
        return true;
    }

private:
    std::uint8_t keyCode() const { return code; }

    bool isCombination(std::uint16_t state) const {
        return (state & keyboardModifiers & ~lockMask) == comboModifiers;
    }

    void ungrabAll() {
        // Ungrabbing only ever releases this client's own grabs, so a variant that was refused
        // is left to the program that holds it.
        for (xcb_window_t root : roots) {
            for (std::uint16_t modifiers : variants)
                xcb_ungrab_key(connection, keyCode(), root, modifiers);
        }
        xcb_flush(connection);
        isGrabbed = false;
    }

    std::uint8_t code;
    xcb_connection_t* connection;
    std::function<void()> onPressed;
    std::vector<xcb_window_t> roots;
    std::vector<std::uint16_t> variants;
    std::uint16_t lockMask = XCB_MOD_MASK_LOCK;
    bool isGrabbed = false;
    bool filterInstalled = false;
    // The last release of the key, to tell the server's auto-repeat from a new press.
    xcb_timestamp_t lastRelease = 0;
    bool releaseSeen = false;
    // Whether the key is held as the combination (its repeats are then part of that press).
    bool comboHeld = false;
};

} // namespace

std::unique_ptr<HotkeyGrab> HotkeyGrab::create(HotkeyIdentifier id, char letter,
                                               std::function<void()> onPressed) {
    const std::optional<std::uint8_t> keyCode = x11KeyCodeOf(letter);
    if (!keyCode)
        return nullptr;
    // Only a Qt GUI application on the xcb platform has an X connection; anything else (the
    // offscreen platform, Wayland without Xwayland, a core application) grabs nothing.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || xcb_connection_has_error(x11->connection()))
        return nullptr;

    auto grab = std::make_unique<X11HotkeyGrab>(id, letter, *keyCode, x11->connection(),
                                                std::move(onPressed));
    if (!grab->grabAll())
        return nullptr;
    grab->installFilter();
    return grab;
}

// Qt gives a key event the X11 key code of its key as its native scan code.
bool HotkeyGrab::isLetterKey(const QKeyEvent& event, char letter) {
    const std::optional<std::uint8_t> keyCode = x11KeyCodeOf(letter);
    return keyCode && event.nativeScanCode() == *keyCode;
}

} // namespace vettra
