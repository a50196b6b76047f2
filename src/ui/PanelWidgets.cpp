/*
 * Draws a borderless button and a one-pixel rule by hand, with colours looked up from the widget's
 * palette at paint time, so a switch between light and dark needs no call from outside. The
 * button's setters store their values; those that alter its size call updateGeometry, those that
 * alter its look call update. sizeHint and paintEvent both measure through symbolBox and the same
 * spacing, so the room asked for matches what is drawn, and a change to one must be made in the
 * other.
 */
#include "ui/PanelWidgets.h"

#include "desktop/Symbols.h"
#include "ui/PanelStyle.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace vettra {

PlainButton::PlainButton(QWidget* parent)
    : QAbstractButton(parent) {
    // Plain buttons do not take keyboard focus; the panel's keys stay with the panel.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

void PlainButton::setSymbol(const QString& name, qreal points, QFont::Weight weight) {
    symbolName = name;
    symbolPoints = points;
    symbolWeight = weight;
    updateGeometry();
    update();
}

void PlainButton::setLabel(const QString& text, const QFont& font) {
    labelText = text;
    labelFont = font;
    // The base class gets the text too, since Qt's accessibility reads it there; paintEvent draws
    // labelText.
    setText(text);
    updateGeometry();
    update();
}

void PlainButton::setTint(SystemColor tint, qreal opacity) {
    tintColor = tint;
    tintOpacity = opacity;
    update();
}

void PlainButton::setPadding(const QMargins& next) {
    padding = next;
    updateGeometry();
}

void PlainButton::setSpacing(int next) {
    spacing = next;
    updateGeometry();
}

void PlainButton::setBackground(SystemColor color, qreal opacity, qreal cornerRadius) {
    fill = color;
    fillOpacity = opacity;
    radius = cornerRadius;
    update();
}

QSizeF PlainButton::symbolBox() const {
    if (symbolName.isEmpty())
        return {};
    // A symbol of n points occupies about n points square, as a glyph of the same size would.
    const qreal side = std::ceil(PanelStyle::symbolSize(symbolPoints)) + 2;
    // A symbol size of 13 gives ceil(13) + 2, a box of 15 by 15. Without a name the box is empty
    // and takes no room.
    return {side, side};
}

QSize PlainButton::sizeHint() const {
    const QSizeF box = symbolBox();
    qreal width = box.width();
    qreal height = box.height();
    if (!labelText.isEmpty()) {
        const QFontMetricsF fm(labelFont);
        width += (width > 0 ? spacing : 0) + fm.horizontalAdvance(labelText);
        height = std::max(height, fm.height());
    }
    // Spacing counts between symbol and text, not beside a lone one. A box of 15, spacing 4 and a
    // text of 30.2 make 49.2, rounded up to 50; paddings of 8 and 8 bring it to 66.
    return QSize(int(std::ceil(width)) + padding.left() + padding.right(),
                 int(std::ceil(height)) + padding.top() + padding.bottom());
}

void PlainButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        p.setOpacity(0.6); // pressed feedback of a plain button
    const QRectF all(rect());
    if (fill) {
        QPainterPath shape;
        shape.addRoundedRect(all, radius, radius);
        p.fillPath(shape, withAlpha(PanelStyle::color(*fill, palette()), fillOpacity));
    }
    const QColor tint = withAlpha(PanelStyle::color(tintColor, palette()), tintOpacity);
    // The hint less its paddings is the content's width: with a hint of 66 in a button 100 wide,
    // 50 are content and start at 25.
    const QSize hint = sizeHint();
    // The content is centred in whatever room the layout gives.
    const QRectF content(all.center().x() - (hint.width() - padding.left() - padding.right()) / 2.0,
                         all.top() + padding.top(), hint.width() - padding.left() - padding.right(),
                         all.height() - padding.top() - padding.bottom());
    qreal x = content.left();
    const QSizeF box = symbolBox();
    if (!box.isEmpty()) {
        const QRectF frame(x, content.center().y() - box.height() / 2, box.width(), box.height());
        Symbols::paint(&p, frame, symbolName, PanelStyle::symbolSize(symbolPoints), tint,
                       symbolWeight);
        x += box.width() + spacing;
    }
    if (!labelText.isEmpty()) {
        p.setFont(labelFont);
        p.setPen(tint);
        p.drawText(QRectF(x, content.top(), content.right() - x, content.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, labelText);
    }
}

Divider::Divider(QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), PanelStyle::divider(palette()));
}

} // namespace vettra
