// Renders the panel with a fixed list, light and dark, to PNG files in the test output folder
// for anyone to look at, and compares them with their reference pictures.
#include "ui/PopoverView.h"

#include "PanelTestSupport.h"
#include "ReferenceImage.h"
#include "ui/Localized.h"
#include "ui/PortListView.h"
#include "ui/PortRowPainter.h"

#include <QImage>
#include <QLineEdit>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

using namespace vettra;

namespace {

QPalette darkPalette() {
    // Roles not set here stay unresolved, so the widget fills them from the palette it inherits.
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
    return p;
}

// Samples every second pixel in both directions, a quarter of the picture: 320 by 420 at a ratio
// of 1 gives 160 x 210 = 33600 samples.
int distinctColours(const QImage& image) {
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}

struct Shot {
    const char* name;
    bool dark;
    bool settings;
    bool badges;
};

TEST(PopoverScreenshot, RendersTheFixedListLightAndDark) {
    installTranslations();
    for (const Shot& shot :
         {Shot{"popover-light", false, false, false}, Shot{"popover-dark", true, false, false},
          Shot{"popover-badges-light", false, false, true},
          Shot{"popover-badges-dark", true, false, true}}) {
        test::PanelFixture f;
        // Badges are this setting switched off. It is written before the view exists, so the view
        // starts with the right marker style.
        ASSERT_TRUE(f.defaults.setValue(QStringLiteral("useIconIndicator"), !shot.badges));
        // 3000 is in the list below and 8080 is not, so the pinned section shows one live row and
        // one placeholder.
        f.favorites.toggle(3000);
        f.favorites.toggle(8080);
        PopoverView view(f.scanner, f.favorites, f.defaults);
        if (shot.dark)
            view.setPalette(darkPalette());
        ASSERT_TRUE(f.publish(PortList{
            PortProcess(3000, 4312, QStringLiteral("node"), true),
            PortProcess(5173, 5120, QStringLiteral("vite"), false),
            PortProcess(5432, 611, QStringLiteral("postgres"), true),
            PortProcess(6379, 702, QStringLiteral("redis-server"), false),
            PortProcess(8000, 9001, QStringLiteral("python3 -m http.server"), false),
        }));
        // Flat indices count the port rows without the headers, pinned ones first: 3000, 8080,
        // 5173, 5432. So 3 selects 5432, and index 2 further down is 5173.
        view.model().setSelectedIndex(3);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        // Let the row state of a copy click show in one row.
        const QRect row = view.listView()->rowRect(2);
        const PortRowsModel::Item item =
            view.listView()->rows()->item(view.listView()->rows()->rowOfFlatIndex(2));
        // The painter's own layout says where the star is. It gets the same marker style as the
        // view, so the pointer lands on the star in both styles.
        const auto l = PortRowPainter::layout(QRectF(row), item.inputs, !shot.badges, false);
        QTest::mouseMove(view.listView()->viewport(), l.star.center().toPoint());
        // A running animation or an icon not yet worked out would make the picture differ from run
        // to run.
        ASSERT_TRUE(test::waitUntil([&] { return test::atRest(view, view.model().ports()); }))
            << "the hover never came to rest";

        const QImage image = view.grab().toImage();
        // grab() renders in device pixels, so at a ratio of 2 the picture is 640 by 840.
        EXPECT_EQ(image.size(), QSize(320, 420) * image.devicePixelRatio());
        EXPECT_GT(distinctColours(image), 30) << "the panel drew its rows";
        EXPECT_TRUE(test::matchesReference(image, QString::fromLatin1(shot.name)));
    }
}

// A port held by two processes: its row keeps the first and marks the other with +1.
TEST(PopoverScreenshot, RendersARowWithMoreHolders) {
    installTranslations();
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    // The holder list starts with the row's own process, 5120, so its second entry, 5188, is the
    // extra one.
    ASSERT_TRUE(f.publish(PortList{
        PortProcess(3000, 4312, QStringLiteral("node"), true),
        PortProcess(5173, 5120, QStringLiteral("node"), true, 7, QStringLiteral("[::1]"))
            .withHolders({{5120, QStringLiteral("node"), 7, {QStringLiteral("[::1]")}, {}},
                          {5188, QStringLiteral("vite"), 9, {QStringLiteral("127.0.0.1")}, {}}}),
        PortProcess(5432, 611, QStringLiteral("postgres"), true),
    }));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(test::waitUntil([&] { return test::atRest(view, view.model().ports()); }));
    EXPECT_TRUE(test::matchesReference(view.grab().toImage(), QStringLiteral("popover-holders")));
}

TEST(PopoverScreenshot, RendersTheEmptyState) {
    installTranslations();
    // The fixture's settings file has a fresh name, so no pins carry over, and with nothing
    // published the list stays empty.
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // No process is listed, so this waits for the animations alone.
    ASSERT_TRUE(test::waitUntil([&] { return test::atRest(view, {}); }));
    EXPECT_TRUE(test::matchesReference(view.grab().toImage(), QStringLiteral("popover-empty")));
}

} // namespace
