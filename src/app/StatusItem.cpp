#include "app/StatusItem.h"

#include "platform/StatusNotifierItem.h"
#include "platform/SystemColors.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

namespace vettra {

namespace {

constexpr int trayLookMs = 3000; // how often Vettra looks for an XEmbed tray while it has no host

} // namespace

StatusItem::StatusItem(std::function<void()> activated, QObject* parent,
                       const QString& connectionName)
    : QObject(parent)
    , connection(connectionName)
    , onActivated(std::move(activated)) {
    item = std::make_unique<StatusNotifierItem>(QStringLiteral("vettra"), connection);
    item->setToolTip(QStringLiteral("Vettra"));
    // Every button of the host does what a click on the icon does: the panel holds everything.
    connect(item.get(), &StatusNotifierItem::activated, this, &StatusItem::activatedAt);
    connect(item.get(), &StatusNotifierItem::secondaryActivated, this, &StatusItem::activatedAt);
    connect(item.get(), &StatusNotifierItem::contextMenuRequested, this, &StatusItem::activatedAt);
    connect(item.get(), &StatusNotifierItem::registrationChanged, this, &StatusItem::chooseHost);
    lookForTray.setInterval(trayLookMs);
    connect(&lookForTray, &QTimer::timeout, this, &StatusItem::chooseHost);
    // The panel's colours follow the desktop theme; redraw the symbol when they change.
    qApp->installEventFilter(this);
    chooseHost();
    redraw();
}

StatusItem::~StatusItem() {
    if (qApp)
        qApp->removeEventFilter(this);
    delete tray;
}

void StatusItem::chooseHost() {
    // Qt's own tray icon becomes a StatusNotifierItem of its own where a watcher runs: it is made
    // only while none does, so that it is the XEmbed icon, and never beside Vettra's item.
    const bool watched = item->isRegistered() || StatusNotifierItem::watcherPresent(connection);
    if (watched) {
        delete tray;
    } else if (!tray) {
        tray = new QSystemTrayIcon(this);
        tray->setToolTip(QStringLiteral("Vettra"));
        connect(tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason why) {
                    if (why != QSystemTrayIcon::Trigger)
                        return;
                    hasActivationPoint = false;
                    if (onActivated)
                        onActivated();
                });
        tray->setIcon(shownIcon);
        tray->show();
    }
    const bool host = hasHost();
    // Looked for again while there is none, so that a tray that comes later is found.
    if (host)
        lookForTray.stop();
    else if (!lookForTray.isActive())
        lookForTray.start();
    if (hostKnown && host == hadHost)
        return;
    hostKnown = true;
    hadHost = host;
    if (onHostChanged)
        onHostChanged();
}

bool StatusItem::hasHost() const {
    // Right after launch the registration is still on its way: a watcher on the bus will take it.
    if (item->isRegistered() || (!tray && StatusNotifierItem::watcherPresent(connection)))
        return true;
    return tray && QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItem::activatedAt(QPoint at) {
    // (0, 0) is what hosts send when they do not say where the icon is.
    hasActivationPoint = !at.isNull();
    activationPoint = at;
    if (onActivated)
        onActivated();
}

void StatusItem::setBadgeVisible(bool visible) {
    if (visible == badge && !shownIcon.isNull())
        return;
    badge = visible;
    redraw();
}

QRect StatusItem::geometry() const {
    if (item->isRegistered())
        return hasActivationPoint ? QRect(activationPoint, QSize(1, 1)) : QRect();
    return tray ? tray->geometry() : QRect();
}

bool StatusItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        redraw();
    return QObject::eventFilter(watched, event);
}

bool StatusItem::isTrayDark() {
    const QStringList desktops =
        qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& desktop : desktops)
        if (desktop.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0)
            return true;
    return isDark(QGuiApplication::palette());
}

void StatusItem::redraw() {
    const bool dark = isTrayDark();
    shownIcon = icon(badge, dark);
    QList<QImage> sizes;
    for (int size : {16, 22, 24, 32, 48})
        sizes.append(render(size, badge, dark).toImage());
    item->setIcon(sizes);
    if (tray)
        tray->setIcon(shownIcon);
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
