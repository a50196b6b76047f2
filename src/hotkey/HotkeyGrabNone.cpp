// Builds without a window system that lets a client grab keys: registering does nothing, and a
// key is known by the letter the layout gives it.
#include "hotkey/HotkeyGrab.h"

#include <QKeyEvent>

namespace vettra {

std::unique_ptr<HotkeyGrab> HotkeyGrab::create(HotkeyIdentifier, char, std::function<void()>) {
    return nullptr;
}

bool HotkeyGrab::isLetterKey(const QKeyEvent& event, char letter) {
    if (letter < 'A' || letter > 'Z')
        return false;
    return event.key() == Qt::Key_A + (letter - 'A');
}

} // namespace vettra
