#pragma once

#include "scanner/PortProcess.h"
#include "ui/PortListState.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QVariantAnimation;

namespace vettra {

class Defaults;

// What the list gives a row each time it builds it.
struct PortRowInputs {
    PortProcess process{0, 0, QString(), true};
    bool isActive = true;
    bool isSelected = false;
    bool isFavorite = false;
    bool hasKill = false; // whether the row has a kill action
};

// The places of a row the pointer can be over.
enum class PortRowPart { None, Row, Star, Label, Marker, Kill };

struct PortRowActions {
    std::function<void()> onKill; // absent: no kill button
    std::function<void()> onToggleFavorite;
};

// A boolean that is drawn as an eased 0…1 value moving towards it.
class EasedFlag {
public:
    EasedFlag(QObject* owner, int durationMs, std::function<void()> onFrame);
    void set(bool on, bool animate = true);
    bool value() const { return on; }
    qreal progress() const;

private:
    QVariantAnimation* animation;
    bool on = false;
};

// The presentation state of one row (hover, copy and pin feedback), kept for as long as a row
// with the same record id is listed.
class PortRowState : public QObject {
    Q_OBJECT
public:
    static constexpr int copiedResetMs = 1500;

    PortRowState(bool isFavorite, PortListState::Scheduler scheduler, QObject* parent = nullptr);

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
    void setScheduler(PortListState::Scheduler next) { scheduler = std::move(next); }
    // A click released over the part.
    void click(PortRowPart part, const PortRowInputs& inputs, const PortRowActions& actions);

Q_SIGNALS:
    void changed();

private:
    void setCopied(bool on);
    void syncFavorite(bool isFavorite);

    PortListState::Scheduler scheduler;
    bool rowHovered = false;
    bool lastIsFavorite;
    std::optional<bool> optimistic;
    EasedFlag starHover;
    EasedFlag killHover;
    EasedFlag copied;
    EasedFlag favorite;
};

// Geometry and drawing of a row, shared by the list's delegate and the row widget.
namespace PortRowPainter {

struct Layout {
    QRectF row;    // the padded row; hover covers all of it
    QRectF star;   // 20 × 20 click target
    QRectF icon;   // 24 × 24
    QRectF label;  // the label button: both lines
    QRectF port;   // ":port" or "copied!"
    QRectF marker; // scope marker (empty when none is drawn)
    QRectF name;
    QRectF pid;  // empty on inactive rows
    QRectF kill; // empty without a kill button
};

// Height of a row without its divider.
int rowHeight();
Layout layout(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
              bool showCopied);
PortRowPart hitTest(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
                    bool showCopied, const QPointF& pos);
// The tooltip over a part, or an empty text.
QString toolTip(PortRowPart part, const PortRowInputs& inputs, bool useIconIndicator);
// The star button's opacity as a whole.
qreal starOpacity(bool effectiveFavorite, bool isStarHovered, bool isRowHovered);
// The row's name for assistive technology: port, process and pid.
QString accessibleText(const PortRowInputs& inputs);

// state may be null: a row nobody has touched yet.
void paint(QPainter* painter, const QRectF& rect, const PortRowInputs& inputs,
           const PortRowState* state, bool useIconIndicator, const QPalette& palette);

} // namespace PortRowPainter

// One port row as a widget of its own, for a row outside the list.
class PortRowView : public QWidget {
    Q_OBJECT
public:
    PortRowView(PortProcess process, bool isActive, bool isSelected, bool isFavorite,
                std::function<void()> onKill, std::function<void()> onToggleFavorite,
                Defaults* defaults = nullptr, QWidget* parent = nullptr);

    const PortRowInputs& inputs() const { return in; }
    // A new build of the row by its owner; the row-local state is kept.
    void setInputs(bool isActive, bool isSelected, bool isFavorite);
    PortRowState& state() { return *rowState; }
    bool useIconIndicator() const { return iconIndicator; }
    void setUseIconIndicator(bool on);
    void setScheduler(PortListState::Scheduler scheduler);

    QSize sizeHint() const override;
    PortRowPainter::Layout currentLayout() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    PortRowPart partAt(const QPointF& pos) const;
    void updateAccessibleName();

    PortRowInputs in;
    PortRowActions actions;
    PortRowState* rowState;
    bool iconIndicator = true;
    PortRowPart pressed = PortRowPart::None;
};

// Whether scope markers are icons, from the defaults store ("useIconIndicator", true unless it
// holds false).
bool useIconIndicator(const Defaults& defaults);

} // namespace vettra
