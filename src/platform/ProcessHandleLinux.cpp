// Linux: pidfds (5.3 and later), kill(2) where the kernel has none.
#include "platform/ProcessHandle.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vettra {

namespace {

// Callers pass errno straight after the system call, since a call in between could overwrite it.
// It is ignored when sent is 0, because success leaves an old value there.
SignalResult resultOf(int sent, int error) {
    if (sent == 0)
        return SignalResult::Sent;
    switch (error) {
    case EPERM:
        return SignalResult::NotPermitted;
    case ESRCH:
        return SignalResult::NoSuchProcess;
    default:
        return SignalResult::Failed;
    }
}

// The upper bound keeps the cast to pid_t from wrapping: 4294967297 would otherwise become pid 1.
bool fitsPid(qint64 pid) {
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max();
}

} // namespace

int signalNumber(StopSignal signal) {
    return signal == StopSignal::Kill ? SIGKILL : SIGTERM;
}

SignalResult signalProcessId(qint64 pid, StopSignal signal) {
    // 0 and negative values address process groups or every process of the user.
    if (!fitsPid(pid))
        return SignalResult::NoSuchProcess;
    const int sent = ::kill(static_cast<pid_t>(pid), signalNumber(signal));
    return resultOf(sent, errno);
}

ProcessHandle ProcessHandle::open(qint64 pid) {
    if (!fitsPid(pid))
        return ProcessHandle(-1, Opened::NoSuchProcess);
    // A raw system call: glibc 2.36 declares its pidfd wrappers without C linkage, so C++
    // cannot link against them.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0)
        return ProcessHandle(fd, Opened::Open);
    // ENOSYS alone means the kernel lacks the call, so a caller may turn to signalProcessId.
    // Running out of descriptors (EMFILE) lands in Failed instead.
    switch (errno) {
    case ESRCH:
        return ProcessHandle(-1, Opened::NoSuchProcess);
    case ENOSYS:
        return ProcessHandle(-1, Opened::Unsupported);
    default:
        return ProcessHandle(-1, Opened::Failed);
    }
}

ProcessHandle::~ProcessHandle() {
    close();
}

// The source is left with -1 and Failed, so its destructor closes nothing and the descriptor keeps
// a single owner.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd(std::exchange(other.fd, -1))
    , state(std::exchange(other.state, Opened::Failed)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        // Releases the descriptor held so far, which would leak once overwritten. Without the self
        // check this would close the very one being kept.
        close();
        fd = std::exchange(other.fd, -1);
        state = std::exchange(other.state, Opened::Failed);
    }
    return *this;
}

void ProcessHandle::close() {
    if (fd >= 0)
        ::close(fd);
    // Forgotten at once, as the system may hand the same number to another file and a second close
    // would hit that.
    fd = -1;
}

SignalResult ProcessHandle::send(StopSignal signal) const {
    if (fd < 0)
        return SignalResult::Failed;
    const int sent =
        static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signalNumber(signal), nullptr, 0));
    return resultOf(sent, errno);
}

bool ProcessHandle::waitForExit(int timeoutMs) const {
    if (fd < 0)
        return false;
    // The descriptor becomes readable once the process has ended.
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps interruptions from stretching the wait: with 500 ms, a poll
    // interrupted after 200 is resumed with about 300.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // Clamped at 0 because poll takes a negative timeout as endless; a timeoutMs of 0 still
        // checks once.
        const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace vettra
