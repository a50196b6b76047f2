/*
 * Holds a flag that flips at once while the number drawn for it eases between 0 and 1. set()
 * starts each run from progress(), so a reversal midway does not jump, and onFrame is called as
 * the animation's value changes.
 */
#include "ui/EasedFlag.h"

#include <QEasingCurve>
#include <QVariantAnimation>

namespace vettra {

EasedFlag::EasedFlag(QObject* owner, int durationMs, std::function<void()> onFrame)
    : animation(new QVariantAnimation(owner)) {
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(0.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                     [onFrame = std::move(onFrame)](const QVariant&) {
                         if (onFrame)
                             onFrame();
                     });
}

void EasedFlag::set(bool next, bool animate) {
    if (next == on)
        return;
    // From where the drawing is now: at rest that is the old value, mid-way the eased one.
    const qreal from = progress();
    // Changed only after progress() was read, which at rest answers from this flag.
    on = next;
    animation->stop();
    animation->setStartValue(from);
    animation->setEndValue(on ? 1.0 : 0.0);
    if (animate) {
        animation->start();
    } else {
        // The animation stays stopped, so progress() gives the new end value at once.
        animation->setCurrentTime(animation->duration());
    }
}

qreal EasedFlag::progress() const {
    if (animation->state() != QAbstractAnimation::Running)
        return on ? 1.0 : 0.0;
    return animation->currentValue().toReal();
}

} // namespace vettra
