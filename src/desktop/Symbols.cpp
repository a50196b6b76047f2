#include "desktop/Symbols.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRectF>
#include <QScreen>
#include <QTransform>

#include <cmath>

// The embedded font lives in a static library; naming its resource here keeps the linker from
// dropping it and registers it before the first lookup.
static void initSymbolFontResource() {
    Q_INIT_RESOURCE(material_icons);
}

namespace vettra::Symbols {
namespace {

// Material glyphs sit in a 24-unit grid with about 2 units of margin; an em of 1.2 × the point size
// makes the drawn shape as tall as the point size, which matches how system symbols read at the
// same size next to text.
constexpr qreal kEmPerPoint = 1.2;
// Glyphs are outlined at this size and scaled, so fractional sizes and transforms stay exact.
constexpr int kDesignPixels = 240;

enum class Shape { Glyph, LetterInCircle, Cylinder };

struct Symbol {
    Shape shape = Shape::Glyph;
    char16_t glyph = 0;  // Material Icons codepoint, for Shape::Glyph
    char16_t letter = 0; // for Shape::LetterInCircle
};

constexpr Symbol glyph(char16_t codepoint) {
    return {Shape::Glyph, codepoint, 0};
}
constexpr Symbol letterInCircle(char16_t letter) {
    return {Shape::LetterInCircle, 0, letter};
}

// Every symbol name the views use, with the Material Icons glyph (name in the comment) that
// stands in for it. Codepoints are from the font package's codepoint list.
const QHash<QString, Symbol>& table() {
    static const QHash<QString, Symbol> symbols = {
        {QStringLiteral("magnifyingglass"), glyph(0xe8b6)},       // search
        {QStringLiteral("xmark"), glyph(0xe5cd)},                 // close
        {QStringLiteral("xmark.circle.fill"), glyph(0xe5c9)},     // cancel
        {QStringLiteral("arrow.clockwise"), glyph(0xe5d5)},       // refresh
        {QStringLiteral("gearshape"), glyph(0xe8b8)},             // settings
        {QStringLiteral("chevron.left"), glyph(0xe5cb)},          // chevron_left
        {QStringLiteral("chevron.right"), glyph(0xe5cc)},         // chevron_right
        {QStringLiteral("chevron.down"), glyph(0xe5cf)},          // expand_more
        {QStringLiteral("checkmark"), glyph(0xe5ca)},             // check
        {QStringLiteral("checkmark.circle"), glyph(0xe92d)},      // check_circle_outline
        {QStringLiteral("checkmark.circle.fill"), glyph(0xe86c)}, // check_circle
        {QStringLiteral("star"), glyph(0xe83a)},                  // star_border
        {QStringLiteral("star.fill"), glyph(0xe838)},             // star
        {QStringLiteral("lock.fill"), glyph(0xe897)},             // lock
        {QStringLiteral("network"), glyph(0xeb2f)},               // lan
        {QStringLiteral("globe"), glyph(0xe894)},                 // language
        {QStringLiteral("cup.and.saucer.fill"), glyph(0xe541)},   // local_cafe
        {QStringLiteral("menubar.rectangle"), glyph(0xe069)},     // web_asset
        {QStringLiteral("keyboard"), glyph(0xe312)},              // keyboard
        {QStringLiteral("bolt.fill"), glyph(0xea0b)},             // bolt
        {QStringLiteral("power"), glyph(0xe8ac)},                 // power_settings_new
        {QStringLiteral("bell.badge"), glyph(0xe7f7)},            // notifications_active
        {QStringLiteral("terminal.fill"), glyph(0xeb8e)},         // terminal
        {QStringLiteral("chevron.left.forwardslash.chevron.right"), glyph(0xe86f)}, // code
        {QStringLiteral("function"), glyph(0xe24a)},                                // functions
        {QStringLiteral("memorychip.fill"), glyph(0xe322)},                         // memory
        {QStringLiteral("leaf.fill"), glyph(0xea35)},                               // eco
        {QStringLiteral("server.rack"), glyph(0xe875)},                             // dns
        {QStringLiteral("hare.fill"), glyph(0xe799)},                               // cruelty_free
        {QStringLiteral("lock.shield.fill"), glyph(0xe32a)},                        // security
        {QStringLiteral("shippingbox.fill"), glyph(0xe1a1)},                        // inventory_2
        {QStringLiteral("exclamationmark.triangle.fill"), glyph(0xe002)},           // warning
        {QStringLiteral("info.circle"), glyph(0xe88e)},                             // info
        // The font has no database drum; drawn.
        {QStringLiteral("cylinder.fill"), {Shape::Cylinder, 0, 0}},
        {QStringLiteral("r.circle.fill"), letterInCircle(u'r')},
        {QStringLiteral("b.circle.fill"), letterInCircle(u'b')},
        {QStringLiteral("d.circle.fill"), letterInCircle(u'd')},
        {QStringLiteral("p.circle.fill"), letterInCircle(u'p')},
    };
    return symbols;
}

// Registered once, on first use; function-local statics make this safe if two threads race.
const QString& fontFamily() {
    static const QString family = [] {
        initSymbolFontResource();
        const int id = QFontDatabase::addApplicationFont(
            QStringLiteral(":/vettra/fonts/MaterialIcons-Regular.ttf"));
        return id < 0 ? QString() : QFontDatabase::applicationFontFamilies(id).value(0);
    }();
    return family;
}

QFont glyphFont() {
    QFont font(fontFamily());
    font.setPixelSize(kDesignPixels);
    font.setStyleStrategy(QFont::NoFontMerging); // never fall back to a text font's glyph
    return font;
}

// Material Icons has one weight; heavier weights grow the outline by a stroke of this width, as a
// fraction of the em.
qreal emboldening(QFont::Weight weight) {
    if (weight >= QFont::Bold)
        return 0.055;
    if (weight >= QFont::DemiBold)
        return 0.04;
    if (weight >= QFont::Medium)
        return 0.025;
    return 0.0;
}

// The outline of a symbol in the design em square (0,0)–(kDesignPixels,kDesignPixels). Shapes
// are built at this size because path operations flatten curves to a fixed tolerance.
QPainterPath designOutline(const Symbol& symbol, QFont::Weight weight) {
    constexpr qreal u = kDesignPixels / 24.0; // one unit of the 24-unit icon grid
    QPainterPath path;
    switch (symbol.shape) {
    case Shape::Glyph: {
        if (fontFamily().isEmpty())
            return {};
        // The font's em box spans one em above the baseline.
        path.addText(QPointF(0, kDesignPixels), glyphFont(), QString(QChar(symbol.glyph)));
        if (const qreal bold = emboldening(weight); bold > 0) {
            // The outline grown by half the stroke, as one shape: filled once, a translucent
            // colour stays even where the stroke and the glyph overlap.
            QPainterPathStroker stroker;
            stroker.setWidth(bold * kDesignPixels);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            path = path.united(stroker.createStroke(path));
        }
        return path;
    }
    case Shape::LetterInCircle: {
        // The same circle as the font's filled circle glyphs: 20 of 24 units, centred.
        const QRectF circleRect(2 * u, 2 * u, 20 * u, 20 * u);
        QFont letterFont;
        letterFont.setPixelSize(kDesignPixels);
        letterFont.setWeight(weight >= QFont::DemiBold ? QFont::Black : QFont::Bold);
        QPainterPath letter;
        letter.addText(QPointF(0, 0), letterFont, QString(QChar(symbol.letter)));
        path.addEllipse(circleRect);
        const QRectF bounds = letter.boundingRect();
        if (bounds.isEmpty())
            return path;
        // Letters with ascender or descender fill 55 % of the circle's height; one scale for
        // all letters keeps a short letter such as r at its natural x-height.
        const qreal scale = 0.55 * circleRect.height() / (kDesignPixels * 0.72);
        QTransform toCircle;
        toCircle.translate(circleRect.center().x(), circleRect.center().y());
        toCircle.scale(scale, scale);
        toCircle.translate(-bounds.center().x(), -bounds.center().y());
        // The letter lies inside the disc, so the even-odd rule knocks it out (and keeps the
        // letter's own counters filled) without flattening any curve.
        path.addPath(toCircle.map(letter));
        path.setFillRule(Qt::OddEvenFill);
        return path;
    }
    case Shape::Cylinder: {
        // A lid and two drum segments, each bounded by the lower halves of two ellipses, with a
        // thin gap between the pieces.
        const qreal left = 5 * u, width = 14 * u, lid = 5 * u, gap = 1.2 * u;
        const qreal segment = 5.3 * u;
        path.addEllipse(QRectF(left, 3 * u, width, lid));
        qreal upperCentre = 3 * u + lid / 2 + gap;
        for (int i = 0; i < 2; ++i) {
            const qreal lowerCentre = upperCentre + segment;
            path.moveTo(left, upperCentre);
            path.arcTo(QRectF(left, upperCentre - lid / 2, width, lid), 180, 180);
            path.lineTo(left + width, lowerCentre);
            path.arcTo(QRectF(left, lowerCentre - lid / 2, width, lid), 0, -180);
            path.closeSubpath();
            upperCentre = lowerCentre + gap;
        }
        return path;
    }
    }
    return path;
}

} // namespace

bool has(const QString& name) {
    return table().contains(name);
}

QStringList names() {
    QStringList all = table().keys();
    all.sort();
    return all;
}

bool paint(QPainter* painter, const QRectF& rect, const QString& name, qreal pointSize,
           const QColor& color, QFont::Weight weight) {
    const auto it = table().constFind(name);
    if (!painter || it == table().constEnd() || !(pointSize > 0) || !rect.isValid())
        return false;
    // Outlining a glyph costs far more than filling it; rows redraw the same few symbols.
    thread_local QHash<std::pair<QString, int>, QPainterPath> outlines;
    const std::pair<QString, int> key(name, int(weight));
    auto cached = outlines.constFind(key);
    if (cached == outlines.constEnd())
        cached = outlines.insert(key, designOutline(*it, weight));
    const QPainterPath& design = *cached;
    if (design.isEmpty())
        return false;

    const qreal em = pointSize * kEmPerPoint;
    QTransform toRect;
    toRect.translate(rect.center().x() - em / 2, rect.center().y() - em / 2);
    toRect.scale(em / kDesignPixels, em / kDesignPixels);
    const QPainterPath outline = toRect.map(design);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(outline, color);
    painter->restore();
    return true;
}

QPixmap pixmap(const QString& name, qreal pointSize, const QColor& color, QFont::Weight weight,
               qreal devicePixelRatio) {
    if (!has(name) || !(pointSize > 0))
        return {};
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const int side = static_cast<int>(std::ceil(pointSize * kEmPerPoint));
    QPixmap result(QSize(side, side) * dpr);
    result.setDevicePixelRatio(dpr);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    paint(&painter, QRectF(0, 0, side, side), name, pointSize, color, weight);
    return result;
}

qreal pixelsForPoints(qreal points) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi =
        screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    return points * dpi / 72.0;
}

} // namespace vettra::Symbols
