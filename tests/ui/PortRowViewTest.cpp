/*
 * Puts a real row widget on screen and sends it mouse events, checking that it passes them on to
 * the layout, state and callbacks as the list expects. The harness builds the row, gives it a fake
 * clock and counts the kill and pin callbacks. Each test reads the widget's current layout to find
 * where to click, then reads the widget's state to see the result. The last test changes a stored
 * setting under a living row and expects the marker to follow.
 */
#include "ui/PortRowView.h"

#include "PanelTestSupport.h"
#include "ui/PortListState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace vettra;

namespace {

// The callbacks capture this object's address, so a harness has to stay where it was built for as
// long as its row lives.
struct RowHarness {
    // Declared before the row, so it is destroyed after it and the scheduler given to the row does
    // not outlive its clock.
    test::FakeClock clock;
    int kills = 0;
    int toggles = 0;
    std::unique_ptr<PortRowView> row;

    RowHarness(PortProcess process, bool isActive, bool isFavorite, bool withKill,
               Defaults* defaults = nullptr) {
        // Stays empty when no kill action is wanted; an empty function is how the row learns that
        // it must not offer the button.
        std::function<void()> onKill;
        if (withKill)
            onKill = [this] { ++kills; };
        row = std::make_unique<PortRowView>(
            std::move(process), isActive, false, isFavorite, onKill, [this] { ++toggles; },
            defaults);
        // Set before any click, so the copy feedback is timed by the fake clock from the start.
        row->setScheduler(clock.scheduler());
        // The row gets its own preferred height, and is sized and shown before a test asks for its
        // layout or sends it events.
        row->resize(320, row->sizeHint().height());
        row->show();
    }
    // Goes through Qt's event delivery to the widget. The centre is rounded to a whole pixel,
    // since mouse events are sent at integer positions.
    void click(const QRectF& where) {
        QTest::mouseClick(row.get(), Qt::LeftButton, {}, where.center().toPoint());
    }
};

// With clicks at 0 and 1000 ms, the feedback still shows at 1499 ms and ends at 1500 ms, so the
// second click does not restart the time.
TEST(PortRowView, CopyFeedbackEndsOneAndAHalfSecondsAfterTheFirstClick) {
    RowHarness h(PortProcess(65535, 7, QStringLiteral("node"), true), true, false, true);
    const QRectF label = h.row->currentLayout().label;
    EXPECT_EQ(PortRowPainter::toolTip(PortRowPart::Label, h.row->inputs(), true),
              QStringLiteral("Click to copy :65535"));
    h.click(label);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral(":65535"));
    EXPECT_TRUE(h.row->state().showCopied());
    EXPECT_TRUE(h.row->currentLayout().marker.isEmpty()) << "no marker beside copied!";
    h.clock.advance(1000);
    h.click(label);
    h.clock.advance(499);
    EXPECT_TRUE(h.row->state().showCopied());
    h.clock.advance(1);
    EXPECT_FALSE(h.row->state().showCopied()) << "1.5 s after the first click";
    EXPECT_FALSE(h.row->currentLayout().marker.isEmpty());
    h.clock.advance(1000); // the second click's reset changes nothing
    EXPECT_FALSE(h.row->state().showCopied());
}

TEST(PortRowView, StarShowsThePinAtOnceUntilThePinStateChanges) {
    struct Case {
        const char* what;
        bool isFavorite;
        std::optional<bool> reported; // the pin state of the next build, if any
        bool shownAfter;
        std::optional<bool> optimisticAfter;
    };
    const Case cases[] = {
        {"pinning, confirmed", false, true, true, std::nullopt},
        {"unpinning, confirmed", true, false, false, std::nullopt},
        {"toggle without effect keeps the optimistic value", false, false, true, true},
    };
    for (const Case& c : cases) {
        RowHarness h(PortProcess(5173, 8, QStringLiteral("vite"), false), true, c.isFavorite, true);
        h.click(h.row->currentLayout().star);
        EXPECT_EQ(h.toggles, 1) << c.what;
        EXPECT_EQ(h.row->state().effectiveFavorite(c.isFavorite), !c.isFavorite) << c.what;
        // Stands for the list's next build: the first two values repeat those the row was made
        // with, so only the pin state can differ. With no report the row keeps its old inputs and
        // its optimistic value.
        if (c.reported)
            h.row->setInputs(true, false, *c.reported);
        EXPECT_EQ(h.row->state().effectiveFavorite(h.row->inputs().isFavorite), c.shownAfter)
            << c.what;
        EXPECT_EQ(h.row->state().optimisticFavorite(), c.optimisticAfter) << c.what;
    }
}

TEST(PortRowView, StarOpacity) {
    struct Case {
        bool favorite, starHovered, rowHovered;
        qreal opacity;
    };
    // Pinned stars ignore hovering; an unpinned star takes 0.18 at rest and 0.55 as soon as the
    // row is hovered, with or without the pointer on the star.
    for (const Case& c : {Case{true, false, false, 1.0}, Case{true, true, true, 1.0},
                          Case{false, false, false, 0.18}, Case{false, false, true, 0.55},
                          Case{false, true, true, 0.55}})
        EXPECT_DOUBLE_EQ(PortRowPainter::starOpacity(c.favorite, c.starHovered, c.rowHovered),
                         c.opacity);
}

TEST(PortRowView, HoverFollowsThePointerPerRegion) {
    RowHarness h(PortProcess(3000, 9, QStringLiteral("node"), true), true, false, true);
    const auto l = h.row->currentLayout();
    struct Case {
        QPointF at;
        bool row, star, kill;
    };
    // One widget gets the moves in this order, so the star's flag must fall when the pointer
    // reaches the kill button, and the button's flag when it reaches the corner. The corner point
    // is 2 inside the right and top edges, where neither region lies.
    for (const Case& c :
         {Case{l.star.center(), true, true, false}, Case{l.kill.center(), true, false, true},
          Case{QPointF(l.row.right() - 2, l.row.top() + 2), true, false, false}}) {
        QTest::mouseMove(h.row.get(), c.at.toPoint());
        EXPECT_EQ(h.row->state().isRowHovered(), c.row);
        EXPECT_EQ(h.row->state().isStarHovered(), c.star);
        EXPECT_EQ(h.row->state().isKillHovered(), c.kill);
    }
}

TEST(PortRowView, KillButtonOnlyOnActiveRowsWithAKillAction) {
    struct Case {
        const char* what;
        PortProcess process;
        bool isActive;
        bool withKill;
        bool hasButton;
    };
    const Case cases[] = {
        {"placeholder", PortListState::placeholder(8080), false, false, false},
        {"active without action", PortProcess(3000, 5, "node", true), true, false, false},
        {"active", PortProcess(3000, 5, "node", true), true, true, true},
    };
    for (const Case& c : cases) {
        // Inactive cases are pinned and active ones are not, as a placeholder row appears for a
        // pinned port.
        RowHarness h(c.process, c.isActive, !c.isActive, c.withKill);
        // Read once before the clicks; the label must still be in the same place after the first
        // of them.
        const auto l = h.row->currentLayout();
        EXPECT_EQ(!l.kill.isEmpty(), c.hasButton) << c.what;
        EXPECT_EQ(!l.pid.isEmpty(), c.isActive) << c.what;
        EXPECT_EQ(!l.marker.isEmpty(), c.isActive) << c.what;
        // Where the button would be: only a real button stops the process.
        h.click(QRectF(l.row.right() - 30, l.row.top(), 20, l.row.height()));
        EXPECT_EQ(h.kills, c.hasButton ? 1 : 0) << c.what;
        // The inactive row still copies.
        h.click(l.label);
        EXPECT_TRUE(h.row->state().showCopied()) << c.what;
    }
}

TEST(PortRowView, MarkerStyleFollowsTheSettingLive) {
    // Declared outside the loop, so the settings outlive each row that holds a pointer to them.
    test::PanelFixture f;
    struct Case {
        bool local;
        QString iconTip;
    };
    for (const Case& c : {Case{true, "Local only"}, Case{false, "Exposed on local network"}}) {
        // Set explicitly on each pass, because the pass before ended by removing the key.
        ASSERT_TRUE(f.defaults.setValue(QStringLiteral("useIconIndicator"), true));
        RowHarness h(PortProcess(3000, 5, "node", c.local), true, false, true, &f.defaults);
        EXPECT_TRUE(h.row->useIconIndicator());
        const QRectF icon = h.row->currentLayout().marker;
        EXPECT_EQ(PortRowPainter::toolTip(PortRowPart::Marker, h.row->inputs(), true), c.iconTip);
        // Nothing is called on the row itself: the changed setting alone must reach it, and the
        // next layout must already use the badge.
        ASSERT_TRUE(f.defaults.setValue(QStringLiteral("useIconIndicator"), false));
        EXPECT_FALSE(h.row->useIconIndicator());
        const QRectF badge = h.row->currentLayout().marker;
        EXPECT_GT(badge.width(), icon.width()) << "a text badge in place of the icon";
        // With the key gone the row falls back to the icon, so the default is the same as a stored
        // true.
        ASSERT_TRUE(f.defaults.remove(QStringLiteral("useIconIndicator")));
        EXPECT_TRUE(h.row->useIconIndicator());
    }
}

} // namespace
