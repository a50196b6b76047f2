// The real tray pieces on the offscreen platform: the icon's drawing, where the panel goes, the
// panel's own handling of the shortcut, and the single-instance socket.
#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "platform/ReducedMotion.h"
#include "platform/SingleInstance.h"
#include "platform/SystemColors.h"
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"
#include "ui/PopoverView.h"

#include "TestEnvironment.h"

#include <QApplication>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPainter>
#include <QProxyStyle>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

using namespace vettra;

namespace {

// Upper limit in milliseconds for the waits below, both those on a condition and the local
// socket's own. A wait that runs out fails its ASSERT, so the value bounds how long a broken case
// can hold up the run.
constexpr int waitMs = 30000;

// Each channel may differ by up to 23, which leaves room for antialiasing. The alpha test looks at
// the first colour alone and rejects half-transparent pixels such as the faint rim, so the pixel
// goes first and the wanted colour second.
bool near(QColor a, QColor b) {
    return qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 &&
           qAbs(a.blue() - b.blue()) < 24 && a.alpha() > 200;
}

// Opaque pixels close to the colour, in columns [fromX, toX).
int countNear(const QImage& image, QColor color, int fromX, int toX) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = fromX; x < toX; ++x)
            n += near(image.pixelColor(x, y), color) ? 1 : 0;
    return n;
}

// Draws each case once and counts pixels by colour and column. The case with a missing symbol
// checks that the dot is drawn even when there is no symbol to draw, and that nothing else takes
// the symbol's place.
TEST(StatusItemIcon, SymbolTintedForThePanelAndTheDotToItsRight) {
    struct Case {
        const char* name;
        bool dot;
        bool dark;
        QString symbol;
    };
    const Case cases[] = {
        {"light panel, no port", false, false, StatusItem::symbolResource},
        {"light panel, ports", true, false, StatusItem::symbolResource},
        {"dark panel, no port", false, true, StatusItem::symbolResource},
        {"dark panel, ports", true, true, StatusItem::symbolResource},
        {"missing symbol, ports", true, false, QStringLiteral(":/icons/no-such-symbol.svg")},
    };
    constexpr int size = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = StatusItem::render(size, c.dot, c.dark, c.symbol).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        const QColor orange = systemColor(SystemColor::Orange, c.dark);
        const QColor ink = systemColor(SystemColor::Primary, c.dark);
        const QColor wrongInk = systemColor(SystemColor::Primary, !c.dark);
        // For the 32 px icon this is column 24: the dot belongs in columns 24 to 31, the last
        // quarter. The column ranges are half open, so the two orange counts share no column and
        // together cover the whole icon.
        const int rightStrip = size * 3 / 4;

        EXPECT_EQ(countNear(image, orange, rightStrip, size) > 0, c.dot) << "the dot";
        EXPECT_EQ(countNear(image, orange, 0, rightStrip), 0) << "nothing orange but the dot";
        // Decides what the ink, rim and room checks expect: for the missing resource the icon must
        // have neither ink nor rim.
        const bool hasSymbol = c.symbol == StatusItem::symbolResource;
        // More than 20 pixels, not just one, so that a few stray ones do not pass for a symbol.
        EXPECT_EQ(countNear(image, ink, 0, size) > 20, hasSymbol) << "the symbol in the ink";
        EXPECT_EQ(countNear(image, wrongInk, 0, size), 0) << "not the other theme's ink";
        // ...except as a faint rim, so the symbol still shows on a tray of the other shade.
        int rim = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Rim pixels have the other theme's ink at an alpha of 61 to 139. The count of the
                // wrong ink above needs an alpha over 200, so a rim can be there while that count
                // stays 0.
                const QColor px = image.pixelColor(x, y);
                rim += px.alpha() > 60 && px.alpha() < 140 &&
                       qAbs(px.red() - wrongInk.red()) < 24 &&
                       qAbs(px.green() - wrongInk.green()) < 24 &&
                       qAbs(px.blue() - wrongInk.blue()) < 24;
            }
        EXPECT_EQ(rim > 10, hasSymbol) << "a faint rim around the symbol";
        // With the dot, the symbol has to stay out of the last quarter altogether; without it, the
        // symbol may use the full width, so nothing is checked then.
        if (hasSymbol && c.dot) {
            EXPECT_EQ(countNear(image, ink, rightStrip, size), 0) << "the symbol makes room";
        }
    }
}

// Relative luminance as WCAG defines it: each channel is made linear, then weighted by how bright
// the eye sees it. Black gives 0 and white 1, so their contrast is (1 + 0.05) / (0 + 0.05) = 21.
// The alpha is ignored, so callers must pass opaque colours.
double relativeLuminance(QColor c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

TEST(StatusItemIcon, TheGlyphReadsOnTheBarsItIsDrawnFor) {
    // The bars as they are: GNOME's black top bar (dark whatever the theme), Plasma's Breeze
    // light and Breeze dark panels. The symbol drawn over each, at the tray's usual sizes, must
    // reach a contrast of 4.5:1 (WCAG) with the bar.
    const struct {
        const char* name;
        QColor bar;
        bool dark;
    } bars[] = {
        {"GNOME's top bar", QColor(0, 0, 0), true},
        {"Plasma, Breeze light", QColor(0xef, 0xf0, 0xf1), false},
        {"Plasma, Breeze dark", QColor(0x31, 0x36, 0x3b), true},
    };
    for (const auto& b : bars) {
        for (int size : {16, 22, 24}) {
            SCOPED_TRACE(::testing::Message() << b.name << " at " << size);
            // An image without alpha, filled with the bar's colour: the icon's half-transparent
            // pixels are blended with the bar before they are measured, as a user would see them.
            QImage shown(size, size, QImage::Format_RGB32);
            shown.fill(b.bar);
            {
                // The painter has its own block so that it has finished with the image before the
                // pixels are read.
                QPainter p(&shown);
                p.drawPixmap(0, 0, StatusItem::render(size, true, b.dark));
            }
            const double barLuminance = relativeLuminance(b.bar);
            // Starts at 1, the contrast of a colour with itself, and keeps the best pixel of the
            // symbol. On the black bar, 4.5 needs a pixel with a luminance of at least 0.175,
            // since (0.175 + 0.05) / 0.05 = 4.5.
            double best = 1.0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size * 3 / 4; ++x) { // the symbol, not the dot
                    const double l = relativeLuminance(shown.pixelColor(x, y));
                    // The lighter of the two goes on top, so one formula serves light ink on a
                    // dark bar and dark ink on a light one.
                    best = std::max(best, (std::max(l, barLuminance) + 0.05) /
                                              (std::min(l, barLuminance) + 0.05));
                }
            EXPECT_GE(best, 4.5);
        }
    }

    // GNOME's bar is black even under a light theme: the tray's ink follows the bar.
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    // The variable is a colon-separated list, so GNOME has to be recognised beside another name.
    // The variable and the palette belong to the whole process; the checks here are EXPECTs, which
    // go on after a failure, so both are put back in either case.
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);
    EXPECT_TRUE(StatusItem::isTrayDark());
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    EXPECT_FALSE(StatusItem::isTrayDark()) << "Plasma's panel follows the colour scheme";
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    QApplication::setPalette(QPalette());
}

// The anchors lie well inside their corners, so no case depends on how a tie in the middle is
// settled. The last one starts at x = 1290, beyond the 1280 px screen, and still has to count as
// right.
TEST(PanelPlacement, AnchoredPanelsGoToTheCornerNearestTheTray) {
    const QRect screen(0, 0, 1280, 800);
    const struct {
        const char* name;
        QRect anchor;
        Qt::Corner corner;
    } cases[] = {
        {"no anchor (a StatusNotifierItem tray)", QRect(), Qt::TopRightCorner},
        {"top right", QRect(1250, 2, 20, 20), Qt::TopRightCorner},
        {"top left", QRect(4, 2, 20, 20), Qt::TopLeftCorner},
        {"bottom right", QRect(1250, 776, 20, 20), Qt::BottomRightCorner},
        {"bottom left", QRect(4, 776, 20, 20), Qt::BottomLeftCorner},
        {"on a second screen to the right", QRect(1290, 2, 20, 20), Qt::TopRightCorner},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelWindow::nearestCorner(c.anchor, screen), c.corner) << c.name;
}

// The margins are left, top, right, bottom, and just the two edges at the corner get one. The
// activation point is taken as the middle of the bar: a point in row 35 has 35 rows above it, as
// many below and its own, so the bar is 71 px thick. A click at 790 would give a bar of about 20
// px, so the default of 44 applies. A point 300 px from the edge is too far off to measure a bar,
// and the default applies again.
TEST(PanelPlacement, AtTheCornerTheBarOfTheActivationPointIsLeftClear) {
    // Plasma's 1280 × 800 screen with its 44 px bar at the bottom; Plasma activates the item at
    // the click, (1062, 778) for a click in the middle of the icon.
    const QRect screen(0, 0, 1280, 800);
    constexpr int gap = PanelWindow::gap;
    const struct {
        const char* name;
        Qt::Corner corner;
        QRect anchor;
        bool clear; // the compositor keeps anchored surfaces out of the bars itself
        QMargins expected;
    } cases[] = {
        {"wlroots keeps it clear: only the gap", Qt::TopRightCorner, QRect(1272, 14, 1, 1), true,
         QMargins(0, gap, gap, 0)},
        {"KWin, Plasma's bottom bar", Qt::BottomRightCorner, QRect(1062, 778, 1, 1), false,
         QMargins(0, 0, gap, gap + 44)},
        {"KWin, a click low on the icon still clears the default bar", Qt::BottomRightCorner,
         QRect(1062, 790, 1, 1), false, QMargins(0, 0, gap, gap + 44)},
        {"KWin, a thicker top bar on the left", Qt::TopLeftCorner, QRect(30, 35, 1, 1), false,
         QMargins(gap, gap + 71, 0, 0)},
        {"KWin, no point: Plasma's default bar", Qt::BottomRightCorner, QRect(), false,
         QMargins(0, 0, gap, gap + 44)},
        {"KWin, a point far from the edge is no bar's", Qt::BottomLeftCorner, QRect(40, 500, 1, 1),
         false, QMargins(gap, 0, 0, gap + 44)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelWindow::cornerMargins(c.corner, c.anchor, screen, c.clear), c.expected)
            << c.name;
}

// The panel is centred across and starts an eighth of the way down: (1280 - 320) / 2 = 480 and 800
// / 8 = 100. On the second screen the same sums, 800 and 131, are added to its origin (1280, 32).
// On the 300 px wide screen centring would give x = -10, which is held at the screen's left edge.
TEST(PanelPlacement, WithNoTrayCentredNearTheTop) {
    const QSize panel(320, 420);
    EXPECT_EQ(PanelWindow::centredPlacement(panel, QRect(0, 0, 1280, 800)),
              QRect(480, 100, 320, 420));
    EXPECT_EQ(PanelWindow::centredPlacement(panel, QRect(1280, 32, 1920, 1048)),
              QRect(2080, 32 + 131, 320, 420))
        << "on the second screen, below its top bar";
    EXPECT_EQ(PanelWindow::centredPlacement(panel, QRect(0, 0, 300, 400)),
              QRect(0, PanelWindow::gap, 320, 420))
        << "a screen smaller than the panel shows its top left corner";
}

// Compares the icon's cache key before and after each step; a new key means a new drawing. The
// badge starts hidden, so the first step changes nothing, and of the six steps just the second and
// the fifth redraw.
TEST(StatusItemIcon, RedrawnOnlyWhenTheDotChanges) {
    StatusItem item(nullptr);
    // What the badge follows scan after scan: the icon is drawn anew only when the dot changes.
    const std::pair<bool, bool> steps[] = {
        {false, false}, {true, true}, {true, false}, {true, false}, {false, true}, {false, false},
    };
    qint64 key = item.currentIcon().cacheKey();
    ASSERT_FALSE(item.currentIcon().isNull());
    for (const auto& [visible, redraws] : steps) {
        item.setBadgeVisible(visible);
        const qint64 now = item.currentIcon().cacheKey();
        EXPECT_EQ(now != key, redraws) << "badge " << visible;
        EXPECT_EQ(item.isBadgeVisible(), visible);
        // Each step is compared with the one before it, not with the first icon, so a needless
        // redraw shows up at the step that made it.
        key = now;
    }
}

// The panel is centred on the icon, 4 px from it, and then pushed inside the available area. For
// the icon at x = 600, 600 + 12 - 160 = 452; at x = 1256 the sum is 1108, held at 1280 - 320 =
// 960. Under the icon at y = 776 the panel would start at 804 and not fit, so it opens above: 776
// - 4 - 420 = 352. With no icon the pointer stands in as a single pixel, so 100 + 1 + 4 = 105.
TEST(PanelPlacement, BelowTheIconOrAtThePointerAlwaysOnScreen) {
    const QSize panel(320, 420);
    const QRect screen(0, 0, 1280, 800);
    const QRect workArea(0, 24, 1280, 776); // a 24 px panel at the top
    struct Case {
        const char* name;
        QRect available;
        QRect anchor;
        QPoint pointer;
        QRect expected;
    };
    const Case cases[] = {
        {"centred below an icon in the middle",
         workArea,
         QRect(600, 0, 24, 24),
         {},
         QRect(452, 28, 320, 420)},
        {"icon at the right edge: pushed left",
         workArea,
         QRect(1256, 0, 24, 24),
         {},
         QRect(960, 28, 320, 420)},
        {"icon at the left edge: pushed right",
         workArea,
         QRect(0, 0, 24, 24),
         {},
         QRect(0, 28, 320, 420)},
        {"icon in a bottom panel: opens upwards",
         QRect(0, 0, 1280, 776),
         QRect(1200, 776, 24, 24),
         {},
         QRect(960, 352, 320, 420)},
        {"no icon geometry: at the pointer", workArea, QRect(), QPoint(300, 100),
         QRect(140, 105, 320, 420)},
        {"pointer low on the screen: above it", screen, QRect(), QPoint(700, 700),
         QRect(540, 276, 320, 420)},
        {"screen smaller than the panel: top left wins",
         QRect(10, 10, 200, 200),
         QRect(100, 0, 24, 24),
         {},
         QRect(10, 10, 320, 420)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PanelWindow::placement(panel, c.anchor, c.pointer, c.available), c.expected);
    }
}

class PanelWindowTest : public ::testing::Test {
protected:
    // Finds no ports, so the panel's content does not depend on what is listening on the machine
    // that runs the tests.
    struct NoPorts : PortSource {
        PortList scan() override { return {}; }
    };
    void SetUp() override {
        // A new file name for each test, so that no setting or favourite of one test is read by
        // the next.
        defaults = std::make_unique<Defaults>(test::configHome() + QLatin1Char('/') +
                                              QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                              QStringLiteral(".json"));
        favorites = std::make_unique<FavoritesStore>(*defaults);
        window = std::make_unique<PanelWindow>(PanelContext{
            scanner,
            *favorites,
            *defaults,
            [] { return SettingsHooks{}; },
            // As the shortcut manager answers: a fresh press only, never a repeat.
            [](const QKeyEvent& e) {
                // The modifiers must match exactly, so a plain P is left for the search field. Key
                // releases and repeats are turned down here, and the panel itself has to keep the
                // repeats from being typed.
                return e.type() == QEvent::KeyPress && !e.isAutoRepeat() && e.key() == Qt::Key_P &&
                       e.modifiers() == (Qt::MetaModifier | Qt::ShiftModifier);
            },
            [this] { ++shortcuts; },
        });
    }
    // The order of these members matters: they are destroyed from the last to the first, so the
    // window goes before the stores and the scanner it was given, and the favourites go before the
    // defaults they were built on.
    PortScanner scanner{std::make_shared<NoPorts>()};
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<FavoritesStore> favorites;
    std::unique_ptr<PanelWindow> window;
    int shortcuts = 0;
};

TEST_F(PanelWindowTest, TheOpenPanelTakesTheShortcutBeforeTheSearchField) {
    window->showBelow(QRect(600, 0, 24, 24));
    ASSERT_TRUE(window->isShown());
    EXPECT_EQ(window->size(), QSize(320, 420));
    QLineEdit* search = window->view()->searchField();
    // Waits for the focus first, because it may arrive only once the event loop runs.
    ASSERT_TRUE(test::waitFor([&] { return search->hasFocus(); }, waitMs))
        << "the search field takes focus";

    // The click is a press and a release; the release does not match the shortcut, so the count
    // goes up by one.
    QTest::keyClick(search, Qt::Key_P, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(shortcuts, 1);
    EXPECT_TRUE(search->text().isEmpty()) << "the shortcut is not typed";

    // Held, the combination repeats: the repeats neither toggle again nor type.
    for (int i = 0; i < 3; ++i) {
        // The last argument marks the event as a repeat, and the event carries the text "P", which
        // the field would insert if the event reached it.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_P, Qt::MetaModifier | Qt::ShiftModifier,
                         QStringLiteral("P"), true);
        QApplication::sendEvent(search, &repeat);
    }
    EXPECT_EQ(shortcuts, 1);
    EXPECT_TRUE(search->text().isEmpty()) << "a held shortcut typed into the search";

    QTest::keyClick(search, Qt::Key_P);
    EXPECT_EQ(shortcuts, 1);
    EXPECT_EQ(search->text(), QStringLiteral("p")) << "other keys still type";

    window->close();
    EXPECT_FALSE(window->isShown());
    // The same window is shown again, here without an anchor, and the "p" typed before must still
    // be in its search.
    window->showBelow(QRect());
    EXPECT_EQ(window->view()->searchText(), QStringLiteral("p")) << "reopened as it was";
}

// Sets the two sources of the answer in turn: a forced value, and the widget style where nothing
// is forced. The second case keeps the style at 200 ms, so it shows that the forced value wins
// over a style that animates.
TEST_F(PanelWindowTest, FadesInUnlessTheDesktopAsksForLessMotion) {
    const struct {
        const char* name;
        std::optional<bool> forced;
        int styleAnimationMs; // what the widget style says of animations
        bool fades;
    } cases[] = {
        {"motion on", false, 200, true},
        {"reduced motion asked for", true, 200, false},
        {"the style has animations off", std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReducedMotion::setOverride(c.forced);
        struct Style : QProxyStyle {
            int ms = 200;
            int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* data) const override {
                // A duration of 0 is how a style says that it does not animate; every other hint
                // goes to the base style.
                if (hint == SH_Widget_Animation_Duration)
                    return ms;
                return QProxyStyle::styleHint(hint, option, widget, data);
            }
        };
        // Not deleted here, because the application takes ownership of the style and deletes the
        // one it replaces.
        auto* style = new Style;
        style->ms = c.styleAnimationMs;
        QApplication::setStyle(style);
        EXPECT_EQ(ReducedMotion::isRequested(), !c.fades);

        window->showBelow(QRect(600, 0, 24, 24));
        // Read before any event is handled: a fade has not got far yet, and without one the window
        // must already be opaque.
        EXPECT_EQ(window->windowOpacity() < 1.0, c.fades) << "right after it is shown";
        ASSERT_TRUE(test::waitFor([&] { return window->windowOpacity() == 1.0; }, waitMs));
        window->close();
        EXPECT_EQ(window->windowOpacity(), 1.0);
    }
    // Closed during the fade: shown whole at once next time where motion is off.
    ReducedMotion::setOverride(false);
    window->showBelow(QRect(600, 0, 24, 24));
    // No event is handled between showing and closing, so the fade is still under way when it is
    // cut short.
    window->close();
    EXPECT_EQ(window->windowOpacity(), 1.0);
    // The override and the style outlast the test, so both are reset for the tests that follow.
    ReducedMotion::setOverride(std::nullopt);
    QApplication::setStyle(QStringLiteral("Fusion"));
}

TEST_F(PanelWindowTest, ClosesOnFocusLossOnlyWhenItHadTheFocusSinceItWasShown) {
    // An ordinary frameless window, as on Wayland (a popup closes on a click elsewhere itself).
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    QWidget other;
    other.resize(100, 100);
    // Delivers the event at once and without any real change of focus, which makes it possible to
    // place a deactivation exactly where a late one would fall.
    const auto deactivate = [&] {
        QEvent event(QEvent::WindowDeactivate);
        QApplication::sendEvent(window.get(), &event);
    };

    // Shown and focused, then another window takes the focus: closed.
    window->showBelow(QRect(600, 0, 24, 24));
    // The panel must really have become active first; without this wait the loss that follows
    // would look like the late deactivation tested further down.
    ASSERT_TRUE(test::waitFor([&] { return window->isActiveWindow(); }, waitMs));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(test::waitFor([&] { return !window->isShown(); }, waitMs))
        << "focus loss left the panel open";
    EXPECT_TRUE(window->justClosedByFocusLoss());
    other.hide();

    // A deactivation of the earlier showing, handled only after the panel was opened again
    // (before the compositor focused it): the panel stays.
    window->showBelow(QRect(600, 0, 24, 24));
    deactivate();
    // Gives a close that was put off to the event loop the chance to happen, and a second round
    // for what the first may have posted. Without them the check could pass too early.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isShown()) << "a late deactivation closed the reopened panel";
    EXPECT_FALSE(window->justClosedByFocusLoss());

    // Closed by Escape, the shortcut or the tray: no focus loss, so the tray's next activation
    // opens it at once.
    ASSERT_TRUE(test::waitFor([&] { return window->isActiveWindow(); }, waitMs));
    window->close();
    EXPECT_FALSE(window->justClosedByFocusLoss());
}

// Escape works in two steps: with "30" in the field the first one empties it and leaves the panel
// open, and the second finds it empty and hides the panel.
TEST_F(PanelWindowTest, EscapeWithNothingToClearHidesThePanel) {
    window->showBelow(QRect(600, 0, 24, 24));
    QLineEdit* search = window->view()->searchField();
    ASSERT_TRUE(test::waitFor([&] { return search->hasFocus(); }, waitMs));
    QTest::keyClicks(search, QStringLiteral("30"));
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_TRUE(window->isShown()) << "the first Escape clears the search";
    EXPECT_TRUE(search->text().isEmpty());
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_FALSE(window->isShown());
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // Inside the fixture's temporary folder, which is new for each test, so the instances of one
    // test meet on the same socket and those of different tests do not.
    QString path() const { return dir.path() + QStringLiteral("/vettra.socket"); }
    // A socket file that nobody listens on any more, as a crashed Vettra leaves it.
    void leaveStaleSocket() {
        // Binding creates the file, and closing the descriptor does not remove it. The file is
        // left with no listener behind it, so a connection to it is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Set to zeros, so the path copied into it below ends with a zero byte.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path());
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, ASecondStartAsksTheFirstToOpenItsPanel) {
    SingleInstance first(path());
    int asked = 0;
    // Set before start(), so that no request can arrive while there is no action for it.
    first.onShowPanel = [&] { ++asked; };
    ASSERT_EQ(first.start(), SingleInstance::Role::Primary);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // The mask 077 covers all permissions of the group and of others; none of them may be set.
    EXPECT_EQ(info.st_mode & 077, 0u) << "only this user may connect";

    // The request is left at its default here, and that default must reach onShowPanel. The third
    // instance then shows that the first goes on serving after it has answered once.
    SingleInstance second(path());
    EXPECT_EQ(second.start(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(test::waitFor([&] { return asked == 1; }, waitMs));

    SingleInstance third(path());
    EXPECT_EQ(third.start(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(test::waitFor([&] { return asked == 2; }, waitMs));
}

TEST_F(SingleInstanceTest, EachRequestReachesItsOwnAction) {
    SingleInstance first(path());
    int shown = 0;
    int toggled = 0;
    first.onShowPanel = [&] { ++shown; };
    first.onTogglePanel = [&] { ++toggled; };
    ASSERT_EQ(first.start(), SingleInstance::Role::Primary);

    // The counts are totals since the start, not per step: two toggles and then one show end at 1
    // and 2. Both are compared each time, so a request that reached the wrong action fails its
    // step.
    const struct {
        QByteArray request;
        int shown;
        int toggled;
    } steps[] = {
        {SingleInstance::togglePanelMessage, 0, 1},
        {SingleInstance::togglePanelMessage, 0, 2},
        {SingleInstance::showPanelMessage, 1, 2},
    };
    for (const auto& step : steps) {
        SingleInstance later(path());
        // Must be set before start(), which is what sends it.
        later.request = step.request;
        EXPECT_EQ(later.start(), SingleInstance::Role::Secondary);
        ASSERT_TRUE(
            test::waitFor([&] { return shown == step.shown && toggled == step.toggled; }, waitMs))
            << step.request.constData() << " shown " << shown << " toggled " << toggled;
    }
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndForeignMessagesAreIgnored) {
    leaveStaleSocket();
    SingleInstance first(path());
    int asked = 0;
    first.onShowPanel = [&] { ++asked; };
    ASSERT_EQ(first.start(), SingleInstance::Role::Primary) << "nobody answered the old socket";

    // An unknown line, a long run of bytes with no line end, and a familiar word with no line end:
    // none of them may raise the count.
    for (const QByteArray& message :
         {QByteArray("hello\n"), QByteArray(4096, 'x'), QByteArray("show-panel")}) {
        QLocalSocket peer;
        peer.connectToServer(path());
        ASSERT_TRUE(peer.waitForConnected(waitMs));
        peer.write(message);
        // The bytes must have been written before the peer disconnects, or the message might not
        // reach the other side.
        ASSERT_TRUE(peer.waitForBytesWritten(waitMs));
        peer.disconnectFromServer();
    }
    // A proper request afterwards is answered, so the ones before it have been read.
    SingleInstance second(path());
    EXPECT_EQ(second.start(), SingleInstance::Role::Secondary);
    // Waits for at least one, not exactly one, so that a wrongly accepted message does not make
    // the wait run out; the exact count is checked below, after the remaining events.
    ASSERT_TRUE(test::waitFor([&] { return asked >= 1; }, waitMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
}

// The path is worked out from the environment at each call, so changing the variables between
// calls yields three paths to compare: a private folder, the same folder with another display, and
// a folder that others can enter.
TEST_F(SingleInstanceTest, SocketPathIsPrivatePerUserAndPerDisplay) {
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    QTemporaryDir privateDir;
    QTemporaryDir openDir;
    ASSERT_EQ(::chmod(QFile::encodeName(privateDir.path()).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(openDir.path()).constData(), 0755), 0);

    qputenv("DISPLAY", ":41");
    qputenv("XDG_RUNTIME_DIR", privateDir.path().toLocal8Bit());
    const QString inRuntime = SingleInstance::defaultSocketPath();
    qputenv("DISPLAY", ":42");
    const QString otherDisplay = SingleInstance::defaultSocketPath();
    qputenv("XDG_RUNTIME_DIR", openDir.path().toLocal8Bit());
    const QString notPrivate = SingleInstance::defaultSocketPath();

    // Put back before the checks, because the ASSERT below leaves the test at once when it fails
    // and would skip anything after it.
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qputenv("DISPLAY", savedDisplay);

    EXPECT_TRUE(inRuntime.startsWith(privateDir.path() + QLatin1Char('/')))
        << inRuntime.toStdString();
    EXPECT_TRUE(inRuntime.contains(QString::number(::getuid())));
    EXPECT_NE(inRuntime, otherDisplay);
    EXPECT_FALSE(notPrivate.startsWith(openDir.path())) << "a folder others can enter is not used";
    // An empty path is accepted too. If there is one, its folder must belong to this user and be
    // closed to everyone else.
    if (!notPrivate.isEmpty()) {
        struct stat info {};
        const QString folder = QFileInfo(notPrivate).path();
        // lstat looks at the entry itself and does not follow a symbolic link, so a link to a
        // suitable folder does not pass for the folder.
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, ::getuid());
        EXPECT_EQ(info.st_mode & 077, 0u);
    }
}

} // namespace
