/*
 * Maps stored shortcut settings to usable values: a letter to its key code through a table search,
 * an absent switch to on.
 */
#include "hotkey/LetterKeyCodes.h"

namespace vettra {

namespace {
std::optional<std::uint8_t> lookUp(const QString& letter) {
    if (letter.size() != 1)
        return std::nullopt;
    for (const LetterKeyCode& entry : letterKeyCodes) {
        if (letter.at(0) == QLatin1Char(entry.letter))
            return entry.keyCode;
    }
    return std::nullopt;
}
} // namespace

std::uint8_t keyCodeForSetting(const std::optional<QString>& letter) {
    if (letter) {
        if (const auto code = lookUp(*letter))
            return *code;
    }
    // The default letter is in the table, so this dereference always finds a value.
    return *lookUp(QString(QLatin1Char(defaultHotkeyLetter)));
}

bool isEnabledSetting(const std::optional<bool>& enabled) {
    return enabled.value_or(true);
}

} // namespace vettra
