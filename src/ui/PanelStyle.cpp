#include "ui/PanelStyle.h"

#include "platform/Symbols.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace vettra::PanelStyle {

namespace {

constexpr qreal bodyPoints = 13.0;

qreal applicationPointSize() {
    const QFont font = QGuiApplication::font();
    if (font.pointSizeF() > 0)
        return font.pointSizeF();
    // A font set in pixels: 96 pixels to the inch, 72 points.
    return font.pixelSize() > 0 ? font.pixelSize() * 0.75 : 10.0;
}

QFont scaled(QFont font, qreal macPoints, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(applicationPointSize() * macPoints / bodyPoints);
    font.setWeight(weight);
    return font;
}

} // namespace

QFont body() {
    return scaled(QGuiApplication::font(), 13);
}
QFont subheadline() {
    return scaled(QGuiApplication::font(), 11);
}
QFont caption() {
    return scaled(QGuiApplication::font(), 10);
}
QFont caption2() {
    return scaled(QGuiApplication::font(), 9);
}
QFont title3() {
    return scaled(QGuiApplication::font(), 15);
}

QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    return scaled(font, 13, QFont::DemiBold);
}

QFont badge(qreal macPoints, QFont::Weight weight) {
    return scaled(QGuiApplication::font(), macPoints, weight);
}

qreal symbolSize(qreal macPoints) {
    return Symbols::pixelsForPoints(applicationPointSize() * macPoints / bodyPoints);
}

} // namespace vettra::PanelStyle
