/*
 * Drives one port row through its painter and state alone, with no widget, and checks what is laid
 * out, hit, copied, pinned, killed and said in tooltips. The harness turns a point into a row part
 * with the painter's hit test, hands that part to the state, and counts the requests that come
 * back. Layout and hit test both depend on the inputs, the marker style and whether the copy
 * feedback is showing, so a rectangle describes the row only as it was when asked for. Feedback
 * time comes from a fake clock; the eased flag at the end runs on real time.
 */
#include "ui/PortRowPainter.h"

#include "PanelTestSupport.h"
#include "ui/PortListState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>

#include <gtest/gtest.h>

using namespace vettra;

namespace {

// A row as the list holds it: its inputs and its state, with the pointer's clicks and moves
// hit-tested by the painter, and what a click asks of the list counted, as the list does.
struct RowHarness {
    // Stands before the state because members are initialised in the order they are declared, and
    // the state's constructor already takes this clock's scheduler. It is also destroyed after the
    // state.
    test::FakeClock clock;
    int kills = 0;
    int toggles = 0;
    PortRowInputs inputs;
    PortRowState state;
    bool iconIndicator = true;
    QRectF rect{0, 0, 320, qreal(PortRowPainter::rowHeight())};

    // The pin value goes to both the inputs and the state, so the two agree until a click or a
    // rebuild.
    RowHarness(PortProcess process, bool isActive, bool isFavorite, bool withKill)
        : inputs{std::move(process), isActive, false, isFavorite, withKill}
        , state(isFavorite, clock.scheduler()) {}
    // Worked out anew on each call. A rectangle kept from before a click, a rebuild or a change of
    // marker style may no longer match the row.
    PortRowPainter::Layout layout() const {
        return PortRowPainter::layout(rect, inputs, iconIndicator, state.showCopied());
    }
    PortRowPart partAt(const QPointF& at) const {
        return PortRowPainter::hitTest(rect, inputs, iconIndicator, state.showCopied(), at);
    }
    // Only the centre of the rectangle counts, and the hit test sees the row as it is before the
    // click changes it.
    void click(const QRectF& where) {
        switch (state.click(partAt(where.center()), inputs)) {
        case PortRowRequest::Kill:
            ++kills;
            break;
        case PortRowRequest::ToggleFavorite:
            ++toggles;
            break;
        case PortRowRequest::None:
            break;
        }
    }
    void move(const QPointF& at) { state.setHoveredPart(partAt(at)); }
    // A new build of the row by the list; the row's state is kept.
    void rebuild(bool isFavorite) {
        // Both need the new value: the inputs hold what the list reports, and the state compares
        // it with what it knew to decide whether its optimistic value still stands.
        inputs.isFavorite = isFavorite;
        state.observeFavorite(isFavorite);
    }
};

// The feedback is timed from the first click: clicks at 0 and 1000 ms, still showing at 1499 ms,
// gone at 1500 ms. A second click while it shows does not prolong it.
TEST(PortRowPainter, CopyFeedbackEndsOneAndAHalfSecondsAfterTheFirstClick) {
    RowHarness h(PortProcess(65535, 7, QStringLiteral("node"), true), true, false, true);
    const QRectF label = h.layout().label;
    EXPECT_EQ(PortRowPainter::toolTip(PortRowPart::Label, h.inputs, true),
              QStringLiteral("Click to copy :65535"));
    h.click(label);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral(":65535"));
    EXPECT_TRUE(h.state.showCopied());
    EXPECT_TRUE(h.layout().marker.isEmpty()) << "no marker beside copied!";
    h.clock.advance(1000);
    h.click(label);
    h.clock.advance(499);
    EXPECT_TRUE(h.state.showCopied());
    h.clock.advance(1);
    EXPECT_FALSE(h.state.showCopied()) << "1.5 s after the first click";
    EXPECT_FALSE(h.layout().marker.isEmpty());
    h.clock.advance(1000); // the second click's reset changes nothing
    EXPECT_FALSE(h.state.showCopied());
}

// A click shows the opposite pin state at once through an optimistic value held in the row's
// state. A reported change clears that value, and the inputs decide again.
TEST(PortRowPainter, StarShowsThePinAtOnceUntilThePinStateChanges) {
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
        h.click(h.layout().star);
        EXPECT_EQ(h.toggles, 1) << c.what;
        EXPECT_EQ(h.state.effectiveFavorite(c.isFavorite), !c.isFavorite) << c.what;
        // Without a report the inputs still say "not pinned", so the pin shown in the last case
        // comes from the optimistic value alone.
        if (c.reported)
            h.rebuild(*c.reported);
        EXPECT_EQ(h.state.effectiveFavorite(h.inputs.isFavorite), c.shownAfter) << c.what;
        EXPECT_EQ(h.state.optimisticFavorite(), c.optimisticAfter) << c.what;
    }
}

TEST(PortRowPainter, StarOpacity) {
    struct Case {
        bool favorite, starHovered, rowHovered;
        qreal opacity;
    };
    for (const Case& c : {Case{true, false, false, 1.0}, Case{true, true, true, 1.0},
                          Case{false, false, false, 0.18}, Case{false, false, true, 0.55},
                          Case{false, true, true, 0.55}})
        EXPECT_DOUBLE_EQ(PortRowPainter::starOpacity(c.favorite, c.starHovered, c.rowHovered),
                         c.opacity);
}

TEST(PortRowPainter, HoverFollowsThePointerPerRegion) {
    RowHarness h(PortProcess(3000, 9, QStringLiteral("node"), true), true, false, true);
    const auto l = h.layout();
    struct Case {
        QPointF at;
        bool row, star, kill;
    };
    // The points are visited in this order on one row, so each move must also clear what the last
    // one set: going from the star to the kill button turns the star's flag off while the row
    // stays hovered. The last point lies 2 to the right of the row and must clear all three.
    for (const Case& c :
         {Case{l.star.center(), true, true, false}, Case{l.kill.center(), true, false, true},
          Case{QPointF(l.row.right() - 2, l.row.top() + 2), true, false, false},
          Case{QPointF(l.row.right() + 2, l.row.center().y()), false, false, false}}) {
        h.move(c.at);
        EXPECT_EQ(h.state.isRowHovered(), c.row);
        EXPECT_EQ(h.state.isStarHovered(), c.star);
        EXPECT_EQ(h.state.isKillHovered(), c.kill);
    }
}

TEST(PortRowPainter, KillButtonOnlyOnActiveRowsWithAKillAction) {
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
        // The pin is the opposite of active, so the placeholder stands for a pinned port that no
        // process holds.
        RowHarness h(c.process, c.isActive, !c.isActive, c.withKill);
        // Taken before the clicks below. The label's rectangle is used again after the first
        // click, which must not start the copy feedback or move the label.
        const auto l = h.layout();
        EXPECT_EQ(!l.kill.isEmpty(), c.hasButton) << c.what;
        EXPECT_EQ(!l.pid.isEmpty(), c.isActive) << c.what;
        EXPECT_EQ(!l.marker.isEmpty(), c.isActive) << c.what;
        // Where the button would be: only a real button stops the process.
        h.click(QRectF(l.row.right() - 30, l.row.top(), 20, l.row.height()));
        EXPECT_EQ(h.kills, c.hasButton ? 1 : 0) << c.what;
        // The inactive row still copies.
        h.click(l.label);
        EXPECT_TRUE(h.state.showCopied()) << c.what;
    }
}

TEST(PortRowPainter, MarkerIsAnIconWithItsMeaningOrABadgeThatSaysIt) {
    struct Case {
        bool local;
        QString iconTip;
    };
    for (const Case& c : {Case{true, "Local only"}, Case{false, "Exposed on local network"}}) {
        RowHarness h(PortProcess(3000, 5, "node", c.local), true, false, true);
        const QRectF icon = h.layout().marker;
        // The last argument says whether the marker is an icon, and has to match the harness's
        // marker style for the text to fit what is laid out.
        EXPECT_EQ(PortRowPainter::toolTip(PortRowPart::Marker, h.inputs, true), c.iconTip);
        EXPECT_EQ(h.partAt(icon.center()), PortRowPart::Marker);
        // Only the style changes here; the next layout call is what turns the marker into a badge.
        h.iconIndicator = false;
        const QRectF badge = h.layout().marker;
        EXPECT_GT(badge.width(), icon.width()) << "a text badge in place of the icon";
        EXPECT_EQ(PortRowPainter::toolTip(PortRowPart::Marker, h.inputs, false),
                  QStringLiteral("Click to copy :3000"))
            << "the badge says its meaning itself";
    }
}

// A port held by more than one process keeps its first holder in the row, says how many more
// ("+1") beside its pid, and names them in the row's tooltip, escaped like every other value
// (and a "%1" in a name is the name's).
TEST(PortRowPainter, ARowWithMoreHoldersCountsAndNamesThem) {
    const PortProcess plain(5173, 4312, QStringLiteral("node"), true, 7, QStringLiteral("[::1]"));
    // Both rows share the same first process, so a difference in width or text can come only from
    // the second holder. Two holders less the one shown give "+1".
    RowHarness one(plain, true, false, true);
    RowHarness two(
        PortProcess(plain).withHolders(
            {{4312, QStringLiteral("node"), 7, {QStringLiteral("[::1]")}, {}},
             {5120, QStringLiteral("<b>vite%1</b>"), 9, {QStringLiteral("127.0.0.1")}, {}}}),
        true, false, true);
    EXPECT_GT(two.layout().pid.width(), one.layout().pid.width()) << "no room for +1";
    EXPECT_EQ(PortRowPainter::accessibleText(two.inputs), QStringLiteral(":5173 node PID 4312 +1"));
    EXPECT_EQ(PortRowPainter::accessibleText(one.inputs), QStringLiteral(":5173 node PID 4312"));
    // The extra holders are named over the label as well as over the rest of the row. The expected
    // text shows the angle brackets escaped once and "%1" left in place, which a later placeholder
    // substitution would have replaced.
    for (PortRowPart part : {PortRowPart::Row, PortRowPart::Label}) {
        const QString tip = PortRowPainter::toolTip(part, two.inputs, true);
        EXPECT_TRUE(tip.contains(
            QStringLiteral("Also held by: &lt;b&gt;vite%1&lt;/b&gt; (PID 5120) on 127.0.0.1")))
            << tip.toStdString();
        EXPECT_FALSE(PortRowPainter::toolTip(part, one.inputs, true).contains(u"Also held by"));
    }
}

TEST(EasedFlag, MovesFromWhereItIsTowardsTheNewValue) {
    QObject owner;
    int frames = 0;
    // The callback refers to the counter and the flag is given the owner, so both are declared
    // first and outlive it.
    EasedFlag flag(&owner, 100, [&frames] { ++frames; });
    flag.set(true);
    EXPECT_TRUE(flag.value());
    EXPECT_DOUBLE_EQ(flag.progress(), 0.0) << "from rest, the change starts at the old value";
    // Compares for equality, so the easing has to end on exactly 1.0 and not merely near it.
    ASSERT_TRUE(test::waitUntil([&] { return flag.progress() == 1.0; }));
    EXPECT_GT(frames, 0) << "the owner was told of the frames in between";

    flag.set(false);
    ASSERT_TRUE(test::waitUntil([&] { return flag.progress() < 1.0; }));
    // No event loop runs between this reading and the check after the turn, so no frame can move
    // the progress in between.
    const qreal turnedAt = flag.progress();
    flag.set(true); // turned back midway: from there, not from either end
    EXPECT_DOUBLE_EQ(flag.progress(), turnedAt);
    ASSERT_TRUE(test::waitUntil([&] { return flag.progress() == 1.0; }));

    // Starts from a finished 1.0, so a progress of 0.0 right after the call shows that the easing
    // was skipped.
    flag.set(false, false);
    EXPECT_DOUBLE_EQ(flag.progress(), 0.0) << "without animation, at once";
}

} // namespace
