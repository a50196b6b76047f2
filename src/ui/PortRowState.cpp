/*
 * Holds the short-lived feedback of one row: which part is hovered, whether the copied text shows,
 * and which pin state to draw. click() applies the row's own feedback first and returns what the
 * caller has left to do, so it never toggles a stored pin or kills a process itself. A star click
 * stores an optimistic pin state that overrides the reported one until observeFavorite() sees the
 * report change. State changes are announced through changed(), which the eased flags also emit
 * for their frames.
 */
#include "ui/PortRowState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace vettra {

PortRowState::PortRowState(bool isFavorite, Scheduler scheduler_, QObject* parent)
    : QObject(parent)
    , scheduler(std::move(scheduler_))
    , lastIsFavorite(isFavorite)
    , starHover(this, 100, [this] { Q_EMIT changed(); })
    , killHover(this, 100, [this] { Q_EMIT changed(); })
    , copied(this, 150, [this] { Q_EMIT changed(); })
    , favorite(this, 80, [this] { Q_EMIT changed(); }) {
    // The initial pin state is set without animation, so a new row does not open with a fading
    // star.
    favorite.set(isFavorite, false);
}

void PortRowState::setHoveredPart(PortRowPart part) {
    const bool row = part != PortRowPart::None;
    const bool star = part == PortRowPart::Star;
    const bool kill = part == PortRowPart::Kill;
    if (row == rowHovered && star == starHover.value() && kill == killHover.value())
        return;
    rowHovered = row;
    starHover.set(star);
    killHover.set(kill);
    Q_EMIT changed();
}

void PortRowState::syncFavorite(bool isFavorite) {
    favorite.set(effectiveFavorite(isFavorite));
}

void PortRowState::observeFavorite(bool isFavorite) {
    // Rebuilds that repeat the old pin state keep the optimistic value: after a click on an
    // unpinned row, the star stays on until true arrives.
    if (isFavorite == lastIsFavorite)
        return;
    lastIsFavorite = isFavorite;
    optimistic.reset();
    syncFavorite(isFavorite);
    Q_EMIT changed();
}

void PortRowState::setCopied(bool on) {
    if (on == copied.value())
        return;
    copied.set(on);
    Q_EMIT changed();
}

PortRowRequest PortRowState::click(PortRowPart part, const PortRowInputs& inputs) {
    switch (part) {
    case PortRowPart::Star:
        optimistic = !effectiveFavorite(lastIsFavorite);
        syncFavorite(lastIsFavorite);
        Q_EMIT changed();
        return PortRowRequest::ToggleFavorite;
    case PortRowPart::Label:
    case PortRowPart::Marker: {
        // The write's outcome is not examined: the feedback shows either way.
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(QStringLiteral(":%1").arg(inputs.process.port()));
        setCopied(true);
        // Each click ends its own feedback; a reset is never cancelled, and it does nothing
        // once the row has left the list.
        QPointer<PortRowState> self(this);
        callAfter(scheduler, copiedResetMs, [self] {
            if (self)
                self->setCopied(false);
        });
        return PortRowRequest::None;
    }
    case PortRowPart::Kill:
        return inputs.isActive && inputs.hasKill ? PortRowRequest::Kill : PortRowRequest::None;
    case PortRowPart::None:
    case PortRowPart::Row:
        break;
    }
    return PortRowRequest::None;
}

} // namespace vettra
