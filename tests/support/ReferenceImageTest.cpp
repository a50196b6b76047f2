// The comparison of a picture against its reference: noise passes, a real change fails, and the
// files around it (the picture, the differences, the refreshed reference) are where it says.
#include "ReferenceImage.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vettra;

namespace {

// A panel-sized picture with the kinds of ink the views draw: a filled highlight with rounded
// corners, a coloured dot, a 12 % hairline between rows, and antialiased glyph-like strokes.
struct Scene {
    int hairlines = 1; // copies of the rule, one pixel apart
    QPointF dotOffset; // where the dot moved
    QColor dot{255, 149, 0};
    int textShift = 0;           // the first row of text moved down, in pixels
    bool antialiasNoise = false; // inked pixels a few levels off, a few edges flipped
    // The ink is laid out for 320 by 420, so the 421-high variant adds only one row of background
    // at the bottom.
    QSize size{320, 420};
};

// The same Scene gives the same pixels each time within a run, so a default Scene serves as the
// reference and a Scene with one field changed differs from it by that change alone.
QImage draw(const Scene& s) {
    QImage image(s.size, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(236, 236, 236));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 122, 255, 40));
    p.drawRoundedRect(QRectF(8, 8, 304, 44), 8, 8);
    p.setBrush(s.dot);
    p.drawEllipse(QRectF(QPointF(24, 24) + s.dotOffset, QSizeF(12, 12)));
    // Copies lie directly below each other: with two, rows 60 and 61 are both ruled. Black at
    // alpha 31 takes the background from 236 to about 207, a faint line but one whose doubling
    // must be noticed.
    for (int copy = 0; copy < s.hairlines; ++copy)
        p.fillRect(QRectF(0, 60 + copy, 320, 1), QColor(0, 0, 0, 31));
    // Rows of "text": short curved strokes at fractional positions, as glyph outlines land.
    p.setPen(QPen(QColor(20, 20, 20), 1.3));
    p.setBrush(Qt::NoBrush);
    for (int row = 0; row < 8; ++row)
        for (int glyph = 0; glyph < 24; ++glyph) {
            // The step of 10.7 gives neighbouring strokes different fractions of a pixel, 48.3 and
            // then 59.0, so their edges are antialiased differently. Only row 0 takes the shift;
            // the other seven rows stay where they are.
            const QPointF at(48.3 + glyph * 10.7, 80.4 + row * 40 + (row == 0 ? s.textShift : 0));
            QPainterPath path(at);
            path.cubicTo(at + QPointF(2, -8), at + QPointF(6, -8), at + QPointF(7, 0));
            p.drawPath(path);
        }
    // Painting has to end here, since the code below reads and writes the image's pixels directly.
    p.end();
    if (s.antialiasNoise) {
        // Another rasteriser's rounding: every inked pixel a few levels off its value...
        const QRgb background = qRgb(236, 236, 236);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                if (c == background)
                    continue;
                // The sign alternates like a chessboard, so neighbouring pixels move apart by 24
                // levels and the noise has no overall tint. The clamp matters for the dot: (255,
                // 149, 0) becomes (255, 161, 12) or (243, 137, 0) instead of wrapping round.
                const int d = (x + y) % 2 ? 12 : -12;
                const auto off = [d](int v) { return std::clamp(v + d, 0, 255); };
                image.setPixel(x, y, qRgb(off(qRed(c)), off(qGreen(c)), off(qBlue(c))));
            }
        // ...and a hinter that snaps a few edges the other way.
        for (int i = 0; i < 20; ++i)
            image.setPixel(49 + i * 11, 76, qRgb(20, 20, 20));
    }
    return image;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. Each call
// starts from a default Scene, which keeps one case from leaking into the next.
Scene changed(void (*change)(Scene&)) {
    Scene scene;
    change(scene);
    return scene;
}

TEST(ReferenceImage, NoisePassesRealChangesFail) {
    const QImage reference = draw({});
    // The first two rows must pass and the rest must fail under the default tolerance. A tolerance
    // loosened until noise passes easily would first lose the small changes here, such as one
    // extra hairline or a single row of text moved by one pixel.
    const struct {
        const char* what;
        void (*change)(Scene&);
        bool matches;
    } cases[] = {
        {"the same picture", [](Scene&) {}, true},
        {"antialiased edges a few levels off, a few flipped",
         [](Scene& s) { s.antialiasNoise = true; }, true},
        {"the hairline drawn twice", [](Scene& s) { s.hairlines = 2; }, false},
        {"the dot moved by 3 px", [](Scene& s) { s.dotOffset = QPointF(3, 0); }, false},
        {"a row of text moved down by 1 px", [](Scene& s) { s.textShift = 1; }, false},
        {"the dot in another colour", [](Scene& s) { s.dot = QColor(255, 59, 48); }, false},
        {"a picture of another size", [](Scene& s) { s.size = QSize(320, 421); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::ImageComparison result =
            test::compareImages(draw(changed(c.change)), reference);
        EXPECT_EQ(result.matches(), c.matches)
            << result.differing << " of " << result.pixels << " differ, " << result.allowed
            << " allowed, largest difference " << result.largestDifference;
    }
}

TEST(ReferenceImage, DifferencesAreMarkedWhereTheyAre) {
    const QImage reference = draw({});
    const QImage doubled = draw(changed([](Scene& s) { s.hairlines = 2; }));
    const test::ImageComparison result = test::compareImages(doubled, reference);
    // Row 60 is ruled in both pictures, so only the second copy in row 61 differs, over the full
    // width of 320.
    EXPECT_EQ(result.differingBounds, QRect(0, 61, 320, 1));
    const QImage diff = test::differenceImage(doubled, reference);
    EXPECT_EQ(diff.pixel(100, 61), qRgb(255, 0, 255));
    // The rows on either side are equal in both pictures; a mark there would mean that the
    // differences are drawn larger than they are or shifted.
    EXPECT_NE(diff.pixel(100, 60), qRgb(255, 0, 255));
    EXPECT_NE(diff.pixel(100, 62), qRgb(255, 0, 255));
}

TEST(ReferenceImage, TransparentPixelsCompareByWhatShows) {
    // Two fully transparent pixels that keep different colours look the same.
    QImage a(4, 4, QImage::Format_ARGB32), b(4, 4, QImage::Format_ARGB32);
    // The format must not be premultiplied: there a pixel with alpha 0 has no colour left, and the
    // two images would be equal from the start.
    a.fill(qRgba(255, 0, 0, 0));
    b.fill(qRgba(0, 0, 255, 0));
    EXPECT_TRUE(test::compareImages(a, b).matches());
    // One pixel of the sixteen becomes opaque blue while its counterpart stays invisible, which is
    // a difference that shows.
    b.setPixel(1, 1, qRgba(0, 0, 255, 255));
    EXPECT_FALSE(test::compareImages(a, b, test::ImageTolerance{16, 0.0, {}}).matches());
}

TEST(ReferenceImage, IgnoredPlacesDoNotCount) {
    const QImage reference = draw({});
    const QImage moved = draw(changed([](Scene& s) { s.dotOffset = QPointF(3, 0); }));
    // Checked first without a region, so that the pass below is known to come from the ignored
    // place and not from a lenient tolerance.
    EXPECT_FALSE(test::compareImages(moved, reference).matches());
    test::ImageTolerance ignoreDot;
    // Columns 20 to 43 and rows 20 to 39 hold the dot in both places: it spans columns 24 to 35
    // before the move and 27 to 38 after it.
    ignoreDot.ignored = QRegion(20, 20, 24, 20);
    const test::ImageComparison c = test::compareImages(moved, reference, ignoreDot);
    EXPECT_TRUE(c.matches()) << c.differing;
    // Ignored pixels leave the total as well: 134400 - 480 = 133920.
    EXPECT_EQ(c.pixels, 320 * 420 - 24 * 20);
    // Only where it is ignored: the hairline below it still counts.
    EXPECT_FALSE(
        test::compareImages(draw(changed([](Scene& s) { s.hairlines = 2; })), reference, ignoreDot)
            .matches());
}

// Each test gets its own empty temporary folder. The two folders inside it are only named here,
// not created, so a test that needs one beforehand has to make it.
class ReferenceFiles : public ::testing::Test {
protected:
    // Must stay declared before the folders below, whose initialiser already asks it for paths.
    QTemporaryDir dir;
    test::ReferenceFolders folders{dir.filePath("references"), dir.filePath("output"), false};
    QString reference() const { return dir.filePath("references/panel.png"); }
    QString picture() const { return dir.filePath("output/panel.png"); }
    QString diff() const { return dir.filePath("output/panel-diff.png"); }
    // Compares files by their bytes, not by decoded pixels, to tell whether a reference was
    // rewritten. A file that cannot be opened gives an empty array.
    static QByteArray bytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(ReferenceFiles, AMissingReferenceFailsUntilRefreshedOnPurpose) {
    const QImage image = draw({});
    const auto missing = test::matchesReference(image, "panel", folders);
    EXPECT_FALSE(missing);
    EXPECT_NE(std::string(missing.message()).find("VETTRA_UPDATE_REFERENCES=1"), std::string::npos)
        << missing.message();
    // A loaded PNG may come back in another pixel format, and images of different formats can
    // compare unequal, so it is converted first.
    EXPECT_EQ(QImage(picture()).convertToFormat(image.format()), image) << "the picture is kept";
    EXPECT_FALSE(QFile::exists(reference()));

    folders.update = true;
    EXPECT_TRUE(test::matchesReference(image, "panel", folders));
    EXPECT_EQ(QImage(reference()).convertToFormat(image.format()), image);
    // With refreshing off again, the pass can only come from the file that was just written.
    folders.update = false;
    EXPECT_TRUE(test::matchesReference(image, "panel", folders));
}

TEST_F(ReferenceFiles, AMismatchWritesTheDifferencesAndNamesThem) {
    folders.update = true;
    ASSERT_TRUE(test::matchesReference(draw({}), "panel", folders));
    folders.update = false;

    const auto moved = test::matchesReference(
        draw(changed([](Scene& s) { s.dotOffset = QPointF(3, 0); })), "panel", folders);
    ASSERT_FALSE(moved);
    const std::string message = moved.message();
    for (const QString& path : {picture(), reference(), diff()})
        EXPECT_NE(message.find(QDir::toNativeSeparators(path).toStdString()), std::string::npos)
            << message;
    const QImage marked(diff());
    ASSERT_FALSE(marked.isNull());
    // The old dot ends before column 36 and the moved one reaches column 38, so this pixel is
    // inked only in the new picture.
    EXPECT_EQ(marked.pixel(38, 30), qRgb(255, 0, 255)) << "where the dot is now";
    EXPECT_EQ(draw({}).pixel(38, 30), QImage(reference()).pixel(38, 30)) << "reference kept";

    // A later matching run leaves no stale differences behind.
    EXPECT_TRUE(test::matchesReference(draw({}), "panel", folders));
    EXPECT_FALSE(QFile::exists(diff()));
}

TEST_F(ReferenceFiles, RefreshingKeepsAReferenceThatStillMatches) {
    folders.update = true;
    ASSERT_TRUE(test::matchesReference(draw({}), "panel", folders));
    const QByteArray before = bytes(reference());
    // The noisy picture has other bytes than the reference, so an unconditional write would show
    // up in the comparison below.
    EXPECT_TRUE(test::matchesReference(draw(changed([](Scene& s) { s.antialiasNoise = true; })),
                                       "panel", folders));
    EXPECT_EQ(bytes(reference()), before) << "noise rewrote the file in git";
    EXPECT_TRUE(
        test::matchesReference(draw(changed([](Scene& s) { s.hairlines = 2; })), "panel", folders));
    EXPECT_NE(bytes(reference()), before) << "a real change was not taken";
}

TEST_F(ReferenceFiles, AnUnreadableReferenceFailsAndIsNotOverwrittenUnasked) {
    ASSERT_TRUE(QDir().mkpath(dir.filePath("references")));
    QFile broken(reference());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a png");
    // Closing flushes the text to disk before the comparison opens the same file.
    broken.close();
    const auto result = test::matchesReference(draw({}), "panel", folders);
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("cannot be read"), std::string::npos)
        << result.message();
    EXPECT_EQ(bytes(reference()), QByteArray("not a png"));

    folders.update = true;
    EXPECT_TRUE(test::matchesReference(draw({}), "panel", folders));
    EXPECT_FALSE(QImage(reference()).isNull());
}

TEST_F(ReferenceFiles, AnUnwritableOutputIsAFailure) {
    // The temporary QFile closes at the end of the statement but leaves an empty file behind, and
    // no folder can be made under that name.
    ASSERT_TRUE(QFile(dir.filePath("output")).open(QIODevice::WriteOnly)) << "a file, not a folder";
    // Refreshing is on so that the missing reference is not itself the reason for the failure.
    folders.update = true;
    const auto result = test::matchesReference(draw({}), "panel", folders);
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("cannot write"), std::string::npos)
        << result.message();
}

} // namespace
