#pragma once

#include "stores/Settings.h"

#include <QString>

#include <optional>

namespace vettra {

// The shortcut is Super + Shift + a letter from A to Z, named by the key that carries it on a US
// keyboard; which key code that is, is the window system's business (HotkeyGrab).

// The letter used when the stored one is absent or unusable.
inline constexpr char defaultHotkeyLetter = Settings::hotkeyKey.fallback.front().toLatin1();

// The letter the stored "hotkeyKey" stands for: itself when it is exactly one of "A" to "Z"
// (case-sensitive), P otherwise.
char letterForSetting(const std::optional<QString>& letter);

} // namespace vettra
