/*
 * Runs process termination against real child processes and compares three things: the outcome
 * reported, the signals about to be sent, and what became of the child. A record taken while the
 * child is alive goes to requestTermination, and the Termination it returns gives the outcome,
 * while SignalLog sits in the signal filter and notes pid and signal. The fixture's tests run once
 * with pidfds enabled and once without. Both the pidfd switch and the filter are global state that
 * outlasts a call, so a test's change reaches later tests unless it is put back.
 */
#include "ListenerChild.h"
#include "Namespaces.h"
#include "TestEnvironment.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ProcessTermination.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

// A ceiling of 30 seconds for waits, not an expected duration.
constexpr int generousMs = 30000;

// Records every signal the termination code is about to send.
class SignalLog {
public:
    explicit SignalLog(bool allow) {
        // The filter's return value decides whether the signal goes out: with allow false the
        // attempt is still recorded, but the target is left untouched. The lock lets the filter
        // run on another thread than the one calling entries().
        setSignalFilterForTesting([this, allow](qint64 pid, int signal) {
            std::lock_guard lock(mutex);
            sent.emplace_back(pid, signal);
            return allow;
        });
    }
    // The filter holds a pointer to this object, so it is replaced here, while mutex and sent
    // still exist.
    ~SignalLog() { setSignalFilterForTesting({}); }
    std::vector<std::pair<qint64, int>> entries() {
        std::lock_guard lock(mutex);
        return sent;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<qint64, int>> sent;
};

class ProcessTerminationTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { setPidfdEnabledForTesting(GetParam()); }
    // Tests outside this fixture count on finding pidfds enabled.
    void TearDown() override { setPidfdEnabledForTesting(true); }
};

// The record a listing makes of the child: its pid with the start time it has now.
PortProcess listed(const ListenerChild& child) {
    // Call this while the child is alive, since the start time is read on the spot and is what
    // later tells this process from another with the same pid.
    return PortProcess(child.ports().value(0), child.pid(), ListenerChild::processName(), true,
                       processStartTime(child.pid()));
}

// Start times count clock ticks: a newcomer started within the tick of the process it replaces
// would carry the same one. Waits until the clock has passed the tick of startTime.
bool waitForTickAfter(std::optional<quint64> startTime) {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // Without a start time there is nothing to compare with, so the result is false at once.
    return startTime && vettra::test::waitFor(
                            [&] {
                                timespec now{};
                                ::clock_gettime(CLOCK_BOOTTIME, &now);
                                // Multiplying before dividing keeps the fraction of a second: at
                                // 100 ticks per second, 12 s and 345000000 ns give 1200 + 34 =
                                // 1234 ticks.
                                const auto ticks =
                                    quint64(now.tv_sec) * quint64(ticksPerSecond) +
                                    quint64(now.tv_nsec) * quint64(ticksPerSecond) / 1000000000ull;
                                // The extra tick is a margin: for a start time of 1234 the wait
                                // ends at 1236.
                                return ticks > *startTime + 1;
                            },
                            generousMs);
}

} // namespace

TEST_P(ProcessTerminationTest, TermFirstThenKillOnlyWhenStillThere) {
    struct Case {
        const char* label;
        QStringList arguments;
        TerminationOutcome outcome;
        int signal;
        std::vector<int> signalsSent;
    };
    const std::vector<Case> cases = {
        {"exits on SIGTERM", {"v4"}, TerminationOutcome::ExitedOnTerm, SIGTERM, {SIGTERM}},
        {"ignores SIGTERM",
         {"--ignore-term", "v4"},
         TerminationOutcome::Forced,
         SIGKILL,
         {SIGTERM, SIGKILL}},
    };
    for (const Case& c : cases) {
        ListenerChild child;
        ASSERT_TRUE(child.start(c.arguments)) << c.label;
        // A new log for each case, so signals from the previous child cannot count here.
        SignalLog log(true);
        const Termination termination = requestTermination(listed(child));
        EXPECT_EQ(termination.wait(generousMs), c.outcome) << c.label;
        EXPECT_EQ(child.deathSignal(generousMs), c.signal) << c.label;
        // Comparing whole vectors checks pid, order and number, so a needless SIGKILL after a
        // successful SIGTERM fails the test.
        std::vector<std::pair<qint64, int>> expected;
        for (int s : c.signalsSent)
            expected.emplace_back(child.pid(), s);
        EXPECT_EQ(log.entries(), expected) << c.label;
    }
}

TEST_P(ProcessTerminationTest, FireAndForgetStillForcesAStubbornProcess) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"--ignore-term", "v4"}));
    // Nobody waits on a Termination here, so the child's own death signal is the evidence that the
    // follow-up ran.
    terminateProcess(listed(child));
    EXPECT_EQ(child.deathSignal(generousMs), SIGKILL);
}

TEST_P(ProcessTerminationTest, RefusedSignalIsReportedAndNotFollowedUp) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    {
        SignalLog log(false);
        EXPECT_EQ(requestTermination(listed(child)).wait(generousMs),
                  TerminationOutcome::NotPermitted);
        EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{{child.pid(), SIGTERM}}));
    }
    // A zero timeout only looks: nullopt means the child is still running.
    EXPECT_EQ(child.waitForExit(0), std::nullopt);
}

TEST_P(ProcessTerminationTest, PidWithNoProcessIsReported) {
    std::optional<PortProcess> gone;
    {
        ListenerChild child;
        ASSERT_TRUE(child.start({"v4"}));
        gone = listed(child);
    } // killed and reaped
    EXPECT_EQ(requestTermination(*gone).wait(generousMs), TerminationOutcome::NoSuchProcess);
}

// A listed process that has ended and whose pid a newcomer has taken: nothing reaches the
// newcomer, on either path.
TEST_P(ProcessTerminationTest, APidTakenByANewcomerIsLeftAlone) {
    VETTRA_REQUIRE_CHOOSING_PIDS();
    std::optional<PortProcess> record;
    pid_t reused = -1;
    {
        ListenerChild first;
        ASSERT_TRUE(first.start({"v4"}));
        record = listed(first);
        reused = first.pid();
    } // killed and reaped
    // Without this wait the newcomer could share the recorded start time and pass for the listed
    // process.
    ASSERT_TRUE(waitForTickAfter(record->startTime()));
    ListenerChild newcomer;
    ASSERT_TRUE(newcomer.startAt(reused, {"v4"})) << "could not get pid " << reused << " again";
    // Signals are let through, so a misdirected one would really hit the newcomer and show in the
    // last check.
    SignalLog log(true);
    EXPECT_EQ(requestTermination(*record).wait(generousMs), TerminationOutcome::Replaced);
    EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{}));
    EXPECT_EQ(newcomer.waitForExit(0), std::nullopt);
}

// No descriptor left for a pidfd (or for reading the start time): reported, nothing sent, and
// no fall back to signalling by pid.
TEST_P(ProcessTerminationTest, NoDescriptorLeftIsReportedAndSignalsNothing) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    // Taken before the limit drops, because reading the start time needs a descriptor too.
    const PortProcess record = listed(child);
    SignalLog log(true);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and closing it frees that number again. As a limit it
    // shuts out every new descriptor: if it is 7, only 0 to 6 are allowed, and those are all in
    // use.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    // Only stored here; the limit is restored before the checks, which may need descriptors
    // themselves.
    const auto outcome = requestTermination(record).outcome();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(outcome, TerminationOutcome::CannotOpen);
    EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{}));
    EXPECT_EQ(child.waitForExit(0), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(PidfdOrProbe, ProcessTerminationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "pidfd" : "probe";
                         });

TEST(ProcessTermination, SignalsNothingForValuesThatNameNoSingleProcess) {
    // 0 would signal our own process group, -1 every process of the user, and 2^32 + 1 cut to
    // 32 bits is pid 1. The filter refuses everything, so even a fault here cannot do harm.
    SignalLog log(false);
    const std::vector<qint64> pids = {0,
                                      -1,
                                      -12345,
                                      (qint64(1) << 32) + 1,
                                      qint64(std::numeric_limits<std::int32_t>::max()) + 1,
                                      std::numeric_limits<qint64>::min(),
                                      std::numeric_limits<qint64>::max()};
    for (qint64 pid : pids) {
        // The start time of 1 is present on purpose, so the refusal must come from the pid. Cut to
        // 32 bits, the last three values would become -2147483648, 0 and -1.
        EXPECT_EQ(requestTermination(pid, 1).outcome(), TerminationOutcome::InvalidPid) << pid;
        terminateProcess(PortProcess(80, pid, QStringLiteral("x"), true, 1));
    }
    EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{}));
}

TEST(ProcessTermination, NeverSignalsItselfNorARecordWithoutAStartTime) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    SignalLog log(true);
    const qint64 self = ::getpid();
    struct Case {
        const char* label;
        PortProcess record;
        TerminationOutcome outcome;
    };
    // The last record is off by a single tick, say 5001 instead of 5000, so only an exact match
    // may pass.
    const std::vector<Case> cases = {
        {"the caller itself", PortProcess(80, self, "me", true, processStartTime(self)),
         TerminationOutcome::OwnProcess},
        {"listed without a start time", PortProcess(80, child.pid(), "x", true),
         TerminationOutcome::Replaced},
        {"a start time the pid never had",
         PortProcess(80, child.pid(), "x", true, processStartTime(child.pid()).value_or(0) + 1),
         TerminationOutcome::Replaced},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestTermination(c.record).wait(generousMs), c.outcome) << c.label;
    EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{}));
    EXPECT_EQ(child.waitForExit(0), std::nullopt);
}

// Without pidfds the follow-up goes by pid: a newcomer that takes the pid during the grace
// period must not get the SIGKILL meant for the process that has exited.
TEST(ProcessTermination, ProbeFollowUpSparesANewcomerOnThePid) {
    VETTRA_REQUIRE_CHOOSING_PIDS();
    setPidfdEnabledForTesting(false);
    // Held by pointer so the child can be destroyed mid-test, which releases its pid for the
    // newcomer.
    auto first = std::make_unique<ListenerChild>();
    ASSERT_TRUE(first->start({"v4"}));
    const pid_t reused = first->pid();
    const PortProcess record = listed(*first);
    SignalLog log(true);
    const Termination termination = requestTermination(record);
    EXPECT_EQ(first->deathSignal(generousMs), SIGTERM);
    first.reset();
    ASSERT_TRUE(waitForTickAfter(record.startTime()));
    ListenerChild newcomer;
    const bool started = newcomer.startAt(reused, {"v4"});
    // Switched back before the assertions below, which leave the test when they fail.
    setPidfdEnabledForTesting(true);
    ASSERT_TRUE(started) << "could not get pid " << reused << " again";
    // An outcome still missing shows that the newcomer held the pid before the follow-up had
    // decided.
    ASSERT_FALSE(termination.outcome().has_value())
        << "the pid came back only after the follow-up: nothing was tested";
    // Another start time on the pid counts as the first process having exited, so SIGTERM stays
    // the only signal.
    EXPECT_EQ(termination.wait(generousMs), TerminationOutcome::ExitedOnTerm);
    EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{{reused, SIGTERM}}));
    EXPECT_EQ(newcomer.waitForExit(0), std::nullopt);
}
