#pragma once

#include <QStyledItemDelegate>

namespace vettra {

class PortListView;

// Paints headers, rows and dividers; the rows' own state comes from the view.
class PortRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit PortRowDelegate(PortListView* view);

    static int headerHeight();
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    PortListView* view;
};

} // namespace vettra
