/*
 * Ties the stored shortcut settings to a desktop key grab and runs one callback on a press. The
 * grab's handler is a static function, so presses reach the manager through currentManager, which
 * the latest registration sets.
 */
#include "hotkey/HotkeyManager.h"

#include "hotkey/HotkeyGrab.h"

#include <QKeyEvent>

namespace vettra {

namespace {
// Touched on the main thread only.
HotkeyManager* currentManager = nullptr;
} // namespace

HotkeyManager::HotkeyManager(std::function<void()> action, Defaults& store)
    : callback(std::move(action))
    , defaults(store) {}

HotkeyManager::~HotkeyManager() {
    unregisterHotkey();
    if (currentManager == this)
        currentManager = nullptr;
}

void HotkeyManager::registerHotkey() {
    if (!defaults.value(Settings::hotkeyEnabled))
        return;
    // The old grab must go before the new one is made: destroyed afterwards, it would ungrab the
    // same combination again.
    unregisterHotkey();
    currentManager = this;
    letter = letterForSetting(defaults.value(Settings::hotkeyKey));
    // letter stays set even if the grab is refused, so matchesKeyEvent() still works while
    // isRegistered() is false.
    grab = HotkeyGrab::create(hotkeyIdentifier, *letter, &HotkeyManager::hotKeyHandler);
}

void HotkeyManager::unregisterHotkey() {
    grab.reset();
    letter.reset();
}

HotkeyManager* HotkeyManager::current() {
    return currentManager;
}

bool HotkeyManager::isRegistered() const {
    return grab != nullptr;
}

bool HotkeyManager::matchesKeyEvent(const QKeyEvent& event) const {
    if (!letter || event.type() != QEvent::KeyPress || event.isAutoRepeat())
        return false;
    constexpr Qt::KeyboardModifiers considered =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    return HotkeyGrab::isLetterKey(event, *letter) &&
           (event.modifiers() & considered) == (Qt::ShiftModifier | Qt::MetaModifier);
}

void HotkeyManager::hotKeyHandler() {
    if (HotkeyManager* manager = currentManager) {
        if (manager->callback)
            manager->callback();
    }
}

} // namespace vettra
