/*
 * Draws a process's icon, both as a widget and for list delegates. Every path ends in the paint
 * overload that takes an optional icon: it draws that icon if there is one, else the symbol
 * symbolFor finds for the name, else a generic terminal. The pid overload gets the icon from the
 * shared ProcessIcons, which may not know it yet, so a symbol can be shown first and replaced on a
 * later repaint. appIcon is the separate, synchronous search, which the drawing here does not
 * call.
 */
#include "ui/ProcessIconView.h"

#include "desktop/DesktopEntries.h"
#include "desktop/Symbols.h"
#include "ui/ProcessIcons.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace vettra {
namespace {

// Symbol size and corner radius are meant for a square of kSide; paint scales both with the square
// it draws in.
constexpr qreal kSymbolPoints = 10;
constexpr qreal kCornerRadius = 5;
constexpr qreal kKnownFillOpacity = 0.15;
constexpr qreal kGenericFillOpacity = 0.12;

// Built on first use; a function-local static is initialised exactly once even when several
// threads ask at the same moment, and is only read afterwards.
const QHash<QString, ProcessIconView::KnownProcess>& knownProcesses() {
    using K = ProcessIconView::KnownProcess;
    // Keys must be lower case and free of spaces: symbolFor lowers the name and, failing a full
    // match, looks up only the part before the first space. An entry that breaks this could not be
    // found by its usual name.
    static const QHash<QString, K> table = {
        {QStringLiteral("node"),
         K{"chevron.left.forwardslash.chevron.right", SystemColor::Green, {}}},
        {QStringLiteral("python"), K{"function", SystemColor::Blue, {}}},
        {QStringLiteral("python3"), K{"function", SystemColor::Blue, {}}},
        {QStringLiteral("ruby"), K{"r.circle.fill", SystemColor::Red, {}}},
        {QStringLiteral("java"), K{"cup.and.saucer.fill", SystemColor::Orange, {}}},
        {QStringLiteral("nginx"), K{"globe", SystemColor::Green, {}}},
        {QStringLiteral("postgres"), K{"cylinder.fill", SystemColor::Indigo, {}}},
        {QStringLiteral("postgresql"), K{"cylinder.fill", SystemColor::Indigo, {}}},
        {QStringLiteral("redis-server"), K{"memorychip.fill", SystemColor::Red, {}}},
        {QStringLiteral("redis"), K{"memorychip.fill", SystemColor::Red, {}}},
        {QStringLiteral("mongod"), K{"leaf.fill", SystemColor::Green, {}}},
        {QStringLiteral("bun"), K{"b.circle.fill", SystemColor::Orange, {}}},
        {QStringLiteral("deno"),
         K{"d.circle.fill", SystemColor::Primary, QColor::fromRgbF(0.1f, 0.1f, 0.1f, 1.0f)}},
        {QStringLiteral("php"), K{"p.circle.fill", SystemColor::Purple, {}}},
        {QStringLiteral("puma"), K{"server.rack", SystemColor::Red, {}}},
        {QStringLiteral("go"), K{"hare.fill", SystemColor::Cyan, {}}},
        {QStringLiteral("gopls"), K{"hare.fill", SystemColor::Cyan, {}}},
        {QStringLiteral("vite"), K{"bolt.fill", SystemColor::Yellow, {}}},
        {QStringLiteral("caddy"), K{"lock.shield.fill", SystemColor::Blue, {}}},
        {QStringLiteral("docker"), K{"shippingbox.fill", SystemColor::Blue, {}}},
    };
    return table;
}

} // namespace

// Picks the tint for the panel's theme. Without a fixed colour the system colour decides. A fixed
// colour is kept unless the panel is dark and its lightness is below 0.2: the 0.1 grey of "deno"
// then becomes 0.9 grey with the same alpha.
QColor ProcessIconView::KnownProcess::resolvedColor(bool dark) const {
    if (!fixedColor)
        return systemColor(color, dark);
    // Near black vanishes on a dark panel; there the same ink is drawn near white.
    if (dark && fixedColor->lightnessF() < 0.2)
        return QColor::fromRgbF(0.9f, 0.9f, 0.9f, static_cast<float>(fixedColor->alphaF()));
    return *fixedColor;
}

ProcessIconView::ProcessIconView(qint64 pidValue, QString name, QWidget* parent)
    : QWidget(parent)
    , pid(pidValue)
    , processName(std::move(name)) {
    setFixedSize(kSide, kSide);
    setAttribute(Qt::WA_TranslucentBackground);
    // The icon is worked out in the background; draw again once it is known.
    if (pid > 0)
        connect(&ProcessIcons::shared(), &ProcessIcons::changed, this,
                qOverload<>(&QWidget::update));
}

void ProcessIconView::setOpacity(qreal opacity) {
    if (qFuzzyCompare(opacity, iconOpacity))
        return;
    iconOpacity = opacity;
    update();
}

std::optional<QIcon> ProcessIconView::appIcon(qint64 pid, const QString& processName,
                                              const DesktopIndex& index) {
    if (pid <= 0)
        return std::nullopt;
    if (const auto own = index.applicationOf(pid)) {
        // An application can be found and still yield a null icon, for instance when its icon
        // cannot be loaded; the search then goes on by name instead of returning an empty icon.
        if (QIcon icon = own->loadIcon(); !icon.isNull())
            return icon;
    }
    // Not an application, or one without an icon: the name, among running applications only.
    if (const auto named = index.runningApplicationNamed(processName)) {
        if (QIcon icon = named->loadIcon(); !icon.isNull())
            return icon;
    }
    return std::nullopt;
}

std::optional<ProcessIconView::KnownProcess>
ProcessIconView::symbolFor(const QString& processName) {
    // The full name is tried first, then its first word. "Redis-Server" matches at once as
    // "redis-server", while "nginx: worker process" yields "nginx:" with its colon, which is no
    // key, and so gets the generic symbol.
    const QString name = processName.toLower();
    const auto& table = knownProcesses();
    if (auto it = table.constFind(name); it != table.constEnd())
        return *it;
    // "python3 -m http.server" is python3; no key holds a space, so the first word decides.
    const qsizetype space = name.indexOf(u' ');
    if (space > 0) {
        if (auto it = table.constFind(name.left(space)); it != table.constEnd())
            return *it;
    }
    return std::nullopt;
}

// Asking for an icon the cache does not hold also queues the work and returns nothing for now. The
// widget repaints on ProcessIcons::changed; a delegate's view has to do so itself to show the icon
// once it arrives.
void ProcessIconView::paint(QPainter* painter, const QRectF& frame, qint64 pid,
                            const QString& processName, const QPalette& palette, qreal opacity) {
    // pid 0 is a pinned port without a listener: no application at all.
    paint(painter, frame, pid > 0 ? ProcessIcons::shared().icon(pid, processName) : std::nullopt,
          processName, palette, opacity);
}

void ProcessIconView::paint(QPainter* painter, const QRectF& frame,
                            const std::optional<QIcon>& icon, const QString& processName,
                            const QPalette& palette, qreal opacity) {
    if (!painter || !frame.isValid())
        return;
    // A frame of 40 by 30 gives side 30 and scale 1.25: the square starts 5 in from the left, the
    // symbol is 12.5 points and the corner radius 6.25. The validity check above rules out a zero
    // or negative side.
    const qreal side = std::min(frame.width(), frame.height());
    const qreal scale = side / kSide;
    const QRectF square(frame.center().x() - side / 2, frame.center().y() - side / 2, side, side);
    const bool dark = isDark(palette);

    painter->save();
    // Multiplied rather than set, so that a fade already on the painter still counts: 0.5 on the
    // painter and 0.35 here give 0.175.
    painter->setOpacity(painter->opacity() * opacity);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    if (icon && !icon->isNull()) {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The size is in logical units and the ratio is passed along, so a 24 unit square on a
        // screen with ratio 2 asks for 48 pixels and stays sharp.
        const QPixmap pixmap = icon->pixmap(QSize(int(side), int(side)), dpr);
        // The icon may come back smaller or not square. It is fitted whole and centred: 24 by 12
        // in a square of 24 leaves 6 above and below.
        const QSizeF fitted =
            pixmap.deviceIndependentSize().scaled(square.size(), Qt::KeepAspectRatio);
        const QRectF target(square.center().x() - fitted.width() / 2,
                            square.center().y() - fitted.height() / 2, fitted.width(),
                            fitted.height());
        // The corners are rounded on the icon's fitted area, not on the square, so a wide icon is
        // rounded too. Intersecting keeps a clip the caller has set, such as that of the row being
        // drawn.
        QPainterPath clip;
        clip.addRoundedRect(target, kCornerRadius * scale, kCornerRadius * scale);
        painter->setClipPath(clip, Qt::IntersectClip);
        // The source rectangle counts the pixmap's own pixels, unlike the target, so it is taken
        // from rect() and not from the logical size.
        painter->drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    } else if (const auto known = symbolFor(processName)) {
        const QColor color = known->resolvedColor(dark);
        painter->setPen(Qt::NoPen);
        painter->setBrush(withAlpha(color, kKnownFillOpacity));
        painter->drawEllipse(square);
        Symbols::paint(painter, square, known->symbol, kSymbolPoints * scale, color,
                       QFont::DemiBold);
    } else {
        painter->setPen(Qt::NoPen);
        painter->setBrush(
            withAlpha(systemColor(SystemColor::SecondaryFill, dark), kGenericFillOpacity));
        painter->drawEllipse(square);
        Symbols::paint(painter, square, QStringLiteral("terminal.fill"), kSymbolPoints * scale,
                       systemColor(SystemColor::Secondary, dark), QFont::Normal);
    }
    // Gives the caller back its opacity, clip, pen, brush and hints. Nothing returns between save
    // and here; an early return added above would break that balance.
    painter->restore();
}

void ProcessIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(&painter, QRectF(rect()), pid, processName, palette(), iconOpacity);
}

} // namespace vettra
