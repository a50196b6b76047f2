/*
 * Paints a check box by hand from the widget's palette and button state, leaving toggling,
 * keyboard handling and signals to QCheckBox. The focus handler records how the focus arrived, and
 * the painting reads that to decide on the focus ring.
 */
#include "ui/OnboardingCheckBox.h"

#include "desktop/SystemColors.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

namespace vettra {
namespace {
constexpr int boxSide = 16;
constexpr int margin = 2;
} // namespace

OnboardingCheckBox::OnboardingCheckBox(const QString& accessibleName, QWidget* parent)
    : QCheckBox(parent) {
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
}

void OnboardingCheckBox::focusInEvent(QFocusEvent* event) {
    // Set before the base class handles the event, so the repaint it asks for sees the new value.
    // Focus that arrives in another way, such as by the window becoming active, clears the flag.
    focusFromKeyboard =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QCheckBox::focusInEvent(event);
}

QSize OnboardingCheckBox::sizeHint() const {
    // 16 + 2 × 2 gives a square of 20 pixels, which the fixed size policy keeps.
    return {boxSide + 2 * margin, boxSide + 2 * margin};
}

bool OnboardingCheckBox::hitButton(const QPoint& pos) const {
    // The whole widget reacts to a click, margin included. The base class would test the area of
    // the style's own indicator, which is not what is drawn here.
    return rect().contains(pos);
}

void OnboardingCheckBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDark(palette());
    const QRectF box(QRectF(rect()).center() - QPointF(boxSide / 2.0, boxSide / 2.0),
                     QSizeF(boxSide, boxSide));
    if (!isEnabled())
        p.setOpacity(0.45);
    if (isChecked()) {
        QColor fill = systemColor(SystemColor::Blue, dark);
        if (isDown())
            fill = fill.darker(115);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(box, 4, 4);
        QPainterPath tick;
        // In a widget of 20 × 20 the box spans 2 to 18, so the tick runs from (6, 10.5) down to
        // (9, 13.5) and up to (14.5, 6.5).
        tick.moveTo(box.left() + 4, box.center().y() + 0.5);
        tick.lineTo(box.left() + 7, box.bottom() - 4.5);
        tick.lineTo(box.right() - 3.5, box.top() + 4.5);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        const QColor edge =
            withAlpha(systemColor(SystemColor::SecondaryFill, dark), dark ? 0.8 : 0.6);
        p.setPen(QPen(edge, 1));
        p.setBrush(dark ? QColor(255, 255, 255, isDown() ? 40 : 22)
                        : QColor(isDown() ? 230 : 255, isDown() ? 230 : 255, isDown() ? 230 : 255));
        // The inset of half a pixel keeps the one-pixel outline inside the box and on whole
        // pixels.
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    if (hasFocus() && focusFromKeyboard) {
        const QColor ring = withAlpha(palette().color(QPalette::Highlight), 0.7);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 5, 5);
    }
}

} // namespace vettra
