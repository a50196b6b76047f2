/*
 * Maps key codes to four stored actions and runs them from an event filter on a widget. The
 * shortcut check and the key press use the same lookup, so the keys claimed in the first step are
 * those handled in the second.
 */
#include "ui/NavigationKeys.h"

#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace vettra {

namespace {

// Null means the key is not one of the four; a pointer to an empty function means it is, but has
// no action. handle() needs the difference to swallow the latter.
const std::function<void()>* actionFor(const NavigationKeys& m, int key) {
    switch (key) {
    case Qt::Key_Up:
        return &m.onUp;
    case Qt::Key_Down:
        return &m.onDown;
    case Qt::Key_Return:
    case Qt::Key_Enter: // the keypad's Enter is the same key to the user
        return &m.onEnter;
    case Qt::Key_Escape:
        return &m.onEscape;
    default:
        return nullptr;
    }
}

} // namespace

bool NavigationKeys::handle(const QKeyEvent& event) const {
    const std::function<void()>* action = actionFor(*this, event.key());
    if (!action)
        return false;
    if (*action)
        (*action)();
    return true;
}

void NavigationKeys::apply(QWidget* widget) const {
    // The filter takes a copy of the actions, so this object need not outlive the call.
    if (widget)
        widget->installEventFilter(new NavigationKeysFilter(*this, widget));
}

NavigationKeysFilter::NavigationKeysFilter(NavigationKeys actions, QObject* parent)
    : QObject(parent)
    , keys(std::move(actions)) {}

bool NavigationKeysFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // Keep the four keys away from shortcuts (a popup's own Escape handling among them).
        auto* key = static_cast<QKeyEvent*>(event);
        if (actionFor(keys, key->key())) {
            // Accepting the override makes Qt deliver the key as a normal KeyPress, and the action
            // runs there. Running it here as well would trigger it twice.
            key->accept();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (keys.handle(*key)) {
            key->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vettra
