/*
 * Shows the port rows in a list that takes no focus and turns clicks on parts of a row into
 * signals. setItems() replaces the rows and carries each row's feedback state over by its process
 * id; the states are made on demand by ensureState() when a row is hovered or clicked. Mouse
 * handlers find the part under the pointer through partAt(), and a click counts only when press
 * and release meet the same row and part. The view stops and pins nothing itself: it emits
 * requests. The keyboard selection comes from outside as a flat index, which the model translates
 * to a model row.
 */
#include "ui/PortListView.h"

#include "desktop/ReducedMotion.h"
#include "ui/OverlayScrollBar.h"
#include "ui/PortRowDelegate.h"
#include "ui/PortRowPainter.h"
#include "ui/ProcessIcons.h"

#include <QCursor>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSet>
#include <QToolTip>

#include <algorithm>

namespace vettra {

PortListView::PortListView(QWidget* parent)
    : QListView(parent)
    , rowsModel(new PortRowsModel(this))
    , delegate(new PortRowDelegate(this)) {
    setModel(rowsModel);
    setItemDelegate(delegate);
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust); // rows follow the width left beside the scroll bar
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Keys belong to the panel: the list never takes focus.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Over the rows rather than beside them, so rows keep their place when the list grows.
    OverlayScrollBar::attach(this);
    // Without tracking, move events arrive only while a button is held, and hover() would not
    // follow a free pointer.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    QPalette transparent = palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    setPalette(transparent);
    viewport()->setAutoFillBackground(false);
    // Application icons are worked out in the background; draw again when they arrive.
    connect(&ProcessIcons::shared(), &ProcessIcons::changed, viewport(),
            qOverload<>(&QWidget::update));
}

void PortListView::setScheduler(Scheduler next) {
    scheduler = std::move(next);
    // States already made get the new scheduler here; those made later receive it in
    // ensureState().
    for (PortRowState* state : std::as_const(states))
        state->setScheduler(scheduler);
}

void PortListView::setUseIconIndicator(bool on) {
    if (on == iconIndicator)
        return;
    iconIndicator = on;
    // The flag also goes into the hit test and the tooltip, so it affects which part a click finds
    // and not only the drawing.
    viewport()->update();
}

void PortListView::setSelectedFlatIndex(std::optional<int> index) {
    if (index == selected)
        return;
    // Only stored and redrawn: scrolling to the row is a separate call to centreOnFlatIndex().
    selected = index;
    viewport()->update();
}

void PortListView::centreOnFlatIndex(int flatIndex) {
    // Flat indexes count selectable rows, while the model also holds items of other kinds, so the
    // two numbers can differ. A negative result means there is no such row.
    const int row = rowsModel->rowOfFlatIndex(flatIndex);
    if (row < 0)
        return;
    QScrollBar* bar = verticalScrollBar();
    const QRect rect = visualRect(rowsModel->index(row));
    // visualRect() is relative to the viewport, so the current scroll value is added back. At
    // scroll value 100, a row centred at y 350 in a viewport 400 high gives 100 + 350 - 200 = 250;
    // near either end the bar's range limits it.
    const int target = std::clamp(bar->value() + rect.center().y() - viewport()->height() / 2,
                                  bar->minimum(), bar->maximum());
    // Stopped before the early return below, or an older glide would carry the list away from a
    // row that is already centred. Two running glides would also both write the bar's value.
    if (glide)
        glide->stop();
    if (target == bar->value())
        return;
    if (ReducedMotion::isRequested()) {
        bar->setValue(target);
        return;
    }
    // From wherever the list is now, also when an earlier glide is still under way.
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(glideMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(bar->value());
    animation->setEndValue(target);
    glide = animation;
    // The animation deletes itself once it ends or is stopped.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PortListView::setItems(QList<PortRowsModel::Item> items) {
    // Read before the model changes, so that the position can be put back after the new layout.
    const int scroll = verticalScrollBar()->value();
    rowsModel->setItems(std::move(items));
    // Keep the state of rows still listed, tell them their pin state, drop the rest.
    QSet<QUuid> listed;
    listed.reserve(rowsModel->items().size());
    for (const auto& item : rowsModel->items()) {
        if (item.kind != PortRowsModel::Item::Row)
            continue;
        listed.insert(item.inputs.process.id());
        if (PortRowState* state = states.value(item.inputs.process.id(), nullptr))
            state->observeFavorite(item.inputs.isFavorite);
    }
    for (auto it = states.begin(); it != states.end();) {
        if (listed.contains(it.key())) {
            ++it;
        } else {
            // Deletion waits for the event loop, so a call still running in the state object can
            // finish first.
            it.value()->deleteLater();
            it = states.erase(it);
        }
    }
    // Ids of rows that have left are forgotten; a press on such a row then leads to nothing when
    // the button is released.
    if (!listed.contains(hoveredId))
        hoveredId = QUuid();
    if (!listed.contains(pressedId))
        pressedId = QUuid();
    // Lays the rows out now, so the bar's range fits the new content before the old position is
    // set. If the list became shorter, the bar limits the value to its new maximum.
    doItemsLayout();
    verticalScrollBar()->setValue(scroll);
    // A row that appears under a resting pointer is hovered at once.
    if (viewport()->underMouse())
        hover(viewport()->mapFromGlobal(QCursor::pos()));
}

// Returns the state for the row's id and creates it on first use, owned by the view. Its changes
// repaint the viewport. setItems() removes it when the row leaves, so the pointer should not be
// kept across a rebuild.
PortRowState* PortListView::ensureState(const PortRowsModel::Item& item) {
    const QUuid& id = item.inputs.process.id();
    if (PortRowState* state = states.value(id, nullptr))
        return state;
    auto* state = new PortRowState(item.inputs.isFavorite, scheduler, this);
    connect(state, &PortRowState::changed, viewport(), qOverload<>(&QWidget::update));
    states.insert(id, state);
    return state;
}

int PortListView::modelRowAt(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    return index.isValid() ? index.row() : -1;
}

QRect PortListView::rowRect(int flatIndex) const {
    const int row = rowsModel->rowOfFlatIndex(flatIndex);
    return row < 0 ? QRect() : visualRect(rowsModel->index(row));
}

PortRowPart PortListView::partAt(const QPoint& pos) const {
    const int row = modelRowAt(pos);
    if (row < 0 || rowsModel->item(row).kind != PortRowsModel::Item::Row)
        return PortRowPart::None;
    const auto& item = rowsModel->item(row);
    // Rows never hovered or clicked may have no state yet; they count as not showing the copied
    // feedback.
    const PortRowState* state = stateFor(item.inputs.process.id());
    return PortRowPainter::hitTest(QRectF(visualRect(rowsModel->index(row))), item.inputs,
                                   iconIndicator, state && state->showCopied(), QPointF(pos));
}

void PortListView::hover(const QPoint& pos) {
    const int row = modelRowAt(pos);
    QUuid id;
    PortRowPart part = PortRowPart::None;
    if (row >= 0 && rowsModel->item(row).kind == PortRowsModel::Item::Row) {
        part = partAt(pos);
        // Over a row but on none of its parts, the id stays null and the row counts as not
        // hovered.
        if (part != PortRowPart::None)
            id = rowsModel->item(row).inputs.process.id();
    }
    // The row left behind is cleared first, so two rows are not highlighted together. Moving
    // between parts of one row skips this and only sets the new part.
    if (!hoveredId.isNull() && hoveredId != id) {
        if (PortRowState* old = stateFor(hoveredId))
            old->setHoveredPart(PortRowPart::None);
    }
    hoveredId = id;
    if (!id.isNull())
        ensureState(rowsModel->item(row))->setHoveredPart(part);
}

void PortListView::mouseMoveEvent(QMouseEvent* event) {
    hover(event->position().toPoint());
}

void PortListView::leaveEvent(QEvent* event) {
    if (PortRowState* old = stateFor(hoveredId))
        old->setHoveredPart(PortRowPart::None);
    hoveredId = QUuid();
    QListView::leaveEvent(event);
}

void PortListView::mousePressEvent(QMouseEvent* event) {
    // Only the row's buttons react to clicks; the list has no selection of its own.
    pressedId = QUuid();
    pressedPart = PortRowPart::None;
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint pos = event->position().toPoint();
    const int row = modelRowAt(pos);
    if (row < 0 || rowsModel->item(row).kind != PortRowsModel::Item::Row)
        return;
    pressedId = rowsModel->item(row).inputs.process.id();
    pressedPart = partAt(pos);
}

void PortListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click is a click of its own (two quick copies, two star toggles).
    mousePressEvent(event);
}

void PortListView::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int row = modelRowAt(pos);
    const QUuid id = pressedId;
    const PortRowPart part = pressedPart;
    // Cleared before any signal goes out, so a rebuild caused by the request finds no press
    // pending.
    pressedId = QUuid();
    pressedPart = PortRowPart::None;
    if (event->button() != Qt::LeftButton || row < 0 || id.isNull())
        return;
    // A copy, not a reference: a receiver of the signals below may call setItems() and replace the
    // model's rows while the record is still in use.
    const PortRowsModel::Item item = rowsModel->item(row);
    // Rows are compared by id, since the list may have been rebuilt between press and release: a
    // row that moved from 2 to 3 still counts if the pointer is on it. A release on another part
    // of the row does nothing.
    if (item.kind != PortRowsModel::Item::Row || item.inputs.process.id() != id ||
        partAt(pos) != part)
        return;
    // What is asked may rebuild the list: the row's own feedback comes first.
    // A remote host's row never reaches this machine's stop or pins.
    switch (ensureState(item)->click(part, item.inputs)) {
    case PortRowRequest::Kill:
        if (item.host.isEmpty())
            Q_EMIT killRequested(item.inputs.process);
        else
            Q_EMIT remoteKillRequested(item.host, item.inputs.process);
        break;
    case PortRowRequest::ToggleFavorite:
        if (item.host.isEmpty())
            Q_EMIT favoriteToggleRequested(item.inputs.process);
        break;
    case PortRowRequest::None:
        break;
    }
}

bool PortListView::viewportEvent(QEvent* event) {
    // Handled here because the text depends on the part under the pointer. An empty text hides a
    // tooltip left from another part, and returning true ends the event before the base class
    // looks for a tooltip of its own.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = modelRowAt(help->pos());
        QString tip;
        if (row >= 0 && rowsModel->item(row).kind == PortRowsModel::Item::Row)
            tip = PortRowPainter::toolTip(partAt(help->pos()), rowsModel->item(row).inputs,
                                          iconIndicator);
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        return true;
    }
    return QListView::viewportEvent(event);
}

} // namespace vettra
