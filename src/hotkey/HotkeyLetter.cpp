/*
 * Reduces the stored letter setting to one usable character, with the default for anything else.
 */
#include "hotkey/HotkeyLetter.h"

namespace vettra {

char letterForSetting(const std::optional<QString>& letter) {
    if (letter && letter->size() == 1) {
        const QChar c = letter->at(0);
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            return char(c.unicode());
    }
    return defaultHotkeyLetter;
}

} // namespace vettra
