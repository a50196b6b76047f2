#pragma once

#include "scanner/PortProcess.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

namespace vettra {

inline constexpr int killGracePeriodMs = 1500;

// Stops the process a record was listed for: SIGTERM now; SIGKILL 1.5 s later, off the calling
// thread, if the same process is still there. Returns at once. Only the process that still has
// the pid and the start time of the listing is signalled, through a process handle (a pidfd on
// Linux) opened after that check; a pid that now names another process, or a record without a start
// time, is left alone. Never signals the calling process itself, nor a pid below 1 or above the
// largest 32-bit pid.
void terminateProcess(const PortProcess& record);

enum class TerminationOutcome {
    ExitedOnTerm,  // gone within the grace period; no SIGKILL was sent
    Forced,        // still there after the grace period, so it was sent SIGKILL
    NotPermitted,  // the process may not be signalled by this user
    NoSuchProcess, // no process had that pid
    InvalidPid,    // outside 1..INT32_MAX; nothing was sent
    Unknown,       // SIGTERM was sent but the follow-up could not be run
    Replaced,      // the pid belongs to another process than the listed one (or the listing
                   // had no start time to tell them apart); nothing was sent
    OwnProcess,    // the pid is the caller's own process; nothing was sent
    CannotOpen,    // no process handle could be opened (no descriptors left, ...); nothing was
                   // sent
};

// One termination in progress. The outcome is known as soon as the process is gone (at once for
// a process that exits on SIGTERM), or once the SIGKILL follow-up has run.
class Termination {
public:
    // The outcome, waiting for it at most timeoutMs; nothing if it is not known by then.
    std::optional<TerminationOutcome> wait(int timeoutMs) const;
    std::optional<TerminationOutcome> outcome() const { return wait(0); }

    // One whose outcome is known already: nothing more happens to the process.
    static Termination settled(TerminationOutcome outcome);

    struct State;
    explicit Termination(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state;
};

// terminateProcess, with a handle to learn how it went.
Termination requestTermination(const PortProcess& record);
// The same for a pid and the start time it was listed with.
Termination requestTermination(qint64 pid, std::optional<quint64> startTime);

// Seams for tests. The filter sees every signal before it is sent (pid and signal number) and
// may stop it by returning false, which then reads as "not permitted". With pidfds (process
// handles) disabled the code takes the path of systems that have none: kill by pid, and before the
// follow-up a new check of the start time.
void setSignalFilterForTesting(std::function<bool(qint64 pid, int signal)> filter);
void setPidfdEnabledForTesting(bool enabled);

} // namespace vettra
