#include "ListenerChild.h"

#include "scanner/ProcessTermination.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include <csignal>
#include <sys/wait.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

constexpr int generousMs = 30000;

// Records every signal the termination code is about to send.
class SignalLog {
public:
    explicit SignalLog(bool allow) {
        setSignalFilterForTesting([this, allow](qint64 pid, int signal) {
            std::lock_guard lock(mutex);
            sent.emplace_back(pid, signal);
            return allow;
        });
    }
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
    void TearDown() override { setPidfdEnabledForTesting(true); }
};

std::optional<int> deathSignal(const ListenerChild& child) {
    const auto status = child.waitForExit(generousMs);
    if (!status || !WIFSIGNALED(*status))
        return std::nullopt;
    return WTERMSIG(*status);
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
        SignalLog log(true);
        const Termination termination = requestTermination(child.pid());
        EXPECT_EQ(termination.wait(generousMs), c.outcome) << c.label;
        EXPECT_EQ(deathSignal(child), c.signal) << c.label;
        std::vector<std::pair<qint64, int>> expected;
        for (int s : c.signalsSent)
            expected.emplace_back(child.pid(), s);
        EXPECT_EQ(log.entries(), expected) << c.label;
    }
}

TEST_P(ProcessTerminationTest, FireAndForgetStillForcesAStubbornProcess) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"--ignore-term", "v4"}));
    terminateProcess(child.pid());
    EXPECT_EQ(deathSignal(child), SIGKILL);
}

TEST_P(ProcessTerminationTest, RefusedSignalIsReportedAndNotFollowedUp) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    {
        SignalLog log(false);
        EXPECT_EQ(requestTermination(child.pid()).wait(generousMs),
                  TerminationOutcome::NotPermitted);
        EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{{child.pid(), SIGTERM}}));
    }
    EXPECT_EQ(child.waitForExit(0), std::nullopt);
}

TEST_P(ProcessTerminationTest, PidWithNoProcessIsReported) {
    pid_t gone = -1;
    {
        ListenerChild child;
        ASSERT_TRUE(child.start({"v4"}));
        gone = child.pid();
    } // killed and reaped
    EXPECT_EQ(requestTermination(gone).wait(generousMs), TerminationOutcome::NoSuchProcess);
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
        EXPECT_EQ(requestTermination(pid).outcome(), TerminationOutcome::InvalidPid) << pid;
        terminateProcess(pid);
    }
    EXPECT_EQ(log.entries(), (std::vector<std::pair<qint64, int>>{}));
}
