#pragma once

#include <QImage>
#include <QRect>
#include <QRegion>
#include <QString>

#include <gtest/gtest.h>

namespace vettra::test {

// Makes text render the same on every machine, before the Qt application exists: a fontconfig
// file of the test's own (in folder) that sees only the fonts of Debian's fonts-dejavu-core, with
// fixed hinting and antialiasing, and none of the Qt variables that scale or restyle a desktop.
// Returns false when the file cannot be written.
bool useFixedRendering(const QString& folder);
// That fontconfig file, for a program the test starts with an environment of its own.
QByteArray fixedFontConfig();

// How far a picture may stray from its reference. A pixel differs when one of its channels
// (alpha included) is more than channelTolerance away from the reference's; the picture matches
// while no more than differingFraction of its pixels differ. The defaults let the odd
// antialiased edge move, but not a hairline drawn twice (a 12 % rule is ~25 levels off its
// background, and one across the panel is ~0.2 % of its pixels), an element moved or recoloured.
struct ImageTolerance {
    int channelTolerance = 16;
    double differingFraction = 0.0005;
    // Where the picture shows what the machine decides (its own processes, a clock): left out.
    QRegion ignored;
};

struct ImageComparison {
    bool sameSize = false;
    qint64 pixels = 0; // compared, the ignored ones left out
    qint64 differing = 0;
    qint64 allowed = 0;
    int largestDifference = 0; // of any channel, over the whole picture
    QRect differingBounds;     // the box around the differing pixels
    bool matches() const { return sameSize && differing <= allowed; }
};

ImageComparison compareImages(const QImage& actual, const QImage& reference,
                              const ImageTolerance& tolerance = {});

// The reference faded to grey, with the differing pixels in magenta and the ignored ones in pale
// blue, for a person to look at.
QImage differenceImage(const QImage& actual, const QImage& reference,
                       const ImageTolerance& tolerance = {});

// Where the pictures and their references are, and whether references are refreshed.
struct ReferenceFolders {
    QString references; // the reference PNGs kept in git
    QString output;     // where the test writes its pictures (and the differences)
    bool update = false;
};

// Writes image to <output>/<name>.png for people to look at, then compares it against
// <references>/<name>.png. On a mismatch it also writes <output>/<name>-diff.png and the failure
// names all three files. With update set, a missing or mismatching reference is replaced by the
// image (a matching one is left alone, so noise does not churn the files in git).
::testing::AssertionResult matchesReference(const QImage& image, const QString& name,
                                            const ReferenceFolders& folders,
                                            const ImageTolerance& tolerance = {});

#if defined(VETTRA_TEST_SOURCE_DIR) && defined(VETTRA_TEST_OUTPUT_DIR)
// The references of the test's own folder (tests/<area>/references); VETTRA_UPDATE_REFERENCES=1
// in the environment refreshes them.
inline ::testing::AssertionResult matchesReference(const QImage& image, const QString& name,
                                                   const ImageTolerance& tolerance = {}) {
    return matchesReference(
        image, name,
        ReferenceFolders{QStringLiteral(VETTRA_TEST_SOURCE_DIR "/references"),
                         QStringLiteral(VETTRA_TEST_OUTPUT_DIR),
                         qEnvironmentVariableIntValue("VETTRA_UPDATE_REFERENCES") == 1},
        tolerance);
}
#endif

} // namespace vettra::test
