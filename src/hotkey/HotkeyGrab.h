#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QKeyEvent;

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

// One system-wide key combination, Super + Shift + the key of a letter, held for as long as the
// object lives. A letter names the key that carries it on a US keyboard, so the same physical key
// is used whatever layout is active. The window system is behind create() and isLetterKey(), one
// source file per window system (chosen in CMake); this header knows nothing of it.
class HotkeyGrab {
public:
    HotkeyGrab(const HotkeyGrab&) = delete;
    HotkeyGrab& operator=(const HotkeyGrab&) = delete;
    virtual ~HotkeyGrab() = default;

    HotkeyIdentifier identifier() const { return id; }
    char letter() const { return grabbedLetter; }

    // Grabs Super + Shift + the letter's key (whatever the lock keys) and runs onPressed on the
    // main thread at every press. Null when the session offers no way to grab keys, when the
    // letter is not one of 'A' to 'Z', or when the system refused the combination (another
    // program holds it); nothing is left grabbed then.
    static std::unique_ptr<HotkeyGrab> create(HotkeyIdentifier id, char letter,
                                              std::function<void()> onPressed);

    // Whether the key event comes from the letter's key, whatever the modifiers. Where the window
    // system tells which key was struck, that key is compared; elsewhere the letter that the
    // active layout gives it.
    static bool isLetterKey(const QKeyEvent& event, char letter);

protected:
    HotkeyGrab(HotkeyIdentifier identifier, char letter)
        : id(identifier)
        , grabbedLetter(letter) {}

private:
    HotkeyIdentifier id;
    char grabbedLetter;
};

} // namespace vettra
