// Builds without X11: no key can be grabbed, so registering does nothing.
#include "hotkey/HotkeyGrab.h"

namespace vettra {

std::unique_ptr<HotkeyGrab> HotkeyGrab::create(HotkeyIdentifier, std::uint8_t,
                                               std::function<void()>) {
    return nullptr;
}

} // namespace vettra
