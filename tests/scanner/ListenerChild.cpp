/*
 * Starts a helper program that listens on ports, learns those ports from the line it prints, and
 * follows it until it ends. Both ways of starting go through launch(), which uses posix_spawn, or
 * a fork loop when a certain pid is wanted. A reaper thread then waits for the child and publishes
 * its status, which waitForExit() and deathSignal() poll. The destructor kills the child so that
 * the thread can be joined.
 */
#include "ListenerChild.h"
#include "Namespaces.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vettra::test {

QString ListenerChild::executable() {
    return QStringLiteral(VETTRA_TEST_LISTENER);
}

// Linux keeps at most 15 characters of a process name, so a longer file name is cut the same way.
QString ListenerChild::processName() {
    return QFileInfo(executable()).fileName().left(15);
}

bool ListenerChild::canChoosePids() {
    return mayChoosePids();
}

namespace {

// Forks until a child gets atPid (in the test's own pid namespace only: see Namespaces.h); the
// others end at once and are reaped. Only calls that are safe after fork run in the child.
int spawnAt(pid_t atPid, int outFd, char** argv, pid_t& pid) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // The next fork gets the pid after the last one: for 500 this sets 499. Another process
        // may fork in between and take it, hence the loop.
        if (!setLastPid(atPid - 1))
            return EPERM;
        const pid_t forked = ::fork();
        if (forked < 0)
            return errno;
        if (forked == 0) {
            if (::getpid() != atPid)
                ::_exit(0);
            ::dup2(outFd, STDOUT_FILENO);
            ::execve(argv[0], argv, environ);
            ::_exit(127);
        }
        if (forked == atPid) {
            pid = forked;
            return 0;
        }
        while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return EAGAIN;
}

} // namespace

bool ListenerChild::start(const QStringList& arguments, const QString& program) {
    return launch(arguments, program, 0);
}

bool ListenerChild::startAt(pid_t atPid, const QStringList& arguments) {
    return launch(arguments, executable(), atPid);
}

bool ListenerChild::launch(const QStringList& arguments, const QString& program, pid_t atPid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;

    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    // argv points into storage, so storage is filled completely first and must outlive the start.
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int rc = 0;
    if (atPid > 0) {
        rc = spawnAt(atPid, fds[1], argv.data(), pid_);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe's ends are close-on-exec but the copy made by dup2 is not, so the child keeps
        // the pipe only as its stdout.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        return false;
    }
    // A pidfd of our own child: the destructor's SIGKILL can never reach a recycled pid.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // Started after the pidfd is opened, because the pid can be reused once this thread has reaped
    // the child. status is stored before ended, so whoever sees ended reads the final status.
    reaper = std::thread([this] {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status = st;
        ended = true;
    });

    // The helper prints its ports once it listens.
    QByteArray line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!line.endsWith('\n') && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c;
        // End of input here means that the child ended or closed its stdout before completing the
        // line.
        if (::read(fds[0], &c, 1) != 1)
            break;
        line.append(c);
    }
    ::close(fds[0]);
    // The line "ports 4001 4002" gives 4001 and 4002. Any other line returns false, but the child
    // stays owned and the destructor ends it.
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words.isEmpty() || words.first() != "ports")
        return false;
    for (qsizetype i = 1; i < words.size(); ++i)
        ports_.append(words[i].toInt());
    return true;
}

// Returns the raw wait status, not the exit code. A timeout of 0 looks without sleeping.
std::optional<int> ListenerChild::waitForExit(int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status.load();
}

std::optional<int> ListenerChild::deathSignal(int timeoutMs) const {
    const auto waited = waitForExit(timeoutMs);
    // nullopt covers both a child still running and one that ended without a signal.
    if (!waited || !WIFSIGNALED(*waited))
        return std::nullopt;
    return WTERMSIG(*waited);
}

ListenerChild::~ListenerChild() {
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    } else if (pid_ > 0 && !ended) {
        ::kill(pid_, SIGKILL);
    }
    if (reaper.joinable())
        reaper.join();
}

} // namespace vettra::test
