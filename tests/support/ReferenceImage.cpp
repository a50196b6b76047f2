/*
 * Compares rendered pictures with stored PNG references and, beforehand, pins down the fonts and
 * Qt settings that would make text differ between machines. matchesReference drives the
 * comparison: it saves the picture, loads the reference, lets compareImages count the pixels
 * beyond the tolerance, and then passes, refreshes the reference or fails with a difference
 * picture. compareImages and differenceImage bring both pictures into one pixel format and share
 * one measure of difference, so the magenta pixels are the ones that were counted.
 * useFixedRendering stands apart and has to run before the Qt application exists.
 */
#include "ReferenceImage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vettra::test {

namespace {

// Premultiplied, so that every fully transparent pixel compares equal whatever colour it keeps.
QImage comparable(const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The largest distance of any one channel, not the sum. Opaque (10, 20, 30) against (10, 25, 50)
// gives 20, which is over the default tolerance of 16 although red and alpha are equal.
int channelDifference(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// Makes missing folders first; should that fail, the open fails too and the result is false.
// QSaveFile puts the new file in place only on commit, so a picture that cannot be encoded leaves
// the old file as it was.
bool writePng(const QImage& image, const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit();
}

std::string text(const QString& s) {
    return QDir::toNativeSeparators(s).toStdString();
}

// Goes into the failure message as the pattern for ctest -R, so the suggested command finds the
// test as long as its ctest name contains the executable's name.
QString testExecutable() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace

// The six listed files are accepted and the glob * rejects all others; in fontconfig acceptance
// wins over rejection, so exactly these six remain. A reference that needs another face means
// adding it here, and it may change which font existing text falls back to. The aliases tie the
// generic families to these faces.
QByteArray fixedFontConfig() {
    // Fonts that more packages bring (the rest of DejaVu, Noto, a desktop's own) would change
    // which face a weight or a missing glyph takes.
    return QByteArrayLiteral(R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>/var/cache/fontconfig</cachedir>
  <selectfont>
    <acceptfont>
      <glob>/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf</glob>
      <glob>/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf</glob>
      <glob>/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf</glob>
      <glob>/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf</glob>
      <glob>/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf</glob>
      <glob>/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf</glob>
    </acceptfont>
    <rejectfont><glob>*</glob></rejectfont>
  </selectfont>
  <alias><family>Sans Serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
    <edit name="lcdfilter" mode="assign"><const>lcddefault</const></edit>
    <edit name="embeddedbitmap" mode="assign"><bool>false</bool></edit>
  </match>
</fontconfig>
)");
}

// The environment is touched only after the file is committed, so a false return leaves it
// unchanged. The folder must already exist, as nothing here creates it.
bool useFixedRendering(const QString& folder) {
    const QByteArray config = fixedFontConfig();
    const QString path = QDir(folder).filePath(QStringLiteral("fonts.conf"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size() || !file.commit())
        return false;
    qputenv("FONTCONFIG_FILE", QFile::encodeName(path));
    // Unset for this process, and so also for programs it starts later with the inherited
    // environment.
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI",
                             "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY",
                             "QT_USE_PHYSICAL_DPI", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE"})
        qunsetenv(name);
    return true;
}

ImageComparison compareImages(const QImage& actual, const QImage& reference,
                              const ImageTolerance& tolerance) {
    ImageComparison result;
    result.sameSize = actual.size() == reference.size();
    // All counts stay 0 and allowed stays 0, but sameSize is false, so matches() is false. Callers
    // have to look at sameSize before they read anything into the counts.
    if (!result.sameSize)
        return result;
    const QImage a = comparable(actual);
    const QImage b = comparable(reference);
    for (int y = 0; y < a.height(); ++y) {
        // Reading a row as QRgb values relies on comparable() having produced a format with 32
        // bits per pixel.
        const auto* rowA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rowB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            // Skipped before counting, so an ignored region also lowers the number of pixels that
            // may differ. If it covers the whole picture, 0 of 0 pixels differ and the pictures
            // match.
            if (!tolerance.ignored.isEmpty() && tolerance.ignored.contains(QPoint(x, y)))
                continue;
            ++result.pixels;
            const int d = channelDifference(rowA[x], rowB[x]);
            // Taken before the threshold, so it also reports differences that were small enough to
            // pass.
            result.largestDifference = std::max(result.largestDifference, d);
            // Strictly greater: with a tolerance of 16 a difference of 16 still passes and 17
            // counts.
            if (d > tolerance.channelTolerance) {
                ++result.differing;
                // The box starts as a null rectangle, and uniting that with a pixel's rectangle
                // gives just the pixel, so the first hit needs no special case.
                result.differingBounds |= QRect(x, y, 1, 1);
            }
        }
    }
    // Rounded down: 15000 pixels at 0.0005 give 7.5, so 7 may differ. A picture of 40 by 40 gives
    // 0.8, hence 0, and small pictures tolerate no differing pixel at all.
    result.allowed = qint64(std::floor(double(result.pixels) * tolerance.differingFraction));
    return result;
}

QImage differenceImage(const QImage& actual, const QImage& reference,
                       const ImageTolerance& tolerance) {
    const QImage a = comparable(actual);
    const QImage b = comparable(reference);
    // Takes the reference's size. Where the actual picture is smaller, the bounds check below
    // leaves the faded reference showing, and anything beyond the reference is cut off.
    QImage out(b.size(), QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            const QRgb r = b.pixel(x, y);
            // Asked first, so that an ignored pixel never turns magenta, however far off it is.
            if (tolerance.ignored.contains(QPoint(x, y))) {
                out.setPixel(x, y, qRgb(160, 200, 255)); // left out of the comparison
                continue;
            }
            if (x < a.width() && y < a.height() &&
                channelDifference(a.pixel(x, y), r) > tolerance.channelTolerance) {
                out.setPixel(x, y, qRgb(255, 0, 255));
                continue;
            }
            // A faint grey copy of the reference on white, so the magenta stands out.
            const int grey = 255 - (255 - qGray(r)) * qAlpha(r) / 255 / 4;
            // Opaque black gives 255 - 255 * 255 / 255 / 4 = 255 - 63 = 192, and white or fully
            // transparent gives 255. The copy therefore stays between 192 and 255.
            out.setPixel(x, y, qRgb(grey, grey, grey));
        }
    }
    return out;
}

::testing::AssertionResult matchesReference(const QImage& image, const QString& name,
                                            const ReferenceFolders& folders,
                                            const ImageTolerance& tolerance) {
    const QString actualPath = QDir(folders.output).filePath(name + QStringLiteral(".png"));
    const QString diffPath = QDir(folders.output).filePath(name + QStringLiteral("-diff.png"));
    const QString referencePath = QDir(folders.references).filePath(name + QStringLiteral(".png"));
    const std::string refresh = "If the change is meant, look at the picture and run "
                                "VETTRA_UPDATE_REFERENCES=1 ctest --test-dir build -R " +
                                testExecutable().toStdString() + " to take it as the reference.";
    // Returns before any file is touched, so the picture and diff of an earlier run stay in place.
    if (image.isNull())
        return ::testing::AssertionFailure() << name.toStdString() << ": the picture is empty";
    // The diff of an earlier run would describe a picture that is no longer there.
    QFile::remove(diffPath);
    if (!writePng(image, actualPath))
        return ::testing::AssertionFailure() << "cannot write " << text(actualPath);

    const bool exists = QFileInfo::exists(referencePath);
    const QImage reference = exists ? QImage(referencePath) : QImage();
    // With update set an unreadable reference is no error: it goes on as a null image and is
    // replaced below.
    if (exists && reference.isNull() && !folders.update)
        return ::testing::AssertionFailure() << "the reference " << text(referencePath)
                                             << " cannot be read as a PNG. " << refresh;
    // A null reference, missing or unreadable, gets a default comparison. Its sameSize is false,
    // so it cannot match and control reaches the branches below.
    const ImageComparison c =
        reference.isNull() ? ImageComparison{} : compareImages(image, reference, tolerance);
    if (c.matches())
        return ::testing::AssertionSuccess();

    // Comes after the match check and before the failures, so any mismatch, a changed size
    // included, ends in a new reference and a passing test.
    if (folders.update) {
        if (!writePng(image, referencePath))
            return ::testing::AssertionFailure()
                   << "cannot write the reference " << text(referencePath);
        // The test passes in this case, so this line on stderr is the sign that a reference was
        // changed.
        std::fprintf(stderr, "reference %s %s\n",
                     exists ? "replaced:" : "written:", text(referencePath).c_str());
        return ::testing::AssertionSuccess();
    }
    // From here on a missing reference is the only way to have a null one: the unreadable one has
    // returned above, with update or without.
    if (!exists)
        return ::testing::AssertionFailure()
               << name.toStdString() << " has no reference " << text(referencePath)
               << "; the picture is " << text(actualPath) << ". " << refresh;
    // Handled before the pixel report because compareImages counted nothing for unequal sizes. No
    // difference picture is written in this case.
    if (!c.sameSize)
        return ::testing::AssertionFailure()
               << name.toStdString() << " is " << image.width() << "x" << image.height()
               << " pixels, its reference " << reference.width() << "x" << reference.height()
               << ". Picture: " << text(actualPath) << ", reference: " << text(referencePath)
               << ". " << refresh;
    // A diff that cannot be written only changes the wording of the message; the test fails
    // because of the pixels either way.
    const bool diffWritten = writePng(differenceImage(image, reference, tolerance), diffPath);
    // QRect's right and bottom are inclusive, so a single differing pixel at (12, 7) is reported
    // as between (12,7) and (12,7).
    const QRect& box = c.differingBounds;
    return ::testing::AssertionFailure()
           << name.toStdString() << ": " << c.differing << " of " << c.pixels
           << " pixels differ by more than " << tolerance.channelTolerance << " (at most "
           << c.allowed << " may), between (" << box.left() << "," << box.top() << ") and ("
           << box.right() << "," << box.bottom() << "), by up to " << c.largestDifference
           << ". Picture: " << text(actualPath) << ", reference: " << text(referencePath)
           << ", differences in magenta: "
           << (diffWritten ? text(diffPath) : std::string("(could not be written)")) << ". "
           << refresh;
}

} // namespace vettra::test
