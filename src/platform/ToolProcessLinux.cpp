// Linux: posix_spawn with a close-on-exec pipe, poll for the deadline, waitpid to reap.
#include "platform/ToolProcess.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vettra {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void closeFd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reaps the child, or kills and reaps it once the deadline has passed. True when it ended in
// time; status then holds its wait status (0 when it was reaped elsewhere).
bool reapBefore(pid_t pid, Clock::time_point deadline, int& status) {
    auto pause = std::chrono::microseconds(200);
    status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR) {
            status = 0;
            return true; // already reaped elsewhere (e.g. SIGCHLD ignored): nothing left to wait
                         // for
        }
        if (Clock::now() >= deadline) {
            killAndReap(pid);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

class SpawnActions {
public:
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool ok = false;
    posix_spawn_file_actions_t actions;
};

ToolProcessRun ended(ToolProcessRun::End end) {
    ToolProcessRun run;
    run.end = end;
    return run;
}

} // namespace

ToolProcessRun runToolProcess(const QString& executable, const QStringList& arguments,
                              Clock::time_point deadline, qsizetype outputLimit) {
    using End = ToolProcessRun::End;
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(executable));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec, so a tool started at the same moment by another scan cannot inherit our
    // pipes and hold their ends open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return ended(End::CannotStart);
    const int readFd = fds[0];
    const int writeFd = fds[1];
    int errorFds[2];
    if (::pipe2(errorFds, O_CLOEXEC) != 0) {
        closeFd(readFd);
        closeFd(writeFd);
        return ended(End::CannotStart);
    }
    int errorReadFd = errorFds[0];
    const int errorWriteFd = errorFds[1];
    const auto closeAll = [&] {
        closeFd(readFd);
        closeFd(writeFd);
        closeFd(errorReadFd);
        closeFd(errorWriteFd);
    };

    SpawnActions spawnActions;
    if (!spawnActions.ok ||
        posix_spawn_file_actions_adddup2(&spawnActions.actions, writeFd, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&spawnActions.actions, errorWriteFd, STDERR_FILENO) != 0) {
        closeAll();
        return ended(End::CannotStart);
    }

    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, argv[0], &spawnActions.actions, nullptr, argv.data(), environ);
    closeFd(writeFd);
    closeFd(errorWriteFd);
    if (spawnError != 0) {
        closeFd(readFd);
        closeFd(errorReadFd);
        return ended(End::CannotStart);
    }

    QByteArray output;
    bool wroteError = false;
    bool finished = false;
    bool tooLarge = false;
    char buffer[65536];
    for (;;) {
        // Standard error is drained as it comes (a full pipe would stall the tool) and dropped:
        // only whether anything came matters.
        pollfd p[2] = {{readFd, POLLIN, 0}, {errorReadFd, POLLIN, 0}};
        const int ready =
            ::poll(p, 2, millisecondsLeft(deadline)); // a closed one is -1: passed over
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // deadline passed (or poll failed): give up on this run
        if (p[1].revents) {
            const ssize_t n = ::read(errorReadFd, buffer, sizeof buffer);
            if (n > 0) {
                wroteError = true;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeFd(errorReadFd);
                errorReadFd = -1;
            }
        }
        if (!p[0].revents)
            continue;
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        if (output.size() + n > outputLimit) {
            tooLarge = true;
            break;
        }
        output.append(buffer, n);
    }
    closeFd(readFd);
    // What it still writes to standard error once its output has ended, until it exits.
    while (finished && errorReadFd >= 0) {
        pollfd p{errorReadFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            finished = false; // still writing at the deadline
            break;
        }
        const ssize_t n = ::read(errorReadFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        wroteError = true;
    }
    closeFd(errorReadFd);

    if (!finished) {
        killAndReap(pid);
        return ended(tooLarge ? End::TooLarge : End::TimedOut);
    }
    int status = 0;
    if (!reapBefore(pid, deadline, status))
        return ended(End::TimedOut);
    ToolProcessRun run;
    run.output = std::move(output);
    run.wroteError = wroteError;
    if (WIFSIGNALED(status)) {
        run.end = End::Crashed;
    } else {
        run.end = End::Exited;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    }
    return run;
}

} // namespace vettra
