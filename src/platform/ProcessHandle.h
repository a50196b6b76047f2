#pragma once

#include <QtGlobal>

namespace vettra {

// The two signals that stop a process: the polite one, then the one it cannot refuse.
enum class StopSignal { Terminate, Kill };

// The number the system gives the signal (what a signal filter sees): SIGTERM or SIGKILL.
int signalNumber(StopSignal signal);

enum class SignalResult {
    Sent,
    NotPermitted,  // this user may not signal that process
    NoSuchProcess, // nothing had the pid, or the process had ended
    Failed,        // any other refusal
};

// Sends the signal to whatever process has pid now, which may be another than the one meant if
// the pid was reused meanwhile: for systems without process handles only.
SignalResult signalProcessId(qint64 pid, StopSignal signal);

// A handle on one process that goes on naming it after it has ended, so a signal sent through it
// can never reach a later holder of its pid (a pidfd on Linux). Move-only; closed when it goes.
class ProcessHandle {
public:
    enum class Opened {
        Open,
        NoSuchProcess, // nothing had the pid
        Unsupported,   // the system or its kernel has no such handles: signal by pid
        Failed,        // it has, but none could be opened now (no descriptors left, ...)
    };

    // A handle on whatever process has pid at this moment.
    static ProcessHandle open(qint64 pid);

    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    Opened opened() const { return state; }
    bool isOpen() const { return state == Opened::Open; }

    // Sends the signal to the process the handle names; NoSuchProcess once it has ended.
    SignalResult send(StopSignal signal) const;
    // True once the process has ended, waiting for that at most timeoutMs.
    bool waitForExit(int timeoutMs) const;

private:
    ProcessHandle(int descriptor, Opened how)
        : fd(descriptor)
        , state(how) {}
    void close();

    int fd = -1;
    Opened state = Opened::Failed;
};

} // namespace vettra
