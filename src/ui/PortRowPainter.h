#pragma once

#include "ui/PortRowState.h"

#include <QPalette>
#include <QRectF>
#include <QString>

class QPainter;

namespace vettra {

// Geometry and drawing of a port row, for the list's delegate: rows are painted, never built as
// widgets.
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

} // namespace vettra
