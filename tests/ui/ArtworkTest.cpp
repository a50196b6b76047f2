#include "ReferenceImage.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace {

QImage renderSvg(QSvgRenderer& renderer, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, side, side));
    return image;
}

} // namespace

TEST(Artwork, TraySymbolIsOneColourOnAnEighteenPointGrid) {
    QSvgRenderer renderer(QStringLiteral(":/icons/tray-icon.svg"));
    ASSERT_TRUE(renderer.isValid());
    EXPECT_EQ(renderer.defaultSize(), QSize(18, 18));
    const QImage image = renderSvg(renderer, 72);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0)
                continue;
            ++ink;
            // One colour, so the panel's tint can replace it; shapes differ only in alpha.
            EXPECT_EQ(c.rgb() & 0xffffff, 0u) << x << "," << y;
        }
    EXPECT_GT(ink, 72 * 72 / 6);
    EXPECT_LT(ink, 72 * 72 / 2); // a symbol, not a filled square
}

TEST(Artwork, ApplicationIconRendersAndPreview) {
    QSvgRenderer app(QStringLiteral(":/icons/vettra.svg"));
    ASSERT_TRUE(app.isValid());
    EXPECT_EQ(app.defaultSize().width(), app.defaultSize().height());
    const QImage icon = renderSvg(app, 128);
    EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);     // rounded tile: corners stay clear
    EXPECT_EQ(icon.pixelColor(64, 12).alpha(), 255); // the tile itself is opaque

    // For a person to look at: the icon at 128 and 32, the tray symbol at 18 and 36.
    QSvgRenderer tray(QStringLiteral(":/icons/tray-icon.svg"));
    QImage sheet(128 + 32 + 18 + 36 + 50, 128, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(200, 200, 200));
    QPainter painter(&sheet);
    painter.drawImage(0, 0, icon);
    painter.drawImage(138, 0, renderSvg(app, 32));
    painter.drawImage(180, 0, renderSvg(tray, 18));
    painter.drawImage(205, 0, renderSvg(tray, 36));
    painter.end();
    EXPECT_TRUE(vettra::test::matchesReference(sheet, QStringLiteral("artwork")));
}
