#pragma once

#include "hotkey/HotkeyLetter.h"
#include "stores/Defaults.h"

#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;

namespace vettra {

class HotkeyGrab;

// The system-wide shortcut Super + Shift + a letter (the letter's key position on a US
// keyboard). The letter and an on/off switch are read from the settings it is given ("hotkeyKey",
// "hotkeyEnabled") at every registration; the callback runs on the main thread at every press.
class HotkeyManager {
public:
    HotkeyManager(std::function<void()> callback, Defaults& defaults);
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;
    ~HotkeyManager();

    // Replaces any earlier registration of this manager with one for the stored letter, unless
    // the shortcut is switched off, in which case nothing changes. A combination that another
    // program holds is not reported; the shortcut then does nothing until registered again.
    void registerHotkey();
    void unregisterHotkey();

    // The manager that registered last; null once it is destroyed.
    static HotkeyManager* current();

    // Whether the combination is held on the desktop (false where keys cannot be grabbed, or when
    // refused).
    bool isRegistered() const;

    // Whether the key press is this manager's combination. The panel grabs the keyboard while
    // it is open, so the desktop grab does not fire then; the panel asks this instead. Held keys
    // repeat, and a repeat is not a new press.
    bool matchesKeyEvent(const QKeyEvent& event) const;

private:
    // Runs the callback of the current manager, if there is one.
    static void hotKeyHandler();

    std::function<void()> callback;
    Defaults& defaults;
    std::optional<char> letter; // the combination applied by the last registration
    std::unique_ptr<HotkeyGrab> grab;
};

} // namespace vettra
