// What any system's file set behind ProcessHandle.h must do, shown on real processes.
#include "ListenerChild.h"
#include "Namespaces.h"
#include "TestEnvironment.h"

#include "platform/ProcessHandle.h"

#include <gtest/gtest.h>

#include <limits>

#include <csignal>
#include <sys/wait.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

// Bounds the waits that are expected to succeed, so it can be long; checks that expect a process
// to be still running use 0 or 1000 ms instead.
constexpr int generousMs = 30000;

} // namespace

// Each signal arrives as the one it stands for, by either route, and a process that has ended
// reads as gone afterwards.
TEST(ProcessHandle, DeliversEachSignalAsItsOwnNumberByEitherRoute) {
    struct Case {
        const char* label;
        StopSignal signal;
        bool throughHandle;
        int expected;
    } cases[] = {
        {"terminate through a handle", StopSignal::Terminate, true, SIGTERM},
        {"kill through a handle", StopSignal::Kill, true, SIGKILL},
        {"terminate by pid", StopSignal::Terminate, false, SIGTERM},
        {"kill by pid", StopSignal::Kill, false, SIGKILL},
    };
    for (const Case& c : cases) {
        // A new child for each case, since the signal ends it.
        ListenerChild child;
        ASSERT_TRUE(child.start({"v4"})) << c.label;
        EXPECT_EQ(signalNumber(c.signal), c.expected) << c.label;
        ProcessHandle handle = ProcessHandle::open(child.pid());
        ASSERT_TRUE(handle.isOpen()) << c.label;
        // A wait of 0 ms only polls. It shows that the signal below, and nothing earlier, ends the
        // child.
        EXPECT_FALSE(handle.waitForExit(0)) << c.label << ": it still runs";
        const SignalResult sent =
            c.throughHandle ? handle.send(c.signal) : signalProcessId(child.pid(), c.signal);
        EXPECT_EQ(sent, SignalResult::Sent) << c.label;
        // Collecting the child has to come before the NoSuchProcess checks: a child that has ended
        // but isn't reaped keeps its pid, and kill on it still succeeds.
        EXPECT_EQ(child.deathSignal(generousMs), c.expected) << c.label;
        EXPECT_TRUE(handle.waitForExit(generousMs)) << c.label;
        EXPECT_EQ(handle.send(c.signal), SignalResult::NoSuchProcess) << c.label;
        EXPECT_EQ(signalProcessId(child.pid(), c.signal), SignalResult::NoSuchProcess) << c.label;
    }
}

// The handle's whole point: once its process has ended and a newcomer has its pid, nothing sent
// through the handle reaches the newcomer.
TEST(ProcessHandle, NeverReachesANewcomerOnThePid) {
    VETTRA_REQUIRE_CHOOSING_PIDS();
    // Declared outside the block so that it outlives the first child and still stands for it when
    // the newcomer runs.
    ProcessHandle handle;
    pid_t reused = -1;
    {
        ListenerChild first;
        ASSERT_TRUE(first.start({"v4"}));
        reused = first.pid();
        handle = ProcessHandle::open(reused);
        ASSERT_TRUE(handle.isOpen());
        ASSERT_EQ(handle.send(StopSignal::Kill), SignalResult::Sent);
        ASSERT_TRUE(first.waitForExit(generousMs).has_value()); // reaped: the pid is free
    }
    ListenerChild newcomer;
    ASSERT_TRUE(newcomer.startAt(reused, {"v4"})) << "could not get pid " << reused << " again";
    // The pid belongs to a running process again, yet the handle still tells of the first one,
    // which has ended.
    EXPECT_TRUE(handle.waitForExit(0));
    EXPECT_EQ(handle.send(StopSignal::Kill), SignalResult::NoSuchProcess);
    // No exit within a second means the newcomer still runs; a SIGKILL would have ended it by
    // then.
    EXPECT_EQ(newcomer.waitForExit(1000), std::nullopt) << "the newcomer was signalled";
}

TEST(ProcessHandle, OpensOnlyOnOneLiveProcess) {
    qint64 ended = -1;
    {
        ListenerChild child;
        ASSERT_TRUE(child.start({"v4"}));
        ended = child.pid();
    } // killed and reaped
    // Zero and minus one are valid arguments of kill(2) that reach whole groups, so they must not
    // open. The wide values check the range before narrowing: 2^32 + 4242 is 4294971538, whose low
    // 32 bits are 4242 again, and the low 32 bits of the largest value read as minus one.
    struct Case {
        const char* label;
        qint64 pid;
        ProcessHandle::Opened expected;
    } cases[] = {
        {"this process", QCoreApplication::applicationPid(), ProcessHandle::Opened::Open},
        {"an ended process", ended, ProcessHandle::Opened::NoSuchProcess},
        {"zero (the process group)", 0, ProcessHandle::Opened::NoSuchProcess},
        {"minus one (every process)", -1, ProcessHandle::Opened::NoSuchProcess},
        {"a value cut to another pid", (qint64(1) << 32) + QCoreApplication::applicationPid(),
         ProcessHandle::Opened::NoSuchProcess},
        {"the largest value", std::numeric_limits<qint64>::max(),
         ProcessHandle::Opened::NoSuchProcess},
    };
    for (const Case& c : cases) {
        const ProcessHandle handle = ProcessHandle::open(c.pid);
        EXPECT_EQ(handle.opened(), c.expected) << c.label;
        EXPECT_EQ(handle.isOpen(), c.expected == ProcessHandle::Opened::Open) << c.label;
    }
}

TEST(ProcessHandle, MovingHandsOverTheProcess) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    ProcessHandle first = ProcessHandle::open(child.pid());
    ASSERT_TRUE(first.isOpen());
    // What a moved-from handle does is the point here.
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    ProcessHandle second = std::move(first);
    EXPECT_FALSE(first.isOpen());
    // Failed, not NoSuchProcess: an empty handle stands for no process at all, which differs from
    // one whose process has ended.
    EXPECT_EQ(first.send(StopSignal::Terminate), SignalResult::Failed);
    ProcessHandle third;
    // The move constructor was checked above; this goes through move assignment into a handle that
    // is already there.
    third = std::move(second);
    EXPECT_FALSE(second.isOpen());
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(third.send(StopSignal::Terminate), SignalResult::Sent);
    EXPECT_EQ(child.deathSignal(generousMs), SIGTERM);
}
