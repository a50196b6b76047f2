#pragma once

#include "platform/SystemColors.h"

#include <QColor>
#include <QFont>
#include <QPalette>

namespace vettra::PanelStyle {

// The text styles of the panel, sized relative to the application font: its body style is the
// application font, and the smaller styles keep the proportions of the usual 13/11/10/9 pt
// ladder (body/subheadline/caption/caption2; title3 is 15).
QFont body();
QFont subheadline();
QFont caption();
QFont caption2();
QFont title3();
// The body style in a monospaced design, for port numbers.
QFont monospacedBody();
// A small rounded-looking system font for the scope badges.
QFont badge(qreal macPoints, QFont::Weight weight);

// Symbol sizes are given in the same ladder: a symbol of n points matches text of n points.
// The result is the size Symbols draws at, in device-independent pixels (a text of n points
// is n × dpi / 72 pixels tall on screen, and so is the symbol).
qreal symbolSize(qreal macPoints);

inline QColor color(SystemColor which, const QPalette& palette) {
    return systemColor(which, palette);
}
inline QColor withAlpha(QColor c, qreal opacity) {
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

} // namespace vettra::PanelStyle

namespace vettra::PanelStyle {
// Thin rules between rows and around the list.
inline QColor divider(const QPalette& palette) {
    return withAlpha(systemColor(SystemColor::Primary, palette), 0.12);
}
} // namespace vettra::PanelStyle
