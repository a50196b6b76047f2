/*
 * Exercises the panel's list model without a window. Records, pins and search text go in through
 * setters, and the tests read back the pinned and active sections, the selection and the calls
 * made to the outside. Tables of cases cover the sections and the arrow keys, while longer
 * sequences follow one selection as the list changes around it. For kills and favorites, a log
 * with a manual clock takes the place of the real scanner, store and processes, so the rescans
 * after a kill are checked without waiting.
 */
#include "ui/PortListState.h"

#include "PanelTestSupport.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <functional>

using namespace vettra;

namespace {

struct Row {
    qint64 port;
    qint64 pid;
    QString name;
};

// Keeps the given order and sorts nothing, so a case must list its ports in the order it wants the
// model to receive them.
PortList records(const std::vector<Row>& rows) {
    PortList list;
    for (const Row& r : rows)
        list.append(PortProcess(r.port, r.pid, r.name, true));
    return list;
}

// "port:name" for each record, placeholders with pid 0 as "port:—".
QStringList describe(const PortList& list) {
    // A pid of 0 adds a star, so the placeholder of 8080 reads "8080:—*" and cannot be mistaken
    // for a listener that happens to be named with a dash.
    QStringList out;
    for (const PortProcess& p : list)
        out << QStringLiteral("%1:%2%3")
                   .arg(p.port())
                   .arg(p.processName())
                   .arg(p.pid() == 0 ? "*" : "");
    return out;
}

// The pins are a set and have no order of their own, so the expected rows state the order the
// model must produce: pins 8080 and 3000 come out as 3000, then 8080.
struct DerivationCase {
    const char* what;
    std::vector<Row> ports;
    QSet<qint64> pinned;
    QString search;
    QStringList pinnedRows;
    QStringList activeRows;
};

class Derivation : public ::testing::TestWithParam<DerivationCase> {};

TEST_P(Derivation, SectionsFollowPinsAndSearch) {
    const DerivationCase& c = GetParam();
    PortListState model;
    model.setPorts(records(c.ports));
    model.setPinned(c.pinned);
    model.setSearchText(c.search);
    EXPECT_EQ(describe(model.pinnedPorts()), c.pinnedRows) << c.what;
    EXPECT_EQ(describe(model.activePorts()), c.activeRows) << c.what;
    // Pinned rows come first, then active ones. The selection index counts through this joined
    // list, so a change in the order would move every index.
    EXPECT_EQ(describe(model.allPorts()), c.pinnedRows + c.activeRows) << c.what;
}

// Chosen so that "80" is found as a whole port (80), inside one (1808), at its start (8080) and
// only in a name (Server80 on 9000), while 3000, 5432, 9100 and 9200 stay out.
const std::vector<Row> mixed = {{80, 10, "httpd"},      {1808, 11, "alpha"}, {3000, 12, "node"},
                                {5432, 13, "postgres"}, {8080, 14, "java"},  {9000, 15, "Server80"},
                                {9100, 16, "my app"},   {9200, 17, "ıdle"}};

// Three cases are easy to break. Port 3000 listed with pids 1 and 2 shows the first record, and
// the second must not slip into the active section. Pins 8080 and 7000 searched for "80" leave
// only 8080. "0 " finds nothing because the text is not trimmed; trimmed to "0" it would match
// most ports. The tests are named by index because GoogleTest does not accept the spaces and
// commas of the descriptions in a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Derivation,
    ::testing::Values(
        DerivationCase{"pinned listening and not, ascending",
                       {{3000, 1, "node"}, {5432, 2, "postgres"}},
                       {8080, 3000},
                       "",
                       {"3000:node", "8080:—*"},
                       {"5432:postgres"}},
        DerivationCase{"nothing at all", {}, {}, "", {}, {}},
        DerivationCase{"digits and names match 80",
                       mixed,
                       {},
                       "80",
                       {},
                       {"80:httpd", "1808:alpha", "8080:java", "9000:Server80"}},
        DerivationCase{"a pinned port without listener matches by its digits only",
                       {{3000, 1, "node"}},
                       {8080, 7000},
                       "80",
                       {"8080:—*"},
                       {}},
        DerivationCase{
            "names compare without regard to case", mixed, {}, "NODE", {}, {"3000:node"}},
        DerivationCase{"the dash of a placeholder is not a name",
                       {{3000, 1, "node"}},
                       {8080},
                       "\u2014",
                       {},
                       {}},
        DerivationCase{"a space is a search text of its own", mixed, {}, " ", {}, {"9100:my app"}},
        DerivationCase{"port digits compare exactly", mixed, {}, "0 ", {}, {}},
        DerivationCase{"a pinned port listed twice shows once, and never in ACTIVE",
                       {{3000, 1, "node"}, {3000, 2, "node6"}, {4000, 3, "ruby"}},
                       {3000},
                       "",
                       {"3000:node"},
                       {"4000:ruby"}},
        DerivationCase{"a pinned listening port matches by its name",
                       mixed,
                       {5432},
                       "GRES",
                       {"5432:postgres"},
                       {}},
        DerivationCase{"search hides pinned rows that do not match",
                       mixed,
                       {5432, 3000},
                       "node",
                       {"3000:node"},
                       {}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(PortListStateSearch, NamesFoldThroughTheUsersLocale) {
    // In Turkish the capital I is the capital of the dotless ı; elsewhere it is not.
    const QLocale saved;
    // In lower case "IDLE" becomes "ıdle" under Turkish rules and "idle" under English ones, so
    // the same pair matches here and fails below. Port 1 is passed throughout because no search
    // text here contains digits.
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    EXPECT_TRUE(PortListState::textMatches(1, QStringLiteral("ıdle"), QStringLiteral("IDLE")));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_FALSE(PortListState::textMatches(1, QStringLiteral("ıdle"), QStringLiteral("IDLE")));
    EXPECT_TRUE(PortListState::textMatches(1, QStringLiteral("Ärzte"), QStringLiteral("äRZ")));
    // The search text has to be contained in the name, not the other way round.
    EXPECT_FALSE(PortListState::textMatches(1, QStringLiteral("node"), QStringLiteral("nodes")));
    // The default locale belongs to the whole process, so later tests would inherit it. The checks
    // above are EXPECTs, which carry on after a failure, so this line is still reached.
    QLocale::setDefault(saved);
}

// Nothing changes between the two reads, yet the ids differ. An id therefore cannot be used to
// recognize a placeholder again; its port can.
TEST(PortListStateDerivation, PlaceholdersAreNewAtEveryDerivation) {
    PortListState model;
    model.setPinned({8080});
    const PortList first = model.pinnedPorts();
    const PortList second = model.pinnedPorts();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.at(0).pid(), 0);
    EXPECT_TRUE(first.at(0).isLocalOnly());
    EXPECT_NE(first.at(0).id(), second.at(0).id());
}

// The keys are pressed one after another from the given start, and only the final index is
// compared.
struct NavigationCase {
    const char* what;
    int rows;
    std::optional<int> start;
    QString keys; // u = up, d = down
    std::optional<int> expected;
};

class Navigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(Navigation, UpAndDownStayInsideTheList) {
    const NavigationCase& c = GetParam();
    PortListState model;
    std::vector<Row> rows;
    rows.reserve(c.rows);
    for (int i = 0; i < c.rows; ++i)
        rows.push_back({qint64(1000 + i), qint64(100 + i), "p"});
    model.setPorts(records(rows));
    model.setSelectedIndex(c.start);
    for (QChar key : c.keys) {
        // Whatever is not "u" counts as down.
        if (key == 'u')
            model.selectPrevious();
        else
            model.selectNext();
    }
    EXPECT_EQ(model.selectedIndex(), c.expected) << c.what;
}

// The walk goes from no selection to 0, 1, 2 and back to 1. Neither end wraps around; only a first
// Up without a selection jumps to the last row, index 4 of 5. In an empty list both keys leave the
// selection empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Navigation,
    ::testing::Values(NavigationCase{"first up selects the last row", 5, std::nullopt, "u", 4},
                      NavigationCase{"up stops at the top", 5, 0, "u", 0},
                      NavigationCase{"down stops at the bottom", 5, 4, "d", 4},
                      NavigationCase{"first down selects row 0", 5, std::nullopt, "d", 0},
                      NavigationCase{"walking", 5, std::nullopt, "dddu", 1},
                      NavigationCase{"nothing to select", 0, std::nullopt, "ud", std::nullopt}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// The chosen row is the last of five. With two rows left it becomes index 1, with none it is
// dropped, and three new rows do not bring it back.
TEST(PortListStateSelection, ClampFollowsTheCount) {
    PortListState model;
    std::vector<std::optional<int>> told;
    model.onSelectionChanged = [&told](std::optional<int> i) { told.push_back(i); };
    auto rows = [](int n) {
        std::vector<Row> r;
        r.reserve(n);
        for (int i = 0; i < n; ++i)
            r.push_back({qint64(2000 + i), qint64(200 + i), "x"});
        return records(r);
    };
    struct Step {
        int rows;
        std::optional<int> expected;
    };
    model.setPorts(rows(5));
    model.setSelectedIndex(4);
    for (const Step& step : {Step{2, 1}, Step{0, std::nullopt}, Step{3, std::nullopt}}) {
        model.setPorts(rows(step.rows));
        // Clamping right after new ports must not report the same change again; the list of
        // reports at the end would show it.
        model.clampSelection();
        EXPECT_EQ(model.selectedIndex(), step.expected) << step.rows << " rows";
    }
    // The same count with other records leaves a smaller index alone.
    model.setSelectedIndex(1);
    model.setPorts(rows(3));
    model.clampSelection();
    EXPECT_EQ(model.selectedIndex(), 1);
    // One report for each real change: 4 when set, 1 and then none as the list shrinks, 1 when set
    // again. The three rows that arrive without a selection and the last clamp, which finds index
    // 1 still valid, add nothing.
    EXPECT_EQ(told, (std::vector<std::optional<int>>{4, 1, std::nullopt, 1}));
}

// The selection is the port the user chose; rows appearing or leaving around it move its index,
// not the choice. Only once its port is no longer listed does the index clamp.
TEST(PortListStateSelection, FollowsItsPortAndClampsOnlyWhenThePortLeaves) {
    PortListState model;
    std::vector<std::optional<int>> told;
    model.onSelectionChanged = [&told](std::optional<int> i) { told.push_back(i); };
    model.setPorts(records({{47500, 1, "a"}, {47530, 2, "b"}, {47540, 3, "c"}}));
    // Index 1 is port 47530, the choice that the steps below follow.
    model.setSelectedIndex(1);
    told.clear();

    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<int> index;
        std::optional<qint64> port;
        bool told; // whether the view is told to scroll to it
    };
    // The steps share one model and build on each other, so their order matters. The listener on
    // 47510 pushes 47530 from index 1 to 2, pinning lifts it to 0 because pinned rows come first,
    // and unpinning returns it to 2. Once 47530 is gone, index 1 stays and now means 47540, which
    // becomes the choice; when that leaves too, the only row, 47510, takes over at index 0.
    const Step steps[] = {
        {"a listener appears above",
         [&] {
             model.setPorts(
                 records({{47500, 1, "a"}, {47510, 9, "new"}, {47530, 2, "b"}, {47540, 3, "c"}}));
         },
         2, 47530, false},
        {"a new scan of the same ports (new ids)",
         [&] {
             model.setPorts(
                 records({{47500, 1, "a"}, {47510, 9, "new"}, {47530, 2, "b"}, {47540, 3, "c"}}));
         },
         2, 47530, false},
        {"the search narrows around it", [&] { model.setSearchText(QStringLiteral("b")); }, 0,
         47530, false},
        {"the search is cleared", [&] { model.setSearchText(QString()); }, 2, 47530, false},
        {"it is pinned", [&] { model.setPinned({47530}); }, 0, 47530, false},
        {"it is unpinned", [&] { model.setPinned({}); }, 2, 47530, false},
        {"a listener above leaves",
         [&] {
             model.setPorts(records({{47510, 9, "new"}, {47530, 2, "b"}, {47540, 3, "c"}}));
         },
         1, 47530, false},
        {"it leaves, the same index holds another port",
         [&] {
             model.setPorts(records({{47510, 9, "new"}, {47540, 3, "c"}}));
         },
         1, 47540, false},
        {"that one leaves and the list is shorter: the last row",
         [&] {
             model.setPorts(records({{47510, 9, "new"}}));
         },
         0, 47510, true},
        {"a search that hides it", [&] { model.setSearchText(QStringLiteral("zzz")); },
         std::nullopt, std::nullopt, true},
        {"the rows return, the selection does not", [&] { model.setSearchText(QString()); },
         std::nullopt, std::nullopt, false},
    };
    for (const Step& step : steps) {
        told.clear();
        step.change();
        EXPECT_EQ(model.selectedIndex(), step.index) << step.what;
        EXPECT_EQ(model.selectedPort(), step.port) << step.what;
        // Following the port is silent even when the index moves, so the view does not scroll by
        // itself. The step where 47540 takes over index 1 is silent too, as the index stays the
        // same. A report comes only when clamping changes the index or drops it.
        EXPECT_EQ(!told.empty(), step.told) << step.what;
        if (!told.empty()) {
            EXPECT_EQ(told.back(), step.index) << step.what;
        }
    }
}

// The callbacks handed out hold a pointer or reference to this object, so it has to stay in place
// and outlive the model as well as any rescan still scheduled. The tests declare it before the
// model for that reason.
struct ActionLog {
    std::vector<qint64> terminated;
    int refreshes = 0;
    std::vector<qint64> toggled;
    // Time moves only when a test advances it.
    test::FakeClock clock;

    PortListState::Actions actions() {
        // Matched by position: the rescan, the favorite toggle, the scheduler for delayed rescans,
        // and a last member left at its default.
        return {[this] { ++refreshes; },
                [this](qint64 port) { toggled.push_back(port); },
                clock.scheduler(),
                {}};
    }
    ListenerStop stop() { return test::stopInto(terminated); }
};

TEST(PortListStateActions, ReturnStopsTheSelectedListenerAndRescansTwice) {
    ActionLog log;
    PortListState model(log.actions(), log.stop());
    model.setPorts(records({{3000, 42, "node"}, {5432, 43, "postgres"}}));
    model.setPinned({8080});

    struct Case {
        std::optional<int> selected;
        std::optional<int> held; // what the model keeps of it
        std::vector<qint64> terminated;
    };
    // Index 0 is the placeholder of 8080, 1 is node; 7 is outside the list and selects nothing.
    for (const Case& c : {Case{std::nullopt, std::nullopt, {}}, Case{0, 0, {}},
                          Case{7, std::nullopt, {}}, Case{1, 1, {42}}}) {
        // Emptied before each case, so an earlier kill cannot pass for this one.
        log.terminated.clear();
        model.setSelectedIndex(c.selected);
        model.killSelected();
        EXPECT_EQ(log.terminated, c.terminated);
        EXPECT_EQ(model.selectedIndex(), c.held) << "Return leaves the selection alone";
    }
    // Four attempts leave only two timers, so the three that stopped nothing scheduled nothing
    // either.
    EXPECT_EQ(log.clock.pendingDelays(), (std::vector<qint64>{400, 2000}));
    // Both delays count from the kill: nothing at 399 ms, the first rescan at 400, the second at
    // 400 + 1600 = 2000.
    log.clock.advance(399);
    EXPECT_EQ(log.refreshes, 0);
    log.clock.advance(1);
    EXPECT_EQ(log.refreshes, 1);
    log.clock.advance(1600);
    EXPECT_EQ(log.refreshes, 2);
}

TEST(PortListStateActions, ReturnStopsTheChosenPortAfterTheListMovedUnderIt) {
    ActionLog log;
    PortListState model(log.actions(), log.stop());
    model.setPorts(records({{47500, 41, "a"}, {47530, 42, "b"}}));
    model.selectNext();
    model.selectNext();
    // Two steps down from no selection lead to index 0 and then 1.
    ASSERT_EQ(model.selectedPort(), 47530);
    // A new listener takes index 1, where the chosen row was.
    model.setPorts(records({{47500, 41, "a"}, {47510, 77, "new"}, {47530, 42, "b"}}));
    model.killSelected();
    // A kill by the remembered index would have hit pid 77, a process the user never chose.
    EXPECT_EQ(log.terminated, std::vector<qint64>{42});
    // Up and Down walk from where the chosen row is now.
    model.selectPrevious();
    // The chosen row is now at index 2, so one step up is 47510. Starting from the old index 1, it
    // would have been 47500.
    EXPECT_EQ(model.selectedPort(), 47510);
}

// The kill of a row frees its port: every process that holds it is stopped, each with the start
// time it was listed with, so that none is signalled under a pid another process took since.
TEST(PortListStateActions, KillStopsEveryHolderOfThePortWithItsOwnStartTime) {
    ActionLog log;
    std::vector<std::pair<qint64, std::optional<quint64>>> stopped;
    // The log's own stop keeps pids only; this one also records the start time and reports at once
    // that the process has exited.
    PortListState model(log.actions(),
                        ListenerStop([&stopped](qint64 pid, std::optional<quint64> startTime) {
                            stopped.emplace_back(pid, startTime);
                            return Termination::settled(TerminationOutcome::ExitedOnTerm);
                        }));
    // The row's own pid 10 is also its first holder, and it must be stopped once, not twice.
    const PortProcess row = PortProcess(5173, 10, "node", true, 700, "[::1]")
                                .withHolders({{10, "node", 700, {"[::1]"}, {}},
                                              {20, "vite", 900, {"127.0.0.1"}, {}},
                                              {30, "esbuild", std::nullopt, {"127.0.0.1"}, {}}});
    model.killAndRescan(row);
    // The third holder has no known start time and is still stopped; the missing value is passed
    // on as it is, not replaced by the row's 700.
    EXPECT_EQ(stopped, (std::vector<std::pair<qint64, std::optional<quint64>>>{
                           {10, 700}, {20, 900}, {30, std::nullopt}}));
}

// A placeholder has no process but does have a port, and the port is all the store is given, so
// both kinds of row go the same way.
TEST(PortListStateActions, ToggleFavoriteHandsThePortToTheStore) {
    ActionLog log;
    PortListState model(log.actions(), log.stop());
    model.toggleFavorite(PortProcess(5173, 9, "vite", true));
    model.toggleFavorite(PortListState::placeholder(8080));
    EXPECT_EQ(log.toggled, (std::vector<qint64>{5173, 8080}));
}

TEST(PortListStateActions, RescansStillRunWithoutTheModel) {
    ActionLog log;
    {
        // The model is gone at the end of this block while its two rescans are still waiting. They
        // must not refer back to it, or advancing the clock would run them on a destroyed object.
        PortListState model(log.actions(), log.stop());
        model.killAndRescan(PortProcess(3000, 42, "node", true));
    }
    // One step of 2000 ms passes both delays, 400 and 2000, so both rescans are due.
    log.clock.advance(2000);
    EXPECT_EQ(log.terminated, (std::vector<qint64>{42}));
    EXPECT_EQ(log.refreshes, 2);
}

} // namespace
