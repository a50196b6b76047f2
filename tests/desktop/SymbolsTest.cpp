/*
 * Draws named symbols into small transparent images and judges them by their pixels: where the ink
 * is, how much there is and what colour it has. draw() goes through Symbols::paint, and inkOf()
 * sums an image up as an Ink, which is compared with limits loose enough for antialiasing. Alpha
 * is also read directly, to catch ink laid on twice and letters not cut out of their disc. The
 * light and dark system colours are checked too, and then used to paint all symbols onto one sheet
 * for comparison with a reference.
 */
#include "desktop/Symbols.h"
#include "ReferenceImage.h"
#include "desktop/SystemColors.h"

#include <QImage>
#include <QPainter>
#include <QPalette>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vettra;

namespace {

// What a drawing left on a transparent image: how many pixels have ink, where, and whether
// every fully opaque pixel has the requested colour.
struct Ink {
    int pixels = 0;
    QRect bounds;
    bool opaqueMatches = true;
    int opaquePixels = 0;
};

Ink inkOf(const QImage& image, const QColor& expected) {
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0)
                continue;
            ++ink.pixels;
            ink.bounds |= QRect(x, y, 1, 1);
            if (c.alpha() == 255) {
                ++ink.opaquePixels;
                // Only fully opaque pixels are compared: in a premultiplied image a faint edge
                // pixel has lost colour precision, so its colour read back may differ from the one
                // asked for.
                if (c.rgb() != expected.rgb())
                    ink.opaqueMatches = false;
            }
        }
    }
    return ink;
}

// Paints into the whole image, cleared first because a new QImage has undefined content and stray
// pixels would count as ink. What paint returned goes to drew if the caller passed one.
QImage draw(const QString& name, qreal pointSize, const QColor& color,
            QFont::Weight weight = QFont::Normal, QSize size = QSize(48, 48),
            bool* drew = nullptr) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const bool result =
        Symbols::paint(&painter, QRectF(QPointF(0, 0), size), name, pointSize, color, weight);
    painter.end();
    if (drew)
        *drew = result;
    return image;
}

// The names the panel, the rows, the settings and the welcome window ask for.
const QStringList kViewSymbols = {
    "magnifyingglass",
    "xmark.circle.fill",
    "arrow.clockwise",
    "gearshape",
    "chevron.left",
    "checkmark.circle",
    "checkmark.circle.fill",
    "star",
    "star.fill",
    "lock.fill",
    "network",
    "cup.and.saucer.fill",
    "menubar.rectangle",
    "keyboard",
    "bolt.fill",
    "power",
    "bell.badge",
    "terminal.fill",
    "chevron.left.forwardslash.chevron.right",
    "function",
    "r.circle.fill",
    "globe",
    "cylinder.fill",
    "memorychip.fill",
    "leaf.fill",
    "b.circle.fill",
    "d.circle.fill",
    "p.circle.fill",
    "server.rack",
    "hare.fill",
    "lock.shield.fill",
    "shippingbox.fill",
};

} // namespace

TEST(Symbols, EveryViewSymbolDrawsCentredInTheRequestedColour) {
    const QColor tint(200, 40, 120);
    for (const QString& name : kViewSymbols) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(Symbols::has(name));
        bool drew = false;
        const QImage image = draw(name, 24, tint, QFont::Normal, QSize(48, 48), &drew);
        EXPECT_TRUE(drew);
        const Ink ink = inkOf(image, tint);
        EXPECT_GT(ink.pixels, 40);
        // opaqueMatches starts out true and stays so when no pixel is opaque, so the colour check
        // below means something only with this count above zero.
        EXPECT_GT(ink.opaquePixels, 0);
        EXPECT_TRUE(ink.opaqueMatches);
        // The shape sits in the middle of the rect (glyphs are centred in their design box, so
        // allow for designs that are not symmetric).
        EXPECT_NEAR(ink.bounds.center().x(), 24, 4);
        EXPECT_NEAR(ink.bounds.center().y(), 24, 4);
        // About as tall or wide as the point size, never spilling far beyond it.
        const int extent = std::max(ink.bounds.width(), ink.bounds.height());
        // At 24 points, the longer side may be anything from half the point size to a third more
        // than it.
        EXPECT_GE(extent, 12);
        EXPECT_LE(extent, 32);
    }
}

TEST(Symbols, UnknownOrDegenerateRequestsDrawNothing) {
    struct Case {
        const char* name;
        qreal pointSize;
    };
    const Case cases[] = {
        {"no.such.symbol", 20}, {"", 20}, {"Star.Fill", 20}, {"star.fill", 0}, {"star.fill", -4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool drew = true;
        const QImage image =
            draw(QString::fromUtf8(c.name), c.pointSize, Qt::black, QFont::Normal, {32, 32}, &drew);
        EXPECT_FALSE(drew);
        EXPECT_EQ(inkOf(image, Qt::black).pixels, 0);
        EXPECT_TRUE(Symbols::pixmap(QString::fromUtf8(c.name), c.pointSize, Qt::black).isNull());
    }
    EXPECT_FALSE(Symbols::has("no.such.symbol"));
    EXPECT_FALSE(Symbols::paint(nullptr, QRectF(0, 0, 10, 10), "star.fill", 10, Qt::black));
}

TEST(Symbols, SizeAndWeightChangeTheInk) {
    for (const char* name : {"star.fill", "r.circle.fill", "cylinder.fill"}) {
        SCOPED_TRACE(name);
        const Ink small = inkOf(draw(name, 10, Qt::black, QFont::Normal, {64, 64}), Qt::black);
        const Ink large = inkOf(draw(name, 20, Qt::black, QFont::Normal, {64, 64}), Qt::black);
        // Whole-pixel bounds make the ratio uneven: 9 and 19 rows give 2.11 rather than 2, and
        // anything from 1.65 to 2.35 passes. The 64-pixel canvas leaves room around the larger
        // glyph, as clipping would spoil the ratio.
        EXPECT_NEAR(double(large.bounds.height()) / small.bounds.height(), 2.0, 0.35);
    }
    // Heavier weights thicken a font glyph.
    const Ink regular = inkOf(draw("gearshape", 16, Qt::black, QFont::Normal), Qt::black);
    const Ink semibold = inkOf(draw("gearshape", 16, Qt::black, QFont::DemiBold), Qt::black);
    EXPECT_GT(semibold.pixels, regular.pixels);
}

TEST(Symbols, HeavierWeightsAreOneLayerOfInk) {
    // A translucent colour shows every layer drawn over another: a heavier glyph must be filled
    // once, so that no pixel is darker than the colour itself.
    const QColor translucent(20, 40, 200, 100);
    long lastCoverage = 0;
    for (QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
        SCOPED_TRACE(int(weight));
        const QImage image = draw("star.fill", 24, translucent, weight);
        int maxAlpha = 0;
        long coverage = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                maxAlpha = std::max(maxAlpha, image.pixelColor(x, y).alpha());
                coverage += image.pixelColor(x, y).alpha();
            }
        }
        // Two layers at alpha 100 would give 100 + 100 * 155 / 255, about 161, far above this
        // limit of 101. The one extra step leaves room for rounding.
        EXPECT_LE(maxAlpha, translucent.alpha() + 1);
        EXPECT_GT(coverage, lastCoverage) << "each weight is heavier than the one before";
        lastCoverage = coverage;
    }
}

TEST(Symbols, LetterIsKnockedOutOfTheCircle) {
    // Inside the disc, the letter's strokes must be clear, so the background shows through.
    for (const char* name : {"r.circle.fill", "b.circle.fill", "d.circle.fill", "p.circle.fill"}) {
        SCOPED_TRACE(name);
        const QImage image = draw(name, 30, Qt::black, QFont::Normal, {48, 48});
        const QRect bounds = inkOf(image, Qt::black).bounds;
        // Converted to QRectF first, as QRect::center() rounds down: a disc covering pixels 9 to
        // 38 has its centre at 24, where the integer version gives 23. Distances below run from
        // here to pixel centres, hence the added 0.5.
        const QPointF centre = QRectF(bounds).center();
        // Stops three pixels short of the rim so that the disc's soft edge and the clear corners
        // of its bounding box are not counted: a disc 30 wide is searched within 12 of its centre.
        const qreal inner = bounds.width() / 2.0 - 3;
        int clearInside = 0;
        for (int y = bounds.top(); y <= bounds.bottom(); ++y)
            for (int x = bounds.left(); x <= bounds.right(); ++x)
                if (QLineF(centre, QPointF(x + 0.5, y + 0.5)).length() < inner &&
                    image.pixelColor(x, y).alpha() == 0)
                    ++clearInside;
        EXPECT_GT(clearInside, 25);
        EXPECT_NEAR(bounds.width(), bounds.height(), 1); // still a circle
    }
}

TEST(Symbols, PixmapFitsTheGlyphAtTheDevicePixelRatio) {
    const QPixmap one = Symbols::pixmap("star.fill", 10, Qt::red);
    const QPixmap two = Symbols::pixmap("star.fill", 10, Qt::red, QFont::Normal, 2.0);
    ASSERT_FALSE(one.isNull());
    ASSERT_FALSE(two.isNull());
    EXPECT_EQ(two.width(), one.width() * 2);
    EXPECT_DOUBLE_EQ(two.devicePixelRatio(), 2.0);
    EXPECT_EQ(two.deviceIndependentSize().toSize(), one.size());
    // Twice the size in both directions is about four times the area. Partly covered edge pixels
    // count as whole ones and weigh more in the small image, which pulls the ratio below four, so
    // three is the limit.
    EXPECT_GT(inkOf(two.toImage(), Qt::red).pixels, inkOf(one.toImage(), Qt::red).pixels * 3);
}

TEST(SystemColors, LightAndDarkVariants) {
    QPalette light;
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    EXPECT_FALSE(isDark(light));
    EXPECT_TRUE(isDark(dark));

    const SystemColor all[] = {SystemColor::Red,
                               SystemColor::Orange,
                               SystemColor::Yellow,
                               SystemColor::Green,
                               SystemColor::Blue,
                               SystemColor::Indigo,
                               SystemColor::Purple,
                               SystemColor::Pink,
                               SystemColor::Cyan,
                               SystemColor::Gray,
                               SystemColor::Primary,
                               SystemColor::Secondary,
                               SystemColor::Tertiary,
                               SystemColor::SecondaryFill,
                               SystemColor::SelectedContentBackground,
                               SystemColor::ControlBackground};
    for (SystemColor c : all) {
        SCOPED_TRACE(int(c));
        EXPECT_TRUE(systemColor(c, false).isValid());
        // A colour added to the list needs variants that differ, and the palette overload must
        // choose between them as isDark does for that palette.
        EXPECT_NE(systemColor(c, false), systemColor(c, true));
        EXPECT_EQ(systemColor(c, dark), systemColor(c, true));
        EXPECT_EQ(systemColor(c, light), systemColor(c, false));
    }
    // Foreground styles stay readable on their background: dark ink on light, light on dark.
    for (SystemColor c : {SystemColor::Primary, SystemColor::Secondary}) {
        EXPECT_LT(systemColor(c, false).lightnessF(), 0.3);
        EXPECT_GT(systemColor(c, true).lightnessF(), 0.7);
    }
    EXPECT_EQ(systemColor(SystemColor::Orange, false), QColor(255, 149, 0));

    const QColor support = supportButtonColor();
    EXPECT_NEAR(support.redF(), 1.0, 1e-6);
    // One step of an 8-bit channel is about 0.0039, so a tolerance of 0.001 admits a single step:
    // 94 of 255 is 0.3686 for green, and 91 of 255 is 0.3569 for blue.
    EXPECT_NEAR(support.greenF(), 0.369, 1e-3);
    EXPECT_NEAR(support.blueF(), 0.357, 1e-3);
    EXPECT_EQ(support.alpha(), 255);
}

TEST(Symbols, PreviewGrid) {
    // A picture of every symbol, light and dark, for a person to look at.
    const QStringList names = Symbols::names();
    const int columns = 8, cell = 44;
    // Rounds up so that a partly filled last row gets its space: 33 names give (33 + 7) / 8 = 5
    // rows.
    const int rows = int((names.size() + columns - 1) / columns);
    QImage image(columns * cell * 2, rows * cell, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    for (int half = 0; half < 2; ++half) {
        const bool darkSide = half == 1;
        // The image is not cleared beforehand, so the two halves together have to cover all of it,
        // each before its symbols go on top.
        painter.fillRect(QRect(half * columns * cell, 0, columns * cell, rows * cell),
                         darkSide ? QColor(30, 30, 30) : QColor(246, 246, 246));
        for (int i = 0; i < names.size(); ++i) {
            const int row = i / columns, column = i % columns;
            // Symbol 9 lands in row 1, column 1: at (44, 44) on the light half and (396, 44) on
            // the dark one, which begins at 8 * 44 = 352.
            const QRectF rect(half * columns * cell + column * cell, row * cell, cell, cell);
            EXPECT_TRUE(Symbols::paint(&painter, rect, names[i], 20,
                                       systemColor(SystemColor::Primary, darkSide)));
        }
    }
    painter.end();
    // Cells follow the order of Symbols::names(), so inserting or reordering a name moves other
    // symbols and changes the picture.
    EXPECT_TRUE(test::matchesReference(image, QStringLiteral("symbols")));
}
