#include "scanner/ProcessTermination.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vettra {

struct Termination::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::optional<TerminationOutcome> outcome;

    void finish(TerminationOutcome value) {
        {
            std::lock_guard lock(mutex);
            outcome = value;
        }
        changed.notify_all();
    }
};

Termination::Termination(std::shared_ptr<State> state_)
    : state(std::move(state_)) {}

std::optional<TerminationOutcome> Termination::wait(int timeoutMs) const {
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [this] { return state->outcome.has_value(); });
    return state->outcome;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long to wait for a process to vanish after SIGKILL before reporting.
constexpr int killSettleMs = 2000;

std::atomic<bool> pidfdEnabled{true};
std::mutex filterMutex;
std::function<bool(qint64, int)> signalFilter;

bool allowedByFilter(qint64 pid, int signal) {
    std::function<bool(qint64, int)> filter;
    {
        std::lock_guard lock(filterMutex);
        filter = signalFilter;
    }
    return !filter || filter(pid, signal);
}

// Raw system calls: glibc 2.36 declares its pidfd wrappers without C linkage, so C++ cannot
// link against them.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sendThroughPidfd(int fd, pid_t pid, int signal) {
    if (!allowedByFilter(pid, signal)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

int sendByPid(pid_t pid, int signal) {
    if (!allowedByFilter(pid, signal)) {
        errno = EPERM;
        return -1;
    }
    return ::kill(pid, signal);
}

// True once the process behind the pidfd has ended (the descriptor becomes readable).
bool waitForExit(int pidfd, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

void followUpThroughPidfd(int pidfd, pid_t pid, const std::shared_ptr<Termination::State>& state) {
    TerminationOutcome outcome = TerminationOutcome::ExitedOnTerm;
    if (!waitForExit(pidfd, killGracePeriodMs)) {
        // The pidfd names this very process, so a recycled pid cannot be hit.
        if (sendThroughPidfd(pidfd, pid, SIGKILL) == 0) {
            outcome = TerminationOutcome::Forced;
            waitForExit(pidfd, killSettleMs);
        } else if (errno == EPERM) {
            outcome = TerminationOutcome::NotPermitted;
        }
    }
    ::close(pidfd);
    state->finish(outcome);
}

void followUpByProbe(pid_t pid, const std::shared_ptr<Termination::State>& state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killGracePeriodMs));
    TerminationOutcome outcome = TerminationOutcome::ExitedOnTerm;
    if (::kill(pid, 0) == 0 && sendByPid(pid, SIGKILL) == 0) {
        outcome = TerminationOutcome::Forced;
        const auto deadline = Clock::now() + std::chrono::milliseconds(killSettleMs);
        while (::kill(pid, 0) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state->finish(outcome);
}

TerminationOutcome outcomeOfFailedTerm(int error) {
    return error == ESRCH ? TerminationOutcome::NoSuchProcess : TerminationOutcome::NotPermitted;
}

} // namespace

Termination requestTermination(qint64 pid) {
    auto state = std::make_shared<Termination::State>();
    Termination handle(state);

    // 0 and negative values address process groups or every process of the user, and a larger
    // value would be cut to some other 32-bit pid: none of them names one process.
    if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) {
        state->finish(TerminationOutcome::InvalidPid);
        return handle;
    }
    const auto target = static_cast<pid_t>(pid);

    int pidfd = -1;
    if (pidfdEnabled.load()) {
        pidfd = openPidfd(target);
        if (pidfd < 0 && errno == ESRCH) {
            state->finish(TerminationOutcome::NoSuchProcess);
            return handle;
        }
        // Any other failure (no pidfd in this kernel, no descriptors left): signal by pid.
    }

    if (pidfd >= 0) {
        if (sendThroughPidfd(pidfd, target, SIGTERM) != 0) {
            const int error = errno;
            ::close(pidfd);
            state->finish(outcomeOfFailedTerm(error));
            return handle;
        }
    } else if (sendByPid(target, SIGTERM) != 0) {
        state->finish(outcomeOfFailedTerm(errno));
        return handle;
    }

    try {
        if (pidfd >= 0)
            std::thread(followUpThroughPidfd, pidfd, target, state).detach();
        else
            std::thread(followUpByProbe, target, state).detach();
    } catch (const std::system_error&) {
        // No thread for the follow-up: SIGTERM has gone out, nothing more can be done.
        if (pidfd >= 0)
            ::close(pidfd);
        state->finish(TerminationOutcome::Unknown);
    }
    return handle;
}

void terminateProcess(qint64 pid) {
    (void)requestTermination(pid);
}

void setSignalFilterForTesting(std::function<bool(qint64 pid, int signal)> filter) {
    std::lock_guard lock(filterMutex);
    signalFilter = std::move(filter);
}

void setPidfdEnabledForTesting(bool enabled) {
    pidfdEnabled.store(enabled);
}

} // namespace vettra
