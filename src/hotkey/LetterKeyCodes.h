#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace vettra {

// The identifier a registration carries: a four-character signature and a number.
struct HotkeyIdentifier {
    std::uint32_t signature;
    std::uint32_t id;
};

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) |
           (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr HotkeyIdentifier hotkeyIdentifier{fourCharCode("VTRA"), 1};

struct LetterKeyCode {
    char letter;
    std::uint8_t keyCode;
};

// Each letter's key position on a US keyboard as an X11 key code (the evdev code plus 8), so
// the same physical key is used whatever layout is active.
inline constexpr std::array<LetterKeyCode, 26> letterKeyCodes{{
    {'A', 38}, {'B', 56}, {'C', 54}, {'D', 40}, {'E', 26}, {'F', 41}, {'G', 42},
    {'H', 43}, {'I', 31}, {'J', 44}, {'K', 45}, {'L', 46}, {'M', 58}, {'N', 57},
    {'O', 32}, {'P', 33}, {'Q', 24}, {'R', 27}, {'S', 39}, {'T', 28}, {'U', 30},
    {'V', 55}, {'W', 25}, {'X', 53}, {'Y', 29}, {'Z', 52},
}};

// The letter used when the stored one is absent or unusable.
inline constexpr char defaultHotkeyLetter = 'P';

// The key code for the stored "hotkeyKey": the letter's key when it is exactly one of "A" to
// "Z" (case-sensitive), the key of P otherwise.
std::uint8_t keyCodeForSetting(const std::optional<QString>& letter);

// The stored "hotkeyEnabled": only a stored false turns the shortcut off.
bool isEnabledSetting(const std::optional<bool>& enabled);

} // namespace vettra
