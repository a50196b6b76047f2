#include "app/StatusItem.h"

#include "platform/SystemColors.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

namespace vettra {

StatusItem::StatusItem(std::function<void()> activated, QObject* parent)
    : QObject(parent)
    , tray(new QSystemTrayIcon(this))
    , onActivated(std::move(activated)) {
    tray->setToolTip(QStringLiteral("Vettra"));
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger && onActivated)
            onActivated();
    });
    // The panel's colours follow the desktop theme; redraw the symbol when they change.
    qApp->installEventFilter(this);
    redraw();
    tray->show();
}

StatusItem::~StatusItem() {
    if (qApp)
        qApp->removeEventFilter(this);
}

void StatusItem::setBadgeVisible(bool visible) {
    if (visible == badge && !tray->icon().isNull())
        return;
    badge = visible;
    redraw();
}

QRect StatusItem::geometry() const {
    return tray->geometry();
}

bool StatusItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        redraw();
    return QObject::eventFilter(watched, event);
}

void StatusItem::redraw() {
    tray->setIcon(icon(badge, isDark(QGuiApplication::palette())));
}

QPixmap StatusItem::render(int size, bool withDot, bool darkPanel, const QString& symbol) {
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);

    // The symbol takes three quarters of the height; with the dot it moves left to make room.
    const qreal glyph = size * 0.75;
    const qreal dot = qMax<qreal>(3.0, size * 0.22);
    const qreal left = withDot ? 0.0 : (size - glyph) / 2.0;
    const QRectF glyphRect(left, (size - glyph) / 2.0, glyph, glyph);

    QSvgRenderer renderer(symbol);
    if (renderer.isValid()) {
        QImage mask(size, size, QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            QPainter p(&mask);
            p.setRenderHint(QPainter::Antialiasing);
            renderer.render(&p, glyphRect);
            // Keep the drawing's shape, in the panel's foreground colour.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(mask.rect(), systemColor(SystemColor::Primary, darkPanel));
        }
        // A faint rim in the other theme's ink keeps the symbol readable on a tray whose
        // background does not match the theme (XEmbed trays often paint black behind icons).
        QImage ring(size, size, QImage::Format_ARGB32_Premultiplied);
        ring.fill(Qt::transparent);
        {
            QPainter p(&ring);
            const int r = qMax(1, size / 24);
            for (int dx = -r; dx <= r; dx += r)
                for (int dy = -r; dy <= r; dy += r)
                    if (dx || dy)
                        p.drawImage(dx, dy, mask);
            QColor rimColor = systemColor(SystemColor::Primary, !darkPanel);
            rimColor.setAlphaF(0.45);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(ring.rect(), rimColor);
            // Only around the symbol, never under it, so the symbol keeps its own ink.
            p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
            p.drawImage(0, 0, mask);
        }
        QPainter p(&canvas);
        p.drawImage(0, 0, ring);
        p.drawImage(0, 0, mask);
    }
    if (withDot) {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(systemColor(SystemColor::Orange, darkPanel));
        const qreal gap = (size - glyph - dot) / 2.0;
        p.drawEllipse(QRectF(glyph + gap, (size - dot) / 2.0, dot, dot));
    }
    return QPixmap::fromImage(canvas);
}

QIcon StatusItem::icon(bool withDot, bool darkPanel, const QString& symbol) {
    QIcon result;
    for (int size : {16, 22, 24, 32, 48, 64})
        result.addPixmap(render(size, withDot, darkPanel, symbol));
    return result;
}

} // namespace vettra
