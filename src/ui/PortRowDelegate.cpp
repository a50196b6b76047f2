/*
 * Sizes and draws the entries of the port list, taking each from the view's model by row number. A
 * header is drawn here as plain text, while a port row goes to PortRowPainter together with the
 * feedback state the view holds for its record. sizeHint() and paint() must agree on header
 * height, row height and the extra divider pixel, or entries would overlap or leave gaps.
 */
#include "ui/PortRowDelegate.h"

#include "ui/PanelStyle.h"
#include "ui/PortListView.h"
#include "ui/PortRowPainter.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace vettra {

PortRowDelegate::PortRowDelegate(PortListView* view_)
    : QStyledItemDelegate(view_)
    , view(view_) {}

// Measures the same semibold font that paint() sets for a header. The 8 and 2 are the space
// paint() leaves above and below the title.
int PortRowDelegate::headerHeight() {
    QFont font = PanelStyle::caption2();
    font.setWeight(QFont::DemiBold);
    return int(std::ceil(QFontMetricsF(font).height())) + 8 + 2;
}

QSize PortRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto& item = view->rowsModel->item(index.row());
    // As wide as the list: the scroll bar lies over the rows' right padding.
    const int width = view->viewport()->width();
    if (item.kind == PortRowsModel::Item::Header)
        return {width, headerHeight()};
    return {width, PortRowPainter::rowHeight() + (item.dividerAfter ? 1 : 0)};
}

void PortRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const auto& item = view->rowsModel->item(index.row());
    const QPalette& palette = view->palette();
    const QRectF rect(option.rect);
    if (item.kind == PortRowsModel::Item::Header) {
        QFont font = PanelStyle::caption2();
        font.setWeight(QFont::DemiBold);
        painter->save();
        painter->setFont(font);
        painter->setPen(PanelStyle::color(SystemColor::Tertiary, palette));
        painter->drawText(rect.adjusted(16, 8, -16, -2), Qt::AlignLeft | Qt::AlignVCenter,
                          item.title);
        painter->restore();
        return;
    }
    // Selection belongs to the view, so it is set on a copy and the model's item stays as it is.
    PortRowInputs inputs = item.inputs;
    inputs.isSelected = view->selected == item.flatIndex;
    PortRowPainter::paint(painter, rect, inputs, view->stateFor(inputs.process.id()),
                          view->iconIndicator, palette);
    if (item.dividerAfter) {
        // The divider takes the one pixel below the row's own height, which sizeHint() adds.
        const qreal y = rect.top() + PortRowPainter::rowHeight();
        painter->fillRect(QRectF(rect.left(), y, rect.width(), 1), PanelStyle::divider(palette));
    }
}

} // namespace vettra
