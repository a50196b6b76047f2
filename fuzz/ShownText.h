#pragma once

#include <QList>
#include <QString>

// Whether a text read from outside may be shown as it is: nothing in it can break the line it
// stands on or reorder the text around it (controls, bidirectional controls, line and paragraph
// separators), as the names of processes are shown.
inline bool isShownText(const QString& text) {
    for (const char32_t c : text.toUcs4()) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
            (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
            c == 0x2029)
            return false;
    }
    return true;
}
