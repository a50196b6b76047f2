// Which of the window system's answers make Vettra's taskbar entry open the panel or ask to be
// minimized again, fed the answers real compositors give and hostile ones: the entry must never
// ask more than once for each activation, and never keep asking of a compositor that refuses.
#include "platform/TaskbarEntryState.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vettra;

namespace {

using Action = TaskbarEntryState::Action;
constexpr Action nothing{false, false};
constexpr Action minimize{true, false};
constexpr Action pick{true, true};
constexpr Action openOnly{false, true};

struct Step {
    enum Kind { Activate, ActivateFromPanel, Deactivate } kind;
    qint64 at;
    Action expected = {};
};

void play(TaskbarEntryState& state, const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++ << " at " << step.at << " ms");
        switch (step.kind) {
        case Step::Activate:
            EXPECT_EQ(state.activated(step.at, false), step.expected);
            break;
        case Step::ActivateFromPanel:
            EXPECT_EQ(state.activated(step.at, true), step.expected);
            break;
        case Step::Deactivate:
            state.deactivated(step.at);
            break;
        }
    }
}

} // namespace

TEST(TaskbarEntryState, OnlyTheUsersPickOpensThePanel) {
    const struct {
        const char* name;
        bool mapsActive;
        std::vector<Step> steps;
    } cases[] = {
        {"X11: the window manager maps it as an icon; a pick opens the panel",
         false,
         {{Step::Activate, 20, pick}, {Step::Deactivate, 40}, {Step::Activate, 9000, pick}}},
        {"KWin and Mutter: the new window's focus is no pick; later picks are",
         true,
         {{Step::Activate, 10, minimize},
          {Step::Deactivate, 30},
          {Step::Activate, 5000, pick},
          {Step::Deactivate, 5020},
          {Step::Activate, 8000, pick}}},
        {"a compositor that maps it minimized: the first activation, late, is a pick",
         true,
         {{Step::Activate, 4000, pick}}},
        {"focus falling back from the closing panel only minimizes the entry",
         false,
         {{Step::Activate, 1000, pick},
          {Step::Deactivate, 1010},
          {Step::ActivateFromPanel, 4000, minimize},
          {Step::Deactivate, 4010},
          {Step::Activate, 7000, pick}}},
        {"activated again later with no deactivation seen (a popup had the focus between): a "
         "new pick",
         false,
         {{Step::Activate, 1000, pick},
          {Step::Activate, 3000, pick},
          {Step::Deactivate, 3100},
          {Step::Activate, 6000, pick}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskbarEntryState state;
        state.shown(0, c.mapsActive);
        play(state, c.steps);
        EXPECT_FALSE(state.isMinimizeRefused());
    }
}

TEST(TaskbarEntryState, ACompositorThatKeepsTheEntryUpIsAskedOnceNotInALoop) {
    // Each minimize request answered at once by a deactivation and a new activation: the entry
    // asks once, then stays up, and opens the panel on later picks.
    TaskbarEntryState state;
    state.shown(0, true);
    int requests = 0;
    int opened = 0;
    qint64 now = 5;
    for (int round = 0; round < 1000; ++round) {
        const Action action = state.activated(now, false);
        requests += action.minimize;
        opened += action.openPanel;
        now += 4;
        state.deactivated(now);
        now += 5;
    }
    EXPECT_EQ(requests, 1) << "asked again and again";
    EXPECT_EQ(opened, 0) << "the compositor's own focus changes opened the panel";
    EXPECT_TRUE(state.isMinimizeRefused());

    // The user picks it later: the panel opens, and nothing more is asked of the compositor.
    play(state, {{Step::Activate, now + 5000, openOnly},
                 {Step::Deactivate, now + 5010},
                 {Step::ActivateFromPanel, now + 9000, nothing}});

    // Focused back at once without a deactivation between: the same answer.
    TaskbarEntryState again;
    again.shown(0, false);
    EXPECT_EQ(again.activated(1000, false), pick);
    EXPECT_EQ(again.activated(1001, false), nothing);
    EXPECT_TRUE(again.isMinimizeRefused());

    // Shown anew (the setting switched on again), it asks once more.
    state.shown(now + 20000, true);
    EXPECT_FALSE(state.isMinimizeRefused());
    EXPECT_EQ(state.activated(now + 20005, false), minimize);
}
