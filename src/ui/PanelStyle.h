#pragma once

#include "desktop/SystemColors.h"

#include <QColor>
#include <QFont>
#include <QPalette>

// The look every view of Vettra shares: the panel, its settings page and the welcome view.
namespace vettra::PanelStyle {

// The text styles, sized relative to the application font: the body style is the application
// font, and the others keep their proportions to it on the ladder of body 13, callout 12,
// subheadline 11, caption 10, caption2 9 and title2 17 points, at any desktop's font size.
QFont body();
QFont callout();
QFont subheadline();
QFont caption();
QFont caption2();
QFont title2();
// The body style in a monospaced design, semibold, for port numbers.
QFont monospacedBody();
// A text of the given size on the ladder, in the given weight (the scope badges).
QFont badge(qreal points, QFont::Weight weight);
QFont withWeight(QFont font, QFont::Weight weight);

// Symbol sizes are given on the same ladder: a symbol of n points matches text of n points.
// The result is the size Symbols draws at, in device-independent pixels (a text of n points
// is n × dpi / 72 pixels tall on screen, and so is the symbol).
qreal symbolSize(qreal points);

inline QColor color(SystemColor which, const QPalette& palette) {
    return systemColor(which, palette);
}
// Thin rules between rows, around the list and between the settings.
inline QColor divider(const QPalette& palette) {
    return withAlpha(systemColor(SystemColor::Primary, palette), 0.12);
}

} // namespace vettra::PanelStyle
