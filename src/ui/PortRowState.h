#pragma once

#include "scanner/PortProcess.h"
#include "ui/DeferredCall.h"
#include "ui/EasedFlag.h"

#include <QObject>

#include <optional>

namespace vettra {

// What the list gives a row each time it builds it.
struct PortRowInputs {
    PortProcess process{0, 0, QString(), true};
    bool isActive = true;
    bool isSelected = false;
    bool isFavorite = false;
    bool hasKill = false; // whether the row has a kill action
    bool hasStar = true;  // whether the row has a star (pins are this machine's ports)
};

// The places of a row the pointer can be over.
enum class PortRowPart { None, Row, Star, Label, Marker, Kill };

// What a click on a row asks of the list.
enum class PortRowRequest { None, Kill, ToggleFavorite };

// The presentation state of one row (hover, copy and pin feedback), kept for as long as a row
// with the same record id is listed.
class PortRowState : public QObject {
    Q_OBJECT
public:
    static constexpr int copiedResetMs = 1500;

    PortRowState(bool isFavorite, Scheduler scheduler, QObject* parent = nullptr);

    bool isRowHovered() const { return rowHovered; }
    bool isStarHovered() const { return starHover.value(); }
    bool isKillHovered() const { return killHover.value(); }
    bool showCopied() const { return copied.value(); }
    std::optional<bool> optimisticFavorite() const { return optimistic; }
    bool effectiveFavorite(bool isFavorite) const { return optimistic.value_or(isFavorite); }

    // Eased values for drawing.
    qreal starHoverProgress() const { return starHover.progress(); }
    qreal killHoverProgress() const { return killHover.progress(); }
    qreal copiedProgress() const { return copied.progress(); }
    qreal favoriteProgress() const { return favorite.progress(); }

    // The pointer is over that part of the row (None: it has left the row).
    void setHoveredPart(PortRowPart part);
    // The list built the row again with this pin state; a change drops the optimistic value.
    void observeFavorite(bool isFavorite);
    void setScheduler(Scheduler next) { scheduler = std::move(next); }
    // A click released over the part: the row's own feedback, and what the list is to do.
    PortRowRequest click(PortRowPart part, const PortRowInputs& inputs);

Q_SIGNALS:
    void changed();

private:
    void setCopied(bool on);
    void syncFavorite(bool isFavorite);

    Scheduler scheduler;
    bool rowHovered = false;
    bool lastIsFavorite;
    std::optional<bool> optimistic;
    EasedFlag starHover;
    EasedFlag killHover;
    EasedFlag copied;
    EasedFlag favorite;
};

} // namespace vettra
