/*
 * Derives fonts and symbol sizes from a ladder whose body step is 13, scaled by the application
 * font. That font is read on each call, so fonts handed out earlier do not follow a later change.
 */
#include "ui/PanelStyle.h"

#include "desktop/Symbols.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace vettra::PanelStyle {

namespace {

constexpr qreal bodyPoints = 13.0;

qreal applicationPointSize() {
    // The point size is -1 for a font set in pixels. One of 16 pixels then counts as 16 × 0.75 =
    // 12 points.
    const QFont font = QGuiApplication::font();
    if (font.pointSizeF() > 0)
        return font.pointSizeF();
    // A font set in pixels: 96 pixels to the inch, 72 points.
    return font.pixelSize() > 0 ? font.pixelSize() * 0.75 : 10.0;
}

QFont scaled(QFont font, qreal points, QFont::Weight weight = QFont::Normal) {
    // With an application font of 10 points, body stays at 10 and title2 becomes 10 × 17 / 13,
    // about 13.1 points.
    font.setPointSizeF(applicationPointSize() * points / bodyPoints);
    font.setWeight(weight);
    return font;
}

QFont text(qreal points) {
    return scaled(QGuiApplication::font(), points);
}

} // namespace

QFont body() {
    return text(13);
}
QFont callout() {
    return text(12);
}
QFont subheadline() {
    return text(11);
}
QFont caption() {
    return text(10);
}
QFont caption2() {
    return text(9);
}
QFont title2() {
    return text(17);
}

QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    return scaled(font, 13, QFont::DemiBold);
}

QFont badge(qreal points, QFont::Weight weight) {
    return scaled(QGuiApplication::font(), points, weight);
}

QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

qreal symbolSize(qreal points) {
    return Symbols::pixelsForPoints(applicationPointSize() * points / bodyPoints);
}

} // namespace vettra::PanelStyle
