#pragma once

#include <QColor>
#include <QPalette>

namespace vettra {

// Fixed, readable values for the system colours the views name, in a light and a dark variant.
enum class SystemColor {
    Red,
    Orange,
    Yellow,
    Green,
    Blue,
    Indigo,
    Purple,
    Pink,
    Cyan,
    Gray,
    Primary,
    Secondary,
    Tertiary,                  // hierarchical foreground styles of text and symbols
    SecondaryFill,             // the secondary colour used as a fill
    SelectedContentBackground, // row highlight
    ControlBackground,         // card backgrounds
};

bool isDark(const QPalette& palette);

// The colour at the opacity given, on top of its own.
inline QColor withAlpha(QColor c, qreal opacity) {
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}
QColor systemColor(SystemColor which, bool dark);
inline QColor systemColor(SystemColor which, const QPalette& palette) {
    return systemColor(which, isDark(palette));
}

// The donation button's colour: sRGB 1.0, 0.369, 0.357.
QColor supportButtonColor();

} // namespace vettra
