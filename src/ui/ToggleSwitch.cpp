/*
 * Draws a check box as a sliding switch of fixed size. The checked, pressed, enabled and focus
 * states all come from QCheckBox and are only read while painting, so no second copy of the on/off
 * state can drift from it. The one state kept here is whether the focus came from the keyboard,
 * which decides if a ring is drawn.
 */
#include "ui/ToggleSwitch.h"

#include "desktop/SystemColors.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

namespace vettra {
namespace {
constexpr int trackWidth = 32;
constexpr int trackHeight = 18;
constexpr int focusMargin = 2;
} // namespace

ToggleSwitch::ToggleSwitch(const QString& accessibleName, QWidget* parent)
    : QCheckBox(parent) {
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Reached with Tab; a click toggles without taking the focus.
    setFocusPolicy(Qt::TabFocus);
}

// The margin surrounds the track on all sides to make room for the focus ring: 36 by 22.
QSize ToggleSwitch::sizeHint() const {
    return {trackWidth + 2 * focusMargin, trackHeight + 2 * focusMargin};
}

QSize ToggleSwitch::minimumSizeHint() const {
    return sizeHint();
}

// Makes the whole widget clickable; the inherited test asks the style where its own check box
// would be.
bool ToggleSwitch::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void ToggleSwitch::focusInEvent(QFocusEvent* event) {
    // The ring marks where the keyboard is; focus that arrives with the window stays unmarked.
    focusFromKeyboard =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QCheckBox::focusInEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool dark = isDark(pal);
    const QRectF track(QRectF(rect()).center().x() - trackWidth / 2.0,
                       QRectF(rect()).center().y() - trackHeight / 2.0, trackWidth, trackHeight);
    const qreal radius = trackHeight / 2.0;

    // Applies to everything painted afterwards, so track and knob fade together.
    if (!isEnabled())
        p.setOpacity(0.45);

    QColor fill =
        isChecked() ? systemColor(SystemColor::Blue, dark)
                    : withAlpha(systemColor(SystemColor::SecondaryFill, dark), dark ? 0.45 : 0.28);
    if (isDown())
        fill = fill.darker(115);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, radius, radius);

    const qreal inset = 2.0;
    const qreal knob = trackHeight - 2 * inset;
    // The knob is 18 - 4 = 14 wide. It starts 2 from the track's left edge when off and 32 - 2 -
    // 14 = 16 from it when on.
    const qreal x = isChecked() ? track.right() - inset - knob : track.left() + inset;
    const QRectF knobRect(x, track.top() + inset, knob, knob);
    p.setBrush(QColor(0, 0, 0, 40));
    // A faint shadow, moved down slightly and painted first so that the knob covers most of it.
    p.drawEllipse(knobRect.translated(0, 0.6));
    p.setBrush(Qt::white);
    p.drawEllipse(knobRect);

    if (hasFocus() && focusFromKeyboard) {
        const QColor ring = withAlpha(pal.color(QPalette::Highlight), 0.7);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ring, 2));
        p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
    }
}

} // namespace vettra
