#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

#include <xcb/xcb.h>

namespace vettra::test {

// Counts the presses of one key that reach this process, on any window, before anything else
// sees them, the global shortcut's grab included (the filter installed last runs first); it takes
// none. For tests under an X server.
class X11PressCounter : public QAbstractNativeEventFilter {
public:
    explicit X11PressCounter(xcb_keycode_t key)
        : keyCode(key) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11PressCounter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t*>(event)->detail == keyCode)
            ++seen;
        return false;
    }
    int seen = 0;

private:
    xcb_keycode_t keyCode;
};

} // namespace vettra::test
