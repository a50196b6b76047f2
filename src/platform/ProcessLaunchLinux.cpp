// Linux: /proc/PID/stat, exe, cgroup, environ and comm.
#include "platform/ProcessLaunch.h"

#include "platform/ProcFs.h"

#include <QByteArray>

#include <cerrno>

namespace vettra {
namespace {

// Caps on what is read of a process's files: its environment may be large and is outside input.
constexpr qsizetype kCgroupCap = 16 * 1024;
constexpr std::size_t kStatCap = 4 * 1024;
constexpr qsizetype kEnvironCap = 1024 * 1024;

// What a capped read gives, empty when the file cannot be read.
QByteArray readCapped(qint64 pid, const char* leaf, qsizetype cap) {
    return procfs::readCapped(pid, leaf, cap).value_or(QByteArray());
}

// The executable, and whether it is hidden because the process is another user's (rather than
// gone, a zombie or a kernel thread, which have none).
QString readExecutable(qint64 pid, bool* hidden) {
    const std::optional<QByteArray> target = procfs::readLink(pid, "exe");
    if (!target || target->isEmpty()) {
        *hidden = !target && (errno == EACCES || errno == EPERM);
        return {};
    }
    *hidden = false;
    QString path = QString::fromUtf8(*target);
    // A replaced executable reads as "/usr/bin/app (deleted)"; it is still that program.
    static const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

} // namespace

ProcessLaunch ProcessLaunch::read(qint64 pid) {
    ProcessLaunch launch;
    launch.pid = pid;
    if (pid <= 0)
        return launch;
    char stat[kStatCap];
    const std::optional<procfs::Stat> fields = procfs::readStat(pid, stat, sizeof stat);
    // A zombie (or a process being reaped) runs nothing any more.
    if (!fields || fields->state == 'Z' || fields->state == 'X')
        return launch;
    launch.exists = true;
    launch.parentPid = fields->parent;
    launch.executable = readExecutable(pid, &launch.executableHidden);
    launch.cgroup = cgroupPath(readCapped(pid, "cgroup", kCgroupCap));
    // Readable for our own processes only; another user's environment stays closed.
    const QByteArray environment = readCapped(pid, "environ", kEnvironCap);
    if (!environment.isEmpty()) {
        launch.gioDesktopFile =
            environValue(environment, "GIO_LAUNCHED_DESKTOP_FILE").value_or(QString());
        launch.bamfDesktopFile =
            environValue(environment, "BAMF_DESKTOP_FILE_HINT").value_or(QString());
        if (const auto gioPid = environValue(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID")) {
            bool ok = false;
            const qint64 value = gioPid->toLongLong(&ok);
            if (ok)
                launch.gioPid = value;
        }
    }
    return launch;
}

QString processShortName(qint64 pid) {
    if (pid <= 0)
        return {};
    return QString::fromUtf8(readCapped(pid, "comm", 256)).trimmed();
}

QByteArray ownExecutable() {
    return procfs::readLinkPath("self/exe").value_or(QByteArray());
}

QList<qint64> runningProcessIds() {
    const std::vector<qint64> pids = procfs::listPids();
    return QList<qint64>(pids.begin(), pids.end());
}

} // namespace vettra
