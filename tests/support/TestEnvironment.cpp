/*
 * Starts the helper servers a test process needs and makes a program runnable by other users. Both
 * servers go through startAndReadLine, which spawns the child with a pipe and waits for the one
 * line that says it is ready: a display number or a bus address. The child's process id is the
 * shared state: it is set once the spawn succeeds, and stop() clears it after reaping the child.
 * The executable copy is independent of the servers.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vettra::test {

ChildServer::~ChildServer() {
    stop();
}

void ChildServer::stop() {
    // Also makes a second call harmless. The check must come before kill(), which takes 0 or -1 as
    // a whole group of processes instead of one child.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    // Gives the child about 2 seconds (200 waits of 10 ms) to end by itself before it is killed.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

QString ChildServer::startAndReadLine(QStringList argv, int timeoutMs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // The child inherits the write end as descriptor 3.
    constexpr int childFd = 3;
    for (auto& a : argv)
        a.replace(QStringLiteral("{fd}"), QString::number(childFd));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not carry the close-on-exec flag, so descriptor 3 stays open in the
    // started program while the pipe's original ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // Owns the bytes that the argument pointers below refer to, so it has to live until the spawn
    // call has returned.
    QList<QByteArray> raw;
    for (const auto& a : argv)
        raw.append(a.toLocal8Bit());
    std::vector<char*> cargv;
    for (auto& r : raw)
        cargv.push_back(r.data());
    cargv.push_back(nullptr);

    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    // Stored before the wait, so that stop() can end a child that never reports.
    pid_ = child;

    QByteArray line;
    pollfd p{fds[0], POLLIN, 0};
    int waited = 0;
    while (waited < timeoutMs && !line.contains('\n')) {
        const int r = ::poll(&p, 1, 100);
        // Each round counts as 100 ms even if data came sooner, so the default of 10000 allows at
        // most 100 rounds.
        waited += 100;
        if (r > 0) {
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // End of file arrives here when the child exits without a full line, since the parent
            // has closed its own write end; the wait then ends early.
            if (n <= 0)
                break;
            line.append(buf, n);
        }
    }
    ::close(fds[0]);
    if (!line.contains('\n')) {
        stop();
        return {};
    }
    return QString::fromLocal8Bit(line.left(line.indexOf('\n'))).trimmed();
}

bool XvfbServer::start(int width, int height) {
    const QString screen = QStringLiteral("%1x%2x24").arg(width).arg(height);
    const QString n = startAndReadLine({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"),
                                        QStringLiteral("{fd}"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), screen, QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp"), QStringLiteral("-ac")});
    if (n.isEmpty())
        return false;
    // The server writes only the number, so "93" becomes ":93".
    display_ = QStringLiteral(":") + n;
    return true;
}

bool PrivateSessionBus::start() {
    // Static, so the configuration file stays until the process exits, after the bus object itself
    // is gone.
    static QTemporaryDir dir;
    configPath = dir.filePath(QStringLiteral("session-%1.conf").arg(::getpid()));
    QFile conf(configPath);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    conf.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // The daemon reads the file by its path, so the text must be on disk before it starts.
    conf.close();
    address_ = startAndReadLine({QStringLiteral("dbus-daemon"), QStringLiteral("--nofork"),
                                 QStringLiteral("--config-file=") + configPath,
                                 QStringLiteral("--print-address={fd}")});
    return !address_.isEmpty();
}

} // namespace vettra::test

namespace vettra::test {

QString executableForAnyUser(const QString& path) {
    static QTemporaryDir dir(QStringLiteral("/tmp/vettra-any-user-XXXXXX"));
    if (!dir.isValid())
        return {};
    // QTemporaryDir makes its folder for the owner only; other users need to enter it to reach the
    // copy.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    // Keyed by the file name alone: once a copy exists, later calls for that name return it
    // without copying again.
    const QString copy = dir.filePath(QFileInfo(path).fileName());
    if (!QFileInfo::exists(copy) && !QFile::copy(path, copy))
        return {};
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    return copy;
}

} // namespace vettra::test
