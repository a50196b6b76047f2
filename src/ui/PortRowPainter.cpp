/*
 * Works out where the parts of one port row go, draws them, and tells which part lies under a
 * point. geometry() is the shared source: hitTest() reads it through layout() and paint() draws
 * from it, so clicks match the picture as long as both get the same rectangle, inputs and copied
 * flag. For painting, feedbackOf() first turns the row's state into plain progress values, then
 * background, star, icon, label and details are drawn in that order. The font measurements behind
 * all this sit in one cache that is rebuilt when the application font changes.
 */
#include "ui/PortRowPainter.h"

#include "desktop/Symbols.h"
#include "scanner/ProcessDetails.h"
#include "ui/Localized.h"
#include "ui/PanelStyle.h"
#include "ui/PortDetailsToolTip.h"
#include "ui/ProcessIconView.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <memory>

namespace vettra::PortRowPainter {

namespace {

constexpr qreal hPadding = 16;
constexpr qreal vPadding = 10;
constexpr qreal spacing = 10;
constexpr qreal starFrame = 20;
constexpr qreal iconFrame = 24;
constexpr qreal lineGap = 2;
constexpr qreal markerGap = 5;

// Fonts, their metrics and the symbol frames for one application font. Members are initialised in
// the order they are declared, so each font has to stand before the metrics built from it.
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
    // Takes the tallest of port text, badge and network symbol, whichever marker the row really
    // shows. Switching between icons and badges therefore leaves the row height unchanged.
    qreal line1Height() const {
        return std::max({portMetrics.height(), badgeHeight(), networkSize});
    }
    qreal labelHeight() const { return line1Height() + lineGap + nameMetrics.height(); }
    qreal contentHeight() const {
        return std::max({starFrame, iconFrame, labelHeight(), killFrame});
    }
};

// The reference is good until a call finds another application font and replaces the cached
// object. Fetch it again in each function instead of storing it.
const Metrics& metrics() {
    // Fonts follow the application font; remember the metrics for the font they were made for.
    static QFont madeFor;
    static std::unique_ptr<Metrics> cached;
    const QFont current = QGuiApplication::font();
    // The null test is needed on the first call: madeFor is then a default font, which can already
    // equal the current one.
    if (!cached || !(madeFor == current)) {
        cached = std::make_unique<Metrics>();
        madeFor = current;
    }
    return *cached;
}

QString portText(const PortRowInputs& inputs) {
    return QStringLiteral(":%1").arg(inputs.process.port());
}

// "PID 4312", then "+1" when one more process holds the port (its tooltip names them).
QString pidText(const PortRowInputs& inputs) {
    // Holders beyond the shown process are only counted: pid 4312 with one other gives "PID 4312
    // +1", and with none just "PID 4312".
    const qsizetype others = inputs.process.otherHolderCount();
    if (others > 0)
        return QStringLiteral("PID %1 +%2").arg(inputs.process.pid()).arg(others);
    return QStringLiteral("PID %1").arg(inputs.process.pid());
}

// The second line: the process name, then its project when known ("node · shop").
QString nameLine(const PortRowInputs& inputs) {
    return ProcessDetails::nameWithProject(inputs.process.processName(), inputs.process.details());
}

// Another user's port, or one whose process cannot be inspected, has no process id this user
// could use.
bool showsPid(const PortRowInputs& inputs) {
    // Details may be null. An active row then shows its pid, because nothing is known that speaks
    // against it.
    const ProcessDetails* d = inputs.process.details();
    return inputs.isActive && !(d && (d->isOtherUser || d->isUninspectable));
}

QString badgeText(bool isLocalOnly) {
    return isLocalOnly ? Texts::tr("local") : Texts::tr("LAN");
}

// A symbol gets a square frame. A badge gets its text plus 8 in width and 4 in height, so the
// centred text has 4 free on each side and 2 above and below.
QSizeF markerSize(const Metrics& m, const PortRowInputs& inputs, bool useIconIndicator) {
    const bool local = inputs.process.isLocalOnly();
    if (useIconIndicator) {
        const qreal side = local ? m.lockSize : m.networkSize;
        return {side, side};
    }
    const QFontMetricsF fm(local ? m.local : m.lan);
    return {fm.horizontalAdvance(badgeText(local)) + 8, fm.height() + 4};
}

// Centres only vertically; x is the left edge of the result, not its middle.
QRectF centredIn(const QRectF& outer, qreal width, qreal height, qreal x) {
    return {x, outer.center().y() - height / 2, width, height};
}

// Where everything of a row goes. While the label fades between its two texts both are drawn,
// so both places are worked out with the rest, at once.
struct Geometry {
    Layout shown;       // the row as it is now: what the pointer hits, where name and pid go
    QRectF plainPort;   // ":port"
    QRectF plainMarker; // the scope marker beside it; empty when none is drawn
    QRectF copiedPort;  // "copied!"
};

// Lays the row out from both edges: star and icon from the left, kill button and pid from the
// right, and the label in what remains. With rect.left() at 0 the star starts at 16, the icon at
// 16 + 20 + 10 = 46 and the label at 46 + 24 + 10 = 80.
Geometry geometry(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
                  bool showCopied) {
    const Metrics& m = metrics();
    Geometry g;
    Layout& l = g.shown;
    // The height comes from rowHeight() and not from rect, which may include the divider's pixel.
    // Background and vertical centring thus stay the same with or without a divider.
    l.row = QRectF(rect.left(), rect.top(), rect.width(), rowHeight());
    const QRectF content = l.row.adjusted(hPadding, vPadding, -hPadding, -vPadding);
    qreal x = content.left();
    l.star = centredIn(content, starFrame, starFrame, x);
    x += starFrame + spacing;
    l.icon = centredIn(content, iconFrame, iconFrame, x);
    x += iconFrame + spacing;

    // Right-hand side, from the edge inwards.
    qreal right = content.right();
    // Space is taken only for what is shown, so without a kill button the pid moves out to the
    // edge, and without a pid the label may grow into its place.
    if (inputs.isActive && inputs.hasKill) {
        l.kill = centredIn(content, m.killFrame, m.killFrame, right - m.killFrame);
        right -= m.killFrame + spacing;
    }
    if (showsPid(inputs)) {
        const qreal w = m.pidMetrics.horizontalAdvance(pidText(inputs));
        l.pid = centredIn(content, w, m.pidMetrics.height(), right - w);
        right -= w + spacing;
    }

    // The label is as wide as its longer line, for the text shown now, within what is left.
    const qreal available = std::max<qreal>(0, right - x);
    const qreal plainWidth = m.portMetrics.horizontalAdvance(portText(inputs));
    const qreal copiedWidth = m.portMetrics.horizontalAdvance(Texts::tr("copied!"));
    const QSizeF marker =
        inputs.isActive ? markerSize(m, inputs, useIconIndicator) : QSizeF(); // not on copied!
    // With a port text of 40 and a marker of 12, the plain line is 40 + 5 + 12 = 57 wide. The
    // copied text counts alone, as it has no marker beside it.
    const qreal line1Width =
        showCopied ? copiedWidth : plainWidth + (inputs.isActive ? markerGap + marker.width() : 0);
    const qreal nameWidth = m.nameMetrics.horizontalAdvance(nameLine(inputs));
    // A name of 90 with only 70 available gives a label of 70, and paintDetails() then shortens
    // the name to fit.
    const qreal labelWidth = std::min(available, std::max(line1Width, nameWidth));

    const qreal top = content.center().y() - m.labelHeight() / 2;
    const QRectF line1(x, top, labelWidth, m.line1Height());
    // Both texts start at the same x and are placed whatever showCopied says, so neither moves
    // sideways during the fade.
    g.plainPort = centredIn(line1, plainWidth, m.portMetrics.height(), x);
    g.copiedPort = centredIn(line1, copiedWidth, m.portMetrics.height(), x);
    if (inputs.isActive)
        g.plainMarker =
            centredIn(line1, marker.width(), marker.height(), x + plainWidth + markerGap);
    l.label = QRectF(x, top, labelWidth, m.labelHeight());
    // The public layout describes just the text that showCopied selects. An empty marker here
    // keeps hitTest() from reporting one while the copied text is up.
    l.port = showCopied ? g.copiedPort : g.plainPort;
    l.marker = showCopied ? QRectF() : g.plainMarker;
    l.name = QRectF(x, line1.bottom() + lineGap, labelWidth, m.nameMetrics.height());
    return g;
}

// The row's feedback as drawn now; a row nobody has touched yet shows none.
struct Feedback {
    bool rowHovered = false;
    bool starHovered = false;
    bool showCopied = false;
    qreal copied = 0;   // the label's cross-fade to "copied!"
    qreal favorite = 0; // the star's cross-fade to pinned
    qreal star = 0;     // the star's hover
    qreal kill = 0;     // the kill button's hover
};

// Values are given by position, so their order must follow the fields of Feedback. Without a state
// the star still has to show a pinned port, so its progress is taken from the inputs as 1 or 0.
Feedback feedbackOf(const PortRowState* state, const PortRowInputs& inputs) {
    if (!state)
        return {false, false, false, 0.0, inputs.isFavorite ? 1.0 : 0.0, 0.0, 0.0};
    return {state->isRowHovered(),     state->isStarHovered(),    state->showCopied(),
            state->copiedProgress(),   state->favoriteProgress(), state->starHoverProgress(),
            state->killHoverProgress()};
}

// Blends each channel in a straight line, alpha included: t = 0 gives a, t = 1 gives b, and alpha
// 0.35 against 1.0 at t = 0.5 gives 0.675.
QColor mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void paintSymbol(QPainter* p, const QRectF& frame, const QString& name, qreal size,
                 const QColor& color, QFont::Weight weight, qreal scale, qreal opacity) {
    // Lets callers pass both halves of a cross-fade without checking which one is invisible.
    if (opacity <= 0)
        return;
    p->save();
    // Multiplies with the opacity already set, so a symbol inside a faded part fades along with
    // it.
    p->setOpacity(p->opacity() * opacity);
    if (scale != 1.0) {
        // Moving the origin to the frame's centre and back makes the symbol grow in place; scaling
        // alone would also shift it away from the painter's origin.
        p->translate(frame.center());
        p->scale(scale, scale);
        p->translate(-frame.center());
    }
    Symbols::paint(p, frame, name, size, color, weight);
    p->restore();
}

void paintBackground(QPainter* p, const QRectF& row, bool isSelected, bool isHovered,
                     const QPalette& palette) {
    // Selection wins over hover: the two tints are not added up, and a selected row looks the same
    // under the pointer.
    const QColor highlight = PanelStyle::color(SystemColor::SelectedContentBackground, palette);
    if (isSelected)
        p->fillRect(row, withAlpha(highlight, 0.18));
    else if (isHovered)
        p->fillRect(row, withAlpha(highlight, 0.08));
}

// Draws the outline and the filled star over each other, weighted by the pin progress. At
// f.favorite = 0.25 on a hovered row the outline has 0.75 × 0.55 = 0.4125 and the filled star
// 0.25. Hovering the star itself shifts both colours and enlarges both by up to a fifth.
void paintStar(QPainter* p, const QRectF& frame, const Feedback& f, const QPalette& palette) {
    using PanelStyle::color;
    const QColor secondary = color(SystemColor::Secondary, palette);
    const QColor plain = mix(withAlpha(secondary, 0.35), secondary, f.star);
    const QColor pinned =
        mix(color(SystemColor::Yellow, palette), color(SystemColor::Orange, palette), f.star);
    const qreal scale = 1.0 + 0.2 * f.star;
    const qreal size = PanelStyle::symbolSize(12);
    // Asks for the unpinned opacity even on a pinned row, because the factor 1 - f.favorite below
    // already fades the outline out.
    const qreal plainOpacity = starOpacity(false, f.starHovered, f.rowHovered);
    // An unpinned star the pointer left fades with the row, pinned and plain cross-fade.
    paintSymbol(p, frame, QStringLiteral("star"), size, plain, QFont::Medium, scale,
                (1.0 - f.favorite) * plainOpacity);
    paintSymbol(p, frame, QStringLiteral("star.fill"), size, pinned, QFont::Medium, scale,
                f.favorite);
}

// The lock or network symbol, or the "local" / "LAN" badge.
void paintMarker(QPainter* p, const QRectF& r, bool local, bool useIconIndicator,
                 const QPalette& palette) {
    using PanelStyle::color;
    // The symbols and sizes must go with the frames markerSize() hands out: 9 for the lock, 10 for
    // the network.
    if (useIconIndicator) {
        if (local)
            Symbols::paint(p, r, QStringLiteral("lock.fill"), PanelStyle::symbolSize(9),
                           withAlpha(color(SystemColor::Secondary, palette), 0.35), QFont::Medium);
        else
            Symbols::paint(p, r, QStringLiteral("network"), PanelStyle::symbolSize(10),
                           withAlpha(color(SystemColor::Orange, palette), 0.85), QFont::Medium);
        return;
    }
    const Metrics& m = metrics();
    const QColor text = local ? withAlpha(color(SystemColor::Secondary, palette), 0.5)
                              : color(SystemColor::Orange, palette);
    const QColor fill = local ? withAlpha(color(SystemColor::SecondaryFill, palette), 0.08)
                              : withAlpha(color(SystemColor::Orange, palette), 0.12);
    QPainterPath shape;
    shape.addRoundedRect(r, 3, 3);
    p->fillPath(shape, fill);
    // Has to be the font markerSize() measured for the same scope, since the two differ in weight
    // and so in text width.
    p->setFont(local ? m.local : m.lan);
    p->setPen(text);
    p->drawText(r, Qt::AlignCenter, badgeText(local));
}

// The port with its marker, or the copy feedback, cross-faded.
void paintLabel(QPainter* p, const Geometry& g, const PortRowInputs& inputs, qreal copied,
                bool useIconIndicator, const QPalette& palette) {
    using PanelStyle::color;
    const Metrics& m = metrics();
    p->setFont(m.port);
    // At copied = 0.3 the port is drawn at 0.7 and the copied text at 0.3; at either end only one
    // of them is drawn. setOpacity() replaces the painter's value and does not multiply it.
    if (copied < 1.0) {
        p->setOpacity(1.0 - copied);
        p->setPen(inputs.isActive ? color(SystemColor::Primary, palette)
                                  : color(SystemColor::Secondary, palette));
        p->drawText(g.plainPort, Qt::AlignLeft | Qt::AlignVCenter, portText(inputs));
        // The marker is empty on inactive rows, which show the port alone.
        if (!g.plainMarker.isEmpty())
            paintMarker(p, g.plainMarker, inputs.process.isLocalOnly(), useIconIndicator, palette);
    }
    if (copied > 0.0) {
        p->setOpacity(copied);
        // Set again because painting a badge marker leaves the badge font on the painter.
        p->setFont(m.port);
        p->setPen(color(SystemColor::Green, palette));
        p->drawText(g.copiedPort, Qt::AlignLeft | Qt::AlignVCenter, Texts::tr("copied!"));
    }
    // Undoes the fade, so that the name, pid and kill button that follow are drawn in full.
    p->setOpacity(1.0);
}

// The name line, the pid and the kill button.
void paintDetails(QPainter* p, const Layout& l, const PortRowInputs& inputs, qreal killHover,
                  const QPalette& palette) {
    using PanelStyle::color;
    const Metrics& m = metrics();
    p->setFont(m.name);
    p->setPen(color(SystemColor::Secondary, palette));
    // The name rectangle is as wide as the label, which may be narrower than the text, so the end
    // is cut with an ellipsis.
    p->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter,
                m.nameMetrics.elidedText(nameLine(inputs), Qt::ElideRight, l.name.width()));

    // geometry() leaves this rectangle empty when showsPid() says no, so the decision is not
    // repeated here.
    if (!l.pid.isEmpty()) {
        p->setFont(m.pid);
        p->setPen(color(SystemColor::Tertiary, palette));
        const QString pid = QStringLiteral("PID %1").arg(inputs.process.pid());
        p->drawText(l.pid, Qt::AlignLeft | Qt::AlignVCenter, pid);
        // The others that hold the port, in the colour of a port reachable from elsewhere: the
        // row is not the whole story.
        const QString more = pidText(inputs).mid(pid.size());
        if (!more.isEmpty()) {
            p->setPen(color(SystemColor::Orange, palette));
            // Starts where the first piece ends. The rectangle was measured for the whole text, so
            // both pieces have room.
            p->drawText(l.pid.adjusted(m.pidMetrics.horizontalAdvance(pid), 0, 0, 0),
                        Qt::AlignLeft | Qt::AlignVCenter, more);
        }
    }

    if (!l.kill.isEmpty()) {
        const QColor idle = color(SystemColor::Tertiary, palette);
        // Under the pointer the symbol turns red and grows by up to a tenth, while its frame, and
        // with it the click target, keeps its size.
        paintSymbol(p, l.kill, QStringLiteral("xmark.circle.fill"), PanelStyle::symbolSize(15),
                    mix(idle, color(SystemColor::Red, palette), killHover), QFont::Normal,
                    1.0 + 0.1 * killHover, 1.0);
    }
}

} // namespace

// Depends on fonts alone and not on a row's inputs, so port rows share one height. Rounding up
// gives whole pixels: a content height of 36.5 makes 36.5 + 20 = 56.5, hence 57.
int rowHeight() {
    return int(std::ceil(metrics().contentHeight() + 2 * vPadding));
}

Layout layout(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
              bool showCopied) {
    return geometry(rect, inputs, useIconIndicator, showCopied).shown;
}

// Tests the small parts before the larger ones that contain them: the marker lies inside the
// label, and everything lies inside the row. showCopied must be the value the row is painted with,
// or the label is tested at the wrong width.
PortRowPart hitTest(const QRectF& rect, const PortRowInputs& inputs, bool useIconIndicator,
                    bool showCopied, const QPointF& pos) {
    const Layout l = layout(rect, inputs, useIconIndicator, showCopied);
    if (!l.row.contains(pos))
        return PortRowPart::None;
    // The star's place is reserved even when no star is drawn, so the flag decides; without it the
    // spot counts as plain row.
    if (inputs.hasStar && l.star.contains(pos))
        return PortRowPart::Star;
    if (!l.kill.isEmpty() && l.kill.contains(pos))
        return PortRowPart::Kill;
    if (!l.marker.isEmpty() && l.marker.contains(pos))
        return PortRowPart::Marker;
    if (l.label.contains(pos))
        return PortRowPart::Label;
    return PortRowPart::Row;
}

// Parts without a case here, such as the star and the kill button, get an empty text.
QString toolTip(PortRowPart part, const PortRowInputs& inputs, bool useIconIndicator) {
    switch (part) {
    case PortRowPart::Label:
        return PortDetailsToolTip::text(inputs.process,
                                        Texts::tr("Click to copy :%1").arg(inputs.process.port()));
    case PortRowPart::Row:
        return PortDetailsToolTip::text(inputs.process);
    case PortRowPart::Marker:
        if (!useIconIndicator) // the badges carry their meaning in their text
            return toolTip(PortRowPart::Label, inputs, useIconIndicator);
        return inputs.process.isLocalOnly() ? Texts::tr("Local only")
                                            : Texts::tr("Exposed on local network");
    default:
        return {};
    }
}

// A pinned star is fully opaque. An unpinned one stays faint at 0.18 and rises to 0.55 while the
// pointer is on the star or anywhere on the row.
qreal starOpacity(bool effectiveFavorite, bool isStarHovered, bool isRowHovered) {
    if (effectiveFavorite)
        return 1.0;
    return (isStarHovered || isRowHovered) ? 0.55 : 0.18;
}

QString accessibleText(const PortRowInputs& inputs) {
    // The port goes in first, so a percent sign followed by a digit in the process name is not
    // taken for a placeholder. An active row reads like ":3000 node PID 4312".
    QString text =
        QStringLiteral(":%1 %2").arg(inputs.process.port()).arg(inputs.process.processName());
    if (inputs.isActive)
        text += QStringLiteral(" ") + pidText(inputs);
    return text;
}

void paint(QPainter* p, const QRectF& rect, const PortRowInputs& inputs, const PortRowState* state,
           bool useIconIndicator, const QPalette& palette) {
    // Reads the state once, so that layout and drawing use the same values.
    const Feedback f = feedbackOf(state, inputs);
    // While the label fades between texts, the row is laid out for the text being faded in.
    const Geometry g = geometry(rect, inputs, useIconIndicator, f.showCopied);
    // The helpers change font, pen and opacity without putting them back, so the caller's painter
    // is restored here at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);
    // Comes first, because everything else is drawn on top of the tint.
    paintBackground(p, g.shown.row, inputs.isSelected, f.rowHovered, palette);
    if (inputs.hasStar)
        paintStar(p, g.shown.star, f, palette);
    // An inactive row keeps its icon, dimmed to 0.35.
    ProcessIconView::paint(p, g.shown.icon, inputs.process.pid(), inputs.process.processName(),
                           palette, inputs.isActive ? 1.0 : 0.35);
    paintLabel(p, g, inputs, f.copied, useIconIndicator, palette);
    paintDetails(p, g.shown, inputs, f.kill, palette);
    p->restore();
}

} // namespace vettra::PortRowPainter
