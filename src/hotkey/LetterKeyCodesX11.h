#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vettra {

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

// The X11 key code of the letter's key; none unless the letter is one of 'A' to 'Z'.
constexpr std::optional<std::uint8_t> x11KeyCodeOf(char letter) {
    for (const LetterKeyCode& entry : letterKeyCodes) {
        if (entry.letter == letter)
            return entry.keyCode;
    }
    return std::nullopt;
}

} // namespace vettra
