#include "scanner/ProcessTermination.h"

#include "scanner/ProcessStartTime.h"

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

// Without pidfds: before the follow-up, and while waiting for the end, the pid counts as the
// same process only while it keeps its start time.
void followUpByProbe(pid_t pid, quint64 startTime,
                     const std::shared_ptr<Termination::State>& state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killGracePeriodMs));
    const auto stillThere = [&] { return processStartTime(pid) == startTime; };
    TerminationOutcome outcome = TerminationOutcome::ExitedOnTerm;
    if (stillThere()) {
        if (sendByPid(pid, SIGKILL) == 0) {
            outcome = TerminationOutcome::Forced;
            const auto deadline = Clock::now() + std::chrono::milliseconds(killSettleMs);
            while (stillThere() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (errno == EPERM) {
            outcome = TerminationOutcome::NotPermitted;
        }
    }
    state->finish(outcome);
}

TerminationOutcome outcomeOfFailedTerm(int error) {
    return error == ESRCH ? TerminationOutcome::NoSuchProcess : TerminationOutcome::NotPermitted;
}

// Whether pid is still the process that started at startTime, as an outcome that stops the
// termination, or nothing when it is.
std::optional<TerminationOutcome> checkStartTime(pid_t pid, quint64 startTime) {
    int error = 0;
    const auto now = processStartTime(pid, &error);
    if (!now)
        return error == ENOENT || error == ESRCH ? TerminationOutcome::NoSuchProcess
                                                 : TerminationOutcome::CannotOpen;
    if (*now != startTime)
        return TerminationOutcome::Replaced;
    return std::nullopt;
}

} // namespace

Termination requestTermination(qint64 pid, std::optional<quint64> startTime) {
    auto state = std::make_shared<Termination::State>();
    Termination handle(state);
    const auto stop = [&](TerminationOutcome outcome) {
        state->finish(outcome);
        return handle;
    };

    // 0 and negative values address process groups or every process of the user, and a larger
    // value would be cut to some other 32-bit pid: none of them names one process.
    if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max())
        return stop(TerminationOutcome::InvalidPid);
    const auto target = static_cast<pid_t>(pid);
    // A caller that holds the port itself (an inherited descriptor) must not end itself.
    if (target == ::getpid())
        return stop(TerminationOutcome::OwnProcess);
    // Without the start time of the listing nothing tells the listed process from a stranger.
    if (!startTime)
        return stop(TerminationOutcome::Replaced);
    if (const auto refused = checkStartTime(target, *startTime))
        return stop(*refused);

    int pidfd = -1;
    if (pidfdEnabled.load()) {
        pidfd = openPidfd(target);
        if (pidfd < 0) {
            const int error = errno;
            if (error == ESRCH)
                return stop(TerminationOutcome::NoSuchProcess);
            // Only a kernel without pidfds takes the path by pid; a pidfd that could not be
            // opened for another reason (no descriptors left) is a failure, not a reason to
            // signal a pid that may be recycled meanwhile.
            if (error != ENOSYS)
                return stop(TerminationOutcome::CannotOpen);
        } else if (const auto refused = checkStartTime(target, *startTime)) {
            // The pidfd names whatever had the pid when it was opened: the listed process only
            // if it still has that start time now.
            ::close(pidfd);
            return stop(*refused);
        }
    }

    if (pidfd >= 0) {
        if (sendThroughPidfd(pidfd, target, SIGTERM) != 0) {
            const int error = errno;
            ::close(pidfd);
            return stop(outcomeOfFailedTerm(error));
        }
    } else if (sendByPid(target, SIGTERM) != 0) {
        return stop(outcomeOfFailedTerm(errno));
    }

    try {
        if (pidfd >= 0)
            std::thread(followUpThroughPidfd, pidfd, target, state).detach();
        else
            std::thread(followUpByProbe, target, *startTime, state).detach();
    } catch (const std::system_error&) {
        // No thread for the follow-up: SIGTERM has gone out, nothing more can be done.
        if (pidfd >= 0)
            ::close(pidfd);
        state->finish(TerminationOutcome::Unknown);
    }
    return handle;
}

Termination requestTermination(const PortProcess& record) {
    return requestTermination(record.pid(), record.startTime());
}

void terminateProcess(const PortProcess& record) {
    (void)requestTermination(record);
}

void setSignalFilterForTesting(std::function<bool(qint64 pid, int signal)> filter) {
    std::lock_guard lock(filterMutex);
    signalFilter = std::move(filter);
}

void setPidfdEnabledForTesting(bool enabled) {
    pidfdEnabled.store(enabled);
}

} // namespace vettra
