#pragma once

#include <QList>
#include <QStringList>

#include <atomic>
#include <optional>
#include <thread>

#include <sys/types.h>

namespace vettra::test {

// A vettra-test-listener child (see ListenerHelper.cpp). A thread reaps it as soon as it ends,
// so a finished child never lingers as a zombie; it is killed on destruction.
class ListenerChild {
public:
    ListenerChild() = default;
    ListenerChild(const ListenerChild&) = delete;
    ListenerChild& operator=(const ListenerChild&) = delete;
    ~ListenerChild();

    // Starts the helper (or a copy of it at program) with the given arguments and waits until
    // it listens.
    bool start(const QStringList& arguments, const QString& program = executable());

    // The helper at exactly the pid atPid, chosen through ns_last_pid in the test's own pid
    // namespace (retried, should a thread of the test fork meanwhile); false when the pid could
    // not be had, or outside a pid namespace of the test's own.
    bool startAt(pid_t atPid, const QStringList& arguments);

    // Whether this process may choose the next pid: root, in a pid namespace of its own.
    static bool canChoosePids();

    pid_t pid() const { return pid_; }
    const QList<int>& ports() const { return ports_; }

    // The wait status once the child has ended, waiting for it at most timeoutMs.
    std::optional<int> waitForExit(int timeoutMs) const;
    // The signal that ended the child, once it has ended within timeoutMs; nothing when it is
    // still running then or ended by exiting.
    std::optional<int> deathSignal(int timeoutMs) const;

    // The comm name the kernel gives the helper (its file name cut to 15 bytes).
    static QString processName();
    static QString executable();

private:
    bool launch(const QStringList& arguments, const QString& program, pid_t atPid);

    pid_t pid_ = -1;
    int pidfd = -1;
    QList<int> ports_;
    std::thread reaper;
    std::atomic<bool> ended{false};
    std::atomic<int> status{0};
};

} // namespace vettra::test
