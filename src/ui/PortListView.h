#pragma once

#include "ui/DeferredCall.h"
#include "ui/PortRowState.h"
#include "ui/PortRowsModel.h"

#include <QHash>
#include <QListView>
#include <QPointer>
#include <QPropertyAnimation>
#include <QUuid>

#include <optional>

namespace vettra {

class PortRowDelegate;

// The scrolling list of the panel. Rows are painted, never built as widgets, so a long list
// costs only its visible rows. Row-local state (hover, copy and pin feedback) is kept per record
// id while a row with that id is listed.
class PortListView : public QListView {
    Q_OBJECT
public:
    explicit PortListView(QWidget* parent = nullptr);

    PortRowsModel* rows() const { return rowsModel; }
    // Replaces the items, keeps the scroll position and the state of rows still listed.
    void setItems(QList<PortRowsModel::Item> items);

    void setScheduler(Scheduler scheduler);

    bool useIconIndicator() const { return iconIndicator; }
    void setUseIconIndicator(bool on);

    // The selected flat index, drawn with the selection highlight.
    void setSelectedFlatIndex(std::optional<int> index);
    std::optional<int> selectedFlatIndex() const { return selected; }
    // Scrolls so that the row at the flat index is centred, as far as the content allows: a
    // short glide, or at once when the desktop asks for reduced motion.
    void centreOnFlatIndex(int flatIndex);
    static constexpr int glideMs = 160;

    // The state of a listed row, or null while nothing has touched it.
    PortRowState* stateFor(const QUuid& id) const { return states.value(id, nullptr); }
    int stateCount() const { return int(states.size()); }
    // The rectangle of the row at the flat index, in viewport coordinates.
    QRect rowRect(int flatIndex) const;
    PortRowPart partAt(const QPoint& viewportPos) const;

Q_SIGNALS:
    // A row's kill button was clicked: the user asks to stop what holds the record's port.
    void killRequested(const vettra::PortProcess& record);
    // A row's star was clicked: the user pins or unpins the record's port.
    void favoriteToggleRequested(const vettra::PortProcess& record);
    // The kill button of a remote host's row.
    void remoteKillRequested(const QString& host, const vettra::PortProcess& record);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    friend class PortRowDelegate;
    PortRowState* ensureState(const PortRowsModel::Item& item);
    void hover(const QPoint& viewportPos);
    int modelRowAt(const QPoint& viewportPos) const;

    PortRowsModel* rowsModel;
    PortRowDelegate* delegate;
    QPointer<QPropertyAnimation> glide;
    QHash<QUuid, PortRowState*> states;
    Scheduler scheduler;
    bool iconIndicator = true;
    std::optional<int> selected;
    QUuid hoveredId;
    QUuid pressedId;
    PortRowPart pressedPart = PortRowPart::None;
};

} // namespace vettra
