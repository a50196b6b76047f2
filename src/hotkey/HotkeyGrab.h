#pragma once

#include "hotkey/LetterKeyCodes.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace vettra {

// One system-wide key combination, Super + Shift + a key, held for as long as the object lives.
// The desktop's windowing system is behind create(); this header knows nothing of it.
class HotkeyGrab {
public:
    HotkeyGrab(const HotkeyGrab&) = delete;
    HotkeyGrab& operator=(const HotkeyGrab&) = delete;
    virtual ~HotkeyGrab() = default;

    HotkeyIdentifier identifier() const { return id; }
    std::uint8_t keyCode() const { return code; }

    // Grabs Super + Shift + keyCode (whatever the lock keys) and runs onPressed on the main thread
    // at every press. Null when the session offers no way to grab keys or when the system refused
    // the combination (another program holds it); nothing is left grabbed then.
    static std::unique_ptr<HotkeyGrab> create(HotkeyIdentifier id, std::uint8_t keyCode,
                                              std::function<void()> onPressed);

protected:
    HotkeyGrab(HotkeyIdentifier identifier, std::uint8_t key)
        : id(identifier)
        , code(key) {}

private:
    HotkeyIdentifier id;
    std::uint8_t code;
};

} // namespace vettra
