#include "scanner/ProcessTermination.h"

#include "platform/ProcessHandle.h"
#include "platform/ProcessStartTime.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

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

Termination Termination::settled(TerminationOutcome outcome) {
    auto state = std::make_shared<State>();
    state->finish(outcome);
    return Termination(std::move(state));
}

namespace {

using Clock = std::chrono::steady_clock;

// How long to wait for a process to vanish after SIGKILL before reporting.
constexpr int killSettleMs = 2000;

std::atomic<bool> pidfdEnabled{true};
std::mutex filterMutex;
std::function<bool(qint64, int)> signalFilter;

bool allowedByFilter(qint64 pid, StopSignal signal) {
    std::function<bool(qint64, int)> filter;
    {
        std::lock_guard lock(filterMutex);
        filter = signalFilter;
    }
    return !filter || filter(pid, signalNumber(signal));
}

SignalResult sendThroughHandle(const ProcessHandle& handle, qint64 pid, StopSignal signal) {
    if (!allowedByFilter(pid, signal))
        return SignalResult::NotPermitted;
    return handle.send(signal);
}

SignalResult sendByPid(qint64 pid, StopSignal signal) {
    if (!allowedByFilter(pid, signal))
        return SignalResult::NotPermitted;
    return signalProcessId(pid, signal);
}

void followUpThroughHandle(const ProcessHandle& handle, qint64 pid,
                           const std::shared_ptr<Termination::State>& state) {
    TerminationOutcome outcome = TerminationOutcome::ExitedOnTerm;
    if (!handle.waitForExit(killGracePeriodMs)) {
        // The handle names this very process, so a recycled pid cannot be hit.
        const SignalResult sent = sendThroughHandle(handle, pid, StopSignal::Kill);
        if (sent == SignalResult::Sent) {
            outcome = TerminationOutcome::Forced;
            handle.waitForExit(killSettleMs);
        } else if (sent == SignalResult::NotPermitted) {
            outcome = TerminationOutcome::NotPermitted;
        }
    }
    state->finish(outcome);
}

// Without process handles: before the follow-up, and while waiting for the end, the pid counts
// as the same process only while it keeps its start time.
void followUpByProbe(qint64 pid, quint64 startTime,
                     const std::shared_ptr<Termination::State>& state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killGracePeriodMs));
    const auto stillThere = [&] { return processStartTime(pid) == startTime; };
    TerminationOutcome outcome = TerminationOutcome::ExitedOnTerm;
    if (stillThere()) {
        const SignalResult sent = sendByPid(pid, StopSignal::Kill);
        if (sent == SignalResult::Sent) {
            outcome = TerminationOutcome::Forced;
            const auto deadline = Clock::now() + std::chrono::milliseconds(killSettleMs);
            while (stillThere() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (sent == SignalResult::NotPermitted) {
            outcome = TerminationOutcome::NotPermitted;
        }
    }
    state->finish(outcome);
}

TerminationOutcome outcomeOfFailedTerm(SignalResult result) {
    return result == SignalResult::NoSuchProcess ? TerminationOutcome::NoSuchProcess
                                                 : TerminationOutcome::NotPermitted;
}

// Whether pid is still the process that started at startTime, as an outcome that stops the
// termination, or nothing when it is. Start times count clock ticks (10 ms): a process that took
// the pid within the tick the listed one started in passes this check and is stopped in its
// place. That needs the listed one to have ended within that tick of its start; nothing cheaper
// tells the two apart, and the details cache reads such a young process again at the next scan.
std::optional<TerminationOutcome> checkStartTime(qint64 pid, quint64 startTime) {
    const StartTimeReading now = readStartTime(pid);
    if (!now.startTime)
        return now.noSuchProcess ? TerminationOutcome::NoSuchProcess
                                 : TerminationOutcome::CannotOpen;
    if (*now.startTime != startTime)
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
    // A caller that holds the port itself (an inherited descriptor) must not end itself.
    if (pid == QCoreApplication::applicationPid())
        return stop(TerminationOutcome::OwnProcess);
    // Without the start time of the listing nothing tells the listed process from a stranger.
    if (!startTime)
        return stop(TerminationOutcome::Replaced);
    if (const auto refused = checkStartTime(pid, *startTime))
        return stop(*refused);

    ProcessHandle process;
    if (pidfdEnabled.load()) {
        process = ProcessHandle::open(pid);
        switch (process.opened()) {
        case ProcessHandle::Opened::NoSuchProcess:
            return stop(TerminationOutcome::NoSuchProcess);
        case ProcessHandle::Opened::Failed:
            // Only a system without handles takes the path by pid; a handle that could not be
            // opened for another reason (no descriptors left) is a failure, not a reason to
            // signal a pid that may be recycled meanwhile.
            return stop(TerminationOutcome::CannotOpen);
        case ProcessHandle::Opened::Open:
            // The handle names whatever had the pid when it was opened: the listed process only
            // if it still has that start time now.
            if (const auto refused = checkStartTime(pid, *startTime))
                return stop(*refused);
            break;
        case ProcessHandle::Opened::Unsupported:
            break;
        }
    }

    const SignalResult sent = process.isOpen()
                                  ? sendThroughHandle(process, pid, StopSignal::Terminate)
                                  : sendByPid(pid, StopSignal::Terminate);
    if (sent != SignalResult::Sent)
        return stop(outcomeOfFailedTerm(sent));

    try {
        if (process.isOpen())
            std::thread([process = std::move(process), pid, state] {
                followUpThroughHandle(process, pid, state);
            }).detach();
        else
            std::thread(followUpByProbe, pid, *startTime, state).detach();
    } catch (const std::system_error&) {
        // No thread for the follow-up: SIGTERM has gone out, nothing more can be done.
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
