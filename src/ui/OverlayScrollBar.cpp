#include "ui/OverlayScrollBar.h"

#include <QAbstractScrollArea>
#include <QEvent>

#include <algorithm>

namespace vettra {

OverlayScrollBar* OverlayScrollBar::attach(QAbstractScrollArea* area) {
    return area ? new OverlayScrollBar(area) : nullptr;
}

OverlayScrollBar::OverlayScrollBar(QAbstractScrollArea* scrollArea)
    : QScrollBar(Qt::Vertical, scrollArea)
    , area(scrollArea) {
    setObjectName(QStringLiteral("overlayScrollBar"));
    // A handle only: no arrow buttons and no track, translucent so it reads on either theme.
    setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: %1px; margin: 0; border: none; }"
            "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110); border-radius: "
            "%2px;"
            " min-height: 24px; }"
            "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed"
            " { background: rgba(128, 128, 128, 170); }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
            " { height: 0; border: none; background: none; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(thickness)
            .arg(thickness / 2));
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(tr("Scroll"));

    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* inner = area->verticalScrollBar();
    connect(inner, &QScrollBar::rangeChanged, this, [this] { follow(); });
    connect(inner, &QScrollBar::valueChanged, this, &QScrollBar::setValue);
    connect(this, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    // The viewport's own resize comes once its new geometry is set; the area's comes before.
    area->viewport()->installEventFilter(this);
    follow();
    place();
}

void OverlayScrollBar::follow() {
    const QScrollBar* inner = area->verticalScrollBar();
    setSingleStep(inner->singleStep());
    setPageStep(inner->pageStep());
    setRange(inner->minimum(), inner->maximum());
    setValue(inner->value());
    setVisible(inner->maximum() > inner->minimum());
    raise();
}

void OverlayScrollBar::place() {
    const QRect port = area->viewport()->geometry();
    setGeometry(port.right() + 1 - thickness - edgeGap, port.top() + edgeGap, thickness,
                std::max(0, port.height() - 2 * edgeGap));
}

bool OverlayScrollBar::eventFilter(QObject* watched, QEvent* event) {
    // The type first: while the area is being destroyed its children still send events here,
    // and it is no longer a scroll area to ask for its viewport.
    if (event->type() == QEvent::Resize && watched == area->viewport()) {
        place();
        follow();
    }
    return QScrollBar::eventFilter(watched, event);
}

} // namespace vettra
