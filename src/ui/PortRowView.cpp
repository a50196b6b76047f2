/*
 * Draws one port row and turns pointer events on it into hover, copy, pin and kill feedback.
 * PortRowPainter::layout() computes the rectangles from the inputs, and both paint() and hitTest()
 * go through it, so clicks land on what is drawn as long as both get the same arguments.
 * PortRowView maps mouse positions to parts and passes them to its PortRowState, which updates its
 * EasedFlag values and emits changed(); the view answers by repainting, and paint() reads the
 * eased values back. Owner callbacks run from PortRowState::click(), and the owner reports the
 * resulting pin state through setInputs().
 */
#include "ui/PortRowView.h"

#include "platform/Symbols.h"
#include "scanner/ProcessDetails.h"
#include "stores/Defaults.h"
#include "ui/Localized.h"
#include "ui/PanelStyle.h"
#include "ui/PortDetailsToolTip.h"
#include "ui/ProcessIconView.h"
#include "ui/ProcessIcons.h"

#include <QClipboard>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>

#include <algorithm>

namespace vettra {

// ---- EasedFlag ------------------------------------------------------------------------------

EasedFlag::EasedFlag(QObject* owner, int durationMs, std::function<void()> onFrame)
    : animation(new QVariantAnimation(owner)) {
    // The animation is a child of owner, which deletes it; the flag keeps a plain pointer, so
    // owner must live at least as long as the flag. Both ends start at 0 to match a flag that is
    // off.
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(0.0);
    // With owner as the context object the connection ends with it, so onFrame is not called on a
    // destroyed owner.
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                     [onFrame = std::move(onFrame)](const QVariant&) {
                         if (onFrame)
                             onFrame();
                     });
}

void EasedFlag::set(bool next, bool animate) {
    // Setting the value it already has leaves a running animation alone, so repeated calls do not
    // restart it.
    if (next == on)
        return;
    on = next;
    const qreal from = progress();
    animation->stop();
    animation->setStartValue(from);
    animation->setEndValue(on ? 1.0 : 0.0);
    if (animate) {
        animation->start();
    } else {
        // Seeking to the end while stopped puts the end value in place without playing the
        // animation.
        animation->setCurrentTime(animation->duration());
    }
}

qreal EasedFlag::progress() const {
    // At rest the flag itself is the answer, exactly 0 or 1, whatever value the animation object
    // last held.
    if (animation->state() != QAbstractAnimation::Running)
        return on ? 1.0 : 0.0;
    return animation->currentValue().toReal();
}

// ---- PortRowState ---------------------------------------------------------------------------

PortRowState::PortRowState(bool isFavorite, PortListState::Scheduler scheduler_, QObject* parent)
    : QObject(parent)
    , scheduler(std::move(scheduler_))
    , lastIsFavorite(isFavorite)
    , starHover(this, 100, [this] { Q_EMIT changed(); })
    , killHover(this, 100, [this] { Q_EMIT changed(); })
    , copied(this, 150, [this] { Q_EMIT changed(); })
    , favorite(this, 80, [this] { Q_EMIT changed(); }) {
    // A row built as pinned reports a favorite progress of 1 at once, with nothing to play.
    favorite.set(isFavorite, false);
}

void PortRowState::setHoveredPart(PortRowPart part) {
    // Every part other than None lies within the row, so hovering the star counts as hovering the
    // row too. Moving from Label to Marker changes none of the three flags and emits nothing.
    const bool row = part != PortRowPart::None;
    const bool star = part == PortRowPart::Star;
    const bool kill = part == PortRowPart::Kill;
    if (row == rowHovered && star == starHover.value() && kill == killHover.value())
        return;
    rowHovered = row;
    starHover.set(star);
    killHover.set(kill);
    // The plain row hover has no eased flag, so this signal is what gets its background repainted.
    Q_EMIT changed();
}

void PortRowState::syncFavorite(bool isFavorite) {
    // The value passed in counts only while no optimistic value is set.
    favorite.set(effectiveFavorite(isFavorite));
}

void PortRowState::observeFavorite(bool isFavorite) {
    // A rebuild with the same pin state must not drop the optimistic value. Example: the star of
    // an unpinned row is clicked and optimistic becomes true; a rebuild still saying false returns
    // here and the star stays pinned, and the later true clears optimistic with no visible change.
    if (isFavorite == lastIsFavorite)
        return;
    lastIsFavorite = isFavorite;
    // Cleared before syncFavorite(), which would otherwise pick the stale optimistic value over
    // the new one.
    optimistic.reset();
    syncFavorite(isFavorite);
    Q_EMIT changed();
}

void PortRowState::setCopied(bool on) {
    // Late resets arrive here too. With clicks at 0 and 1000 ms, the first reset at 1500 ms turns
    // the text off and the second at 2500 ms finds nothing to do.
    if (on == copied.value())
        return;
    copied.set(on);
    Q_EMIT changed();
}

void PortRowState::click(PortRowPart part, const PortRowInputs& inputs,
                         const PortRowActions& actions) {
    switch (part) {
    case PortRowPart::Star:
        // The toggle starts from what is shown, not from the last reported state, so two quick
        // clicks go to pinned and back. The callback comes last: an owner that calls setInputs()
        // from inside it then clears the optimistic value, whereas calling it first would make
        // this line invert the already updated state.
        optimistic = !effectiveFavorite(lastIsFavorite);
        syncFavorite(lastIsFavorite);
        Q_EMIT changed();
        if (actions.onToggleFavorite)
            actions.onToggleFavorite();
        break;
    case PortRowPart::Label:
    case PortRowPart::Marker: {
        // The write's outcome is not examined: the feedback shows either way.
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(QStringLiteral(":%1").arg(inputs.process.port()));
        setCopied(true);
        // Each click ends its own feedback; a reset is never cancelled, and it does nothing
        // once the row has left the list.
        QPointer<PortRowState> self(this);
        auto reset = [self] {
            if (self)
                self->setCopied(false);
        };
        // Without a scheduler the reset falls back to a precise Qt timer, since a coarse one may
        // be off by about 5 percent, 75 ms here.
        if (scheduler)
            scheduler(copiedResetMs, reset);
        else
            QTimer::singleShot(copiedResetMs, Qt::PreciseTimer, reset);
        break;
    }
    case PortRowPart::Kill:
        // layout() gives no kill rectangle to inactive rows or rows without a kill action; the
        // test also covers callers that pass a part without a hit test.
        if (inputs.isActive && inputs.hasKill && actions.onKill)
            actions.onKill();
        break;
    case PortRowPart::None:
    case PortRowPart::Row:
        break;
    }
}

// ---- PortRowPainter -------------------------------------------------------------------------

namespace PortRowPainter {

namespace {

// The label starts 80 from the row's left edge: 16 padding, 20 star, 10 gap, 24 icon, 10 gap.
constexpr qreal hPadding = 16;
constexpr qreal vPadding = 10;
constexpr qreal spacing = 10;
constexpr qreal starFrame = 20;
constexpr qreal iconFrame = 24;
constexpr qreal lineGap = 2;
constexpr qreal markerGap = 5;

// The fonts are declared before the QFontMetricsF members because members are initialised in
// declaration order and the metrics are built from them.
struct Metrics {
    QFont port = PanelStyle::monospacedBody();
    QFont name = PanelStyle::caption();
    QFont pid = PanelStyle::caption2();
    QFont local = PanelStyle::badge(9, QFont::Medium);
    QFont lan = PanelStyle::badge(9, QFont::Bold);
    QFontMetricsF portMetrics{port};
    QFontMetricsF nameMetrics{name};
    QFontMetricsF pidMetrics{pid};
    qreal killFrame = std::ceil(PanelStyle::symbolSize(15)) + 2;
    qreal lockSize = std::ceil(PanelStyle::symbolSize(9)) + 2;
    qreal networkSize = std::ceil(PanelStyle::symbolSize(10)) + 2;

    qreal badgeHeight() const { return QFontMetricsF(lan).height() + 4; }
    // Takes the tallest of port text, badge and network symbol even when the row draws no marker,
    // so the height depends on the fonts alone and a row does not jump when its marker disappears
    // during copy feedback.
    qreal line1Height() const {
        return std::max({portMetrics.height(), badgeHeight(), networkSize});
    }
    qreal labelHeight() const { return line1Height() + lineGap + nameMetrics.height(); }
    qreal contentHeight() const {
        return std::max({starFrame, iconFrame, labelHeight(), killFrame});
    }
};

// The reference stays valid only until a call that finds a different application font, which frees
// the old object; fetch it again for each operation instead of storing it. The cache has no
// locking, so calls belong on the GUI thread.
const Metrics& metrics() {
    // Fonts follow the application font; remember the metrics for the font they were made for.
    static QFont madeFor;
    static std::unique_ptr<Metrics> cached;
    const QFont current = QGuiApplication::font();
    // A default QFont can already equal the application font, so the first build relies on the
    // null test.
    if (!cached || !(madeFor == current)) {
        cached = std::make_unique<Metrics>();
        madeFor = current;
    }
    return *cached;
}

QString portText(const PortRowInputs& inputs) {
    return QStringLiteral(":%1").arg(inputs.process.port());
}

// The second line: the process name, then its project when known ("node · shop").
QString nameLine(const PortRowInputs& inputs) {
    return ProcessDetails::nameWithProject(inputs.process.processName(), inputs.process.details());
}

// Another user's port has no process id this user could use.
bool showsPid(const PortRowInputs& inputs) {
    // Details can be missing; an active row without them shows its pid.
    const ProcessDetails* d = inputs.process.details();
    return inputs.isActive && !(d && d->isOtherUser);
}

QString badgeText(bool isLocalOnly) {
    return isLocalOnly ? localized("local") : localized("LAN");
}

// Sizes the marker for what paint() draws: a square for a symbol, or the text with 4 on either
// side and 2 above and below. The font must be the one paint() uses for that badge, or the text
// would not fit its box.
QSizeF markerSize(const Metrics& m, const PortRowInputs& inputs, bool useIconIndicator) {
    const bool local = inputs.process.isLocalOnly();
    if (useIconIndicator) {
        const qreal side = local ? m.lockSize : m.networkSize;
        return {side, side};
    }
    const QFontMetricsF fm(local ? m.local : m.lan);
    return {fm.horizontalAdvance(badgeText(local)) + 8, fm.height() + 4};
}

// Only the vertical position is centred; x is used as given. In a band from 10 to 34, a height of
// 20 gives y = 22 - 10 = 12.
QRectF centredIn(const QRectF& outer, qreal width, qreal height, qreal x) {
    return {x, outer.center().y() - height / 2, width, height};
}

// Linear per channel, with t from 0 (a) to 1 (b). Alpha is blended too, which lets the plain star
// go from a faint to a full version of the same colour.
QColor mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void paintSymbol(QPainter* p, const QRectF& frame, const QString& name, qreal size,
                 const QColor& color, QFont::Weight weight, qreal scale, qreal opacity) {
    if (opacity <= 0)
        return;
    p->save();
    p->setOpacity(p->opacity() * opacity);
    // Moving the origin to the frame's centre before scaling makes the symbol grow evenly in
    // place; scaling alone would also shift it. The rectangle from layout() is unchanged, so the
    // click target does not grow.
    if (scale != 1.0) {
        p->translate(frame.center());
        p->scale(scale, scale);
        p->translate(-frame.center());
    }
    Symbols::paint(p, frame, name, size, color, weight);
    p->restore();
}

} // namespace

int rowHeight() {
    // Rounded up to a whole number, so a fractional font height does not cut into the padding.
    return int(std::ceil(metrics().contentHeight() + 2 * vPadding));
}

Layout layout(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
              bool showCopied) {
    const Metrics& m = metrics();
    Layout l;
    // The height comes from rowHeight(), not from rect, so extra height below the row is neither
    // painted nor hit.
    l.row = QRectF(rect.left(), rect.top(), rect.width(), rowHeight());
    const QRectF content = l.row.adjusted(hPadding, vPadding, -hPadding, -vPadding);
    qreal x = content.left();
    l.star = centredIn(content, starFrame, starFrame, x);
    x += starFrame + spacing;
    l.icon = centredIn(content, iconFrame, iconFrame, x);
    x += iconFrame + spacing;

    // Right-hand side, from the edge inwards.
    qreal right = content.right();
    // Each item present takes its width plus a gap off the right edge, and an absent one takes
    // nothing. In a row 320 wide, right starts at 304; a kill frame of 20 would occupy 284 to 304
    // and leave right at 274 for the pid.
    if (inputs.isActive && inputs.hasKill) {
        l.kill = centredIn(content, m.killFrame, m.killFrame, right - m.killFrame);
        right -= m.killFrame + spacing;
    }
    if (showsPid(inputs)) {
        const QString pid = QStringLiteral("PID %1").arg(inputs.process.pid());
        const qreal w = m.pidMetrics.horizontalAdvance(pid);
        l.pid = centredIn(content, w, m.pidMetrics.height(), right - w);
        right -= w + spacing;
    }

    // Clamped because in a narrow row right can end up left of x, and the label would get a
    // negative width.
    const qreal available = std::max<qreal>(0, right - x);
    const QString port = showCopied ? localized("copied!") : portText(inputs);
    const qreal portWidth = m.portMetrics.horizontalAdvance(port);
    // While the copied text shows, the marker has no rectangle and cannot be hit, so a pointer
    // still resting there falls through to Label or Row.
    const bool hasMarker = inputs.isActive && !showCopied;
    const QSizeF marker = hasMarker ? markerSize(m, inputs, useIconIndicator) : QSizeF();
    const qreal line1Width = portWidth + (hasMarker ? markerGap + marker.width() : 0);
    const qreal nameWidth = m.nameMetrics.horizontalAdvance(nameLine(inputs));
    // The label is as wide as its longer line, up to the space left, so the empty stretch beyond
    // it belongs to the row and does not copy on a click. With 224 available, a first line of 90
    // and a name of 130 give 130.
    const qreal labelWidth = std::min(available, std::max(line1Width, nameWidth));

    const qreal top = content.center().y() - m.labelHeight() / 2;
    l.label = QRectF(x, top, labelWidth, m.labelHeight());
    const QRectF line1(x, top, labelWidth, m.line1Height());
    l.port = centredIn(line1, portWidth, m.portMetrics.height(), x);
    if (hasMarker)
        l.marker = centredIn(line1, marker.width(), marker.height(), x + portWidth + markerGap);
    l.name = QRectF(x, line1.bottom() + lineGap, labelWidth, m.nameMetrics.height());
    return l;
}

PortRowPart hitTest(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
                    bool showCopied, const QPointF& pos) {
    const Layout l = layout(rect, inputs, useIconIndicator, showCopied);
    // The order of the tests matters: the marker sits on the label's first line, so testing the
    // label first would hide it. The icon has no part of its own and counts as Row.
    if (!l.row.contains(pos))
        return PortRowPart::None;
    if (l.star.contains(pos))
        return PortRowPart::Star;
    if (!l.kill.isEmpty() && l.kill.contains(pos))
        return PortRowPart::Kill;
    if (!l.marker.isEmpty() && l.marker.contains(pos))
        return PortRowPart::Marker;
    if (l.label.contains(pos))
        return PortRowPart::Label;
    return PortRowPart::Row;
}

QString toolTip(PortRowPart part, const PortRowInputs& inputs, bool useIconIndicator) {
    switch (part) {
    case PortRowPart::Label:
        // The placeholder is replaced after translation, so each language can put the number where
        // it needs it.
        return PortDetailsToolTip::text(
            inputs.process,
            localized("Click to copy :%lld")
                .replace(QLatin1String("%lld"), QString::number(inputs.process.port())));
    case PortRowPart::Row:
        return PortDetailsToolTip::text(inputs.process);
    case PortRowPart::Marker:
        if (!useIconIndicator) // the badges carry their meaning in their text
            return toolTip(PortRowPart::Label, inputs, useIconIndicator);
        return inputs.process.isLocalOnly() ? localized("Local only")
                                            : localized("Exposed on local network");
    // The empty text for star, kill and None makes the view hide an open tooltip.
    default:
        return {};
    }
}

qreal starOpacity(bool effectiveFavorite, bool isStarHovered, bool isRowHovered) {
    if (effectiveFavorite)
        return 1.0;
    return (isStarHovered || isRowHovered) ? 0.55 : 0.18;
}

QString accessibleText(const PortRowInputs& inputs) {
    QString text =
        QStringLiteral(":%1 %2").arg(inputs.process.port()).arg(inputs.process.processName());
    if (inputs.isActive)
        text += QStringLiteral(" PID %1").arg(inputs.process.pid());
    return text;
}

void paint(QPainter* p, const QRectF& rect, const PortRowInputs& inputs, const PortRowState* state,
           bool useIconIndicator, const QPalette& palette) {
    using PanelStyle::color;
    using PanelStyle::withAlpha;
    const Metrics& m = metrics();
    const bool rowHovered = state && state->isRowHovered();
    const bool starHovered = state && state->isStarHovered();
    const bool showCopied = state && state->showCopied();
    const qreal copiedT = state ? state->copiedProgress() : 0.0;
    // Without a state the pin comes from the inputs; with one it comes from the state alone, so an
    // optimistic click shows before the inputs change.
    const qreal favT = state ? state->favoriteProgress() : (inputs.isFavorite ? 1.0 : 0.0);
    const qreal starT = state ? state->starHoverProgress() : 0.0;
    const qreal killT = state ? state->killHoverProgress() : 0.0;
    // While the label fades between texts, lay it out for the text being faded in.
    const Layout l = layout(rect, inputs, useIconIndicator, showCopied);

    // The outer save and restore keeps fonts, pens and opacity from leaking into what the caller
    // draws next with this painter.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);

    const QColor highlight = color(SystemColor::SelectedContentBackground, palette);
    // Selection wins over hover, so the two tints do not add up.
    if (inputs.isSelected)
        p->fillRect(l.row, withAlpha(highlight, 0.18));
    else if (rowHovered)
        p->fillRect(l.row, withAlpha(highlight, 0.08));

    // Star.
    {
        const QColor secondary = color(SystemColor::Secondary, palette);
        const QColor plain = mix(withAlpha(secondary, 0.35), secondary, starT);
        const QColor pinned =
            mix(color(SystemColor::Yellow, palette), color(SystemColor::Orange, palette), starT);
        const qreal scale = 1.0 + 0.2 * starT;
        const qreal size = PanelStyle::symbolSize(12);
        // Asks for the unpinned case even on a pinned row, because this is the outline star's own
        // opacity and favT then weighs it against the filled star. At favT 0.25 on a hovered row
        // the outline gets 0.75 × 0.55 = 0.4125 and the filled star 0.25.
        const qreal plainOpacity = starOpacity(false, starHovered, rowHovered);
        // An unpinned star the pointer left fades with the row, pinned and plain cross-fade.
        paintSymbol(p, l.star, QStringLiteral("star"), size, plain, QFont::Medium, scale,
                    (1.0 - favT) * plainOpacity);
        paintSymbol(p, l.star, QStringLiteral("star.fill"), size, pinned, QFont::Medium, scale,
                    favT);
    }

    ProcessIconView::paint(p, l.icon, inputs.process.pid(), inputs.process.processName(), palette,
                           inputs.isActive ? 1.0 : 0.35);

    // Port label or the copy feedback, cross-faded.
    {
        const QColor portColor = inputs.isActive ? color(SystemColor::Primary, palette)
                                                 : color(SystemColor::Secondary, palette);
        p->setFont(m.port);
        // Both versions are laid out because they can be visible together and differ in text width
        // and marker; l fits only one of them.
        const Layout plainLayout = layout(rect, inputs, useIconIndicator, false);
        const Layout copiedLayout = layout(rect, inputs, useIconIndicator, true);
        if (copiedT < 1.0) {
            p->setOpacity(1.0 - copiedT);
            p->setPen(portColor);
            p->drawText(plainLayout.port, Qt::AlignLeft | Qt::AlignVCenter, portText(inputs));
            // The marker goes with the port text and shares its opacity. Inactive rows have an
            // empty rectangle here.
            if (!plainLayout.marker.isEmpty()) {
                const QRectF r = plainLayout.marker;
                const bool local = inputs.process.isLocalOnly();
                if (useIconIndicator) {
                    if (local)
                        Symbols::paint(p, r, QStringLiteral("lock.fill"), PanelStyle::symbolSize(9),
                                       withAlpha(color(SystemColor::Secondary, palette), 0.35),
                                       QFont::Medium);
                    else
                        Symbols::paint(p, r, QStringLiteral("network"), PanelStyle::symbolSize(10),
                                       withAlpha(color(SystemColor::Orange, palette), 0.85),
                                       QFont::Medium);
                } else {
                    const QColor text = local
                                            ? withAlpha(color(SystemColor::Secondary, palette), 0.5)
                                            : color(SystemColor::Orange, palette);
                    const QColor fill =
                        local ? withAlpha(color(SystemColor::SecondaryFill, palette), 0.08)
                              : withAlpha(color(SystemColor::Orange, palette), 0.12);
                    QPainterPath shape;
                    shape.addRoundedRect(r, 3, 3);
                    p->fillPath(shape, fill);
                    p->setFont(local ? m.local : m.lan);
                    p->setPen(text);
                    p->drawText(r, Qt::AlignCenter, badgeText(local));
                }
            }
        }
        if (copiedT > 0.0) {
            p->setOpacity(copiedT);
            // Set again because a text badge may have left its own font on the painter.
            p->setFont(m.port);
            p->setPen(color(SystemColor::Green, palette));
            p->drawText(copiedLayout.port, Qt::AlignLeft | Qt::AlignVCenter, localized("copied!"));
        }
        // The cross-fade can leave a partial opacity behind, which the name, pid and kill button
        // must not inherit.
        p->setOpacity(1.0);
    }

    p->setFont(m.name);
    p->setPen(color(SystemColor::Secondary, palette));
    // The ellipsis appears only when space ran out, since the label is otherwise at least as wide
    // as the name.
    p->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter,
                m.nameMetrics.elidedText(nameLine(inputs), Qt::ElideRight, l.name.width()));

    // An empty rectangle is how layout() reports an absent item, so its conditions are not
    // repeated here.
    if (!l.pid.isEmpty()) {
        p->setFont(m.pid);
        p->setPen(color(SystemColor::Tertiary, palette));
        p->drawText(l.pid, Qt::AlignLeft | Qt::AlignVCenter,
                    QStringLiteral("PID %1").arg(inputs.process.pid()));
    }

    if (!l.kill.isEmpty()) {
        const QColor idle = color(SystemColor::Tertiary, palette);
        paintSymbol(p, l.kill, QStringLiteral("xmark.circle.fill"), PanelStyle::symbolSize(15),
                    mix(idle, color(SystemColor::Red, palette), killT), QFont::Normal,
                    1.0 + 0.1 * killT, 1.0);
    }
    p->restore();
}

} // namespace PortRowPainter

// ---- PortRowView ----------------------------------------------------------------------------

bool useIconIndicator(const Defaults& defaults) {
    return defaults.boolValue(QStringLiteral("useIconIndicator")).value_or(true);
}

// The member in is declared before actions, so hasKill is read from onKill before onKill is moved
// away; swapping the two members would make it read a moved-from function.
PortRowView::PortRowView(PortProcess process, bool isActive, bool isSelected, bool isFavorite,
                         std::function<void()> onKill, std::function<void()> onToggleFavorite,
                         Defaults* defaults, QWidget* parent)
    : QWidget(parent)
    , in{std::move(process), isActive, isSelected, isFavorite, static_cast<bool>(onKill)}
    , actions{std::move(onKill), std::move(onToggleFavorite)}
    , rowState(new PortRowState(isFavorite, {}, this)) {
    // Without tracking, move events arrive only while a button is held, and hover would not follow
    // the pointer.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    connect(rowState, &PortRowState::changed, this, qOverload<>(&QWidget::update));
    if (in.process.pid() > 0)
        connect(&ProcessIcons::shared(), &ProcessIcons::changed, this,
                qOverload<>(&QWidget::update));
    if (defaults) {
        iconIndicator = vettra::useIconIndicator(*defaults);
        // The lambda uses defaults only in answer to that object's own signal, so the pointer is
        // not touched once defaults is gone.
        connect(defaults, &Defaults::changed, this, [this, defaults](const QString& key) {
            if (key == QLatin1String("useIconIndicator"))
                setUseIconIndicator(vettra::useIconIndicator(*defaults));
        });
    }
    updateAccessibleName();
}

// The process stays as constructed. The explicit update() is needed because activity and selection
// are not part of PortRowState and emit no signal of their own.
void PortRowView::setInputs(bool isActive, bool isSelected, bool isFavorite) {
    in.isActive = isActive;
    in.isSelected = isSelected;
    in.isFavorite = isFavorite;
    in.hasKill = static_cast<bool>(actions.onKill);
    rowState->observeFavorite(isFavorite);
    updateAccessibleName();
    update();
}

void PortRowView::setUseIconIndicator(bool on) {
    if (on == iconIndicator)
        return;
    iconIndicator = on;
    update();
}

// Applies to copy feedback started from now on; a reset already scheduled still runs. An empty
// scheduler brings back the Qt timer.
void PortRowView::setScheduler(PortListState::Scheduler scheduler) {
    rowState->setScheduler(std::move(scheduler));
}

void PortRowView::updateAccessibleName() {
    setAccessibleName(PortRowPainter::accessibleText(in));
}

QSize PortRowView::sizeHint() const {
    return {320, PortRowPainter::rowHeight()};
}

PortRowPainter::Layout PortRowView::currentLayout() const {
    return PortRowPainter::layout(QRectF(rect()), in, iconIndicator, rowState->showCopied());
}

PortRowPart PortRowView::partAt(const QPointF& pos) const {
    // Uses the same rectangle, marker style and copied flag as painting, which keeps hits in line
    // with the picture.
    return PortRowPainter::hitTest(QRectF(rect()), in, iconIndicator, rowState->showCopied(), pos);
}

void PortRowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PortRowPainter::paint(&painter, QRectF(rect()), in, rowState, iconIndicator, palette());
}

void PortRowView::mouseMoveEvent(QMouseEvent* event) {
    rowState->setHoveredPart(partAt(event->position()));
}

void PortRowView::mousePressEvent(QMouseEvent* event) {
    // Another button clears the pending press: left down on the star, right down, left up does
    // nothing.
    pressed = event->button() == Qt::LeftButton ? partAt(event->position()) : PortRowPart::None;
}

void PortRowView::mouseReleaseEvent(QMouseEvent* event) {
    // Parts are compared exactly, so a press on Label released on Marker does nothing, although a
    // click on either one copies the port.
    const PortRowPart part = partAt(event->position());
    // A button acts when the press and the release are both on it.
    if (event->button() == Qt::LeftButton && part == pressed)
        rowState->click(part, in, actions);
    // This write comes after the owner's callbacks, so they must not delete the widget directly;
    // deleteLater() keeps it valid up to here.
    pressed = PortRowPart::None;
}

void PortRowView::leaveEvent(QEvent*) {
    // No move event reports a pointer that is already outside, so hover has to be cleared here.
    rowState->setHoveredPart(PortRowPart::None);
}

bool PortRowView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = PortRowPainter::toolTip(partAt(help->pos()), in, iconIndicator);
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        // Reported as handled even without a text, so the base class does not process the event
        // further.
        return true;
    }
    return QWidget::event(event);
}

} // namespace vettra
