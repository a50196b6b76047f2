// Linux: /proc/PID/stat, exe, cgroup, environ and comm.
#include "platform/ProcessLaunch.h"

#include <QByteArray>
#include <QDirIterator>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vettra {
namespace {

// Caps on what is read of a process's files: its environment may be large and is outside input.
constexpr qsizetype kCgroupCap = 16 * 1024;
constexpr qsizetype kStatCap = 4 * 1024;
constexpr qsizetype kEnvironCap = 1024 * 1024;

QByteArray procPath(qint64 pid, const char* file) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/%s", static_cast<long long>(pid), file);
    return QByteArray(path);
}

// Reads up to cap bytes; a null array when the file cannot be opened.
QByteArray readCapped(const QByteArray& path, qsizetype cap) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray data(0, Qt::Uninitialized);
    char buffer[4096];
    while (data.size() < cap) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, std::min<qsizetype>(n, cap - data.size()));
    }
    ::close(fd);
    if (data.isNull())
        data = QByteArray(""); // opened but empty: not the same as unreadable
    return data;
}

// The executable, and whether it is hidden because the process is another user's (rather than
// gone, a zombie or a kernel thread, which have none).
QString readExecutable(qint64 pid, bool* hidden) {
    char target[4096];
    const ssize_t n = ::readlink(procPath(pid, "exe").constData(), target, sizeof target - 1);
    if (n <= 0) {
        *hidden = n < 0 && (errno == EACCES || errno == EPERM);
        return {};
    }
    *hidden = false;
    QString path = QString::fromUtf8(target, n);
    // A replaced executable reads as "/usr/bin/app (deleted)"; it is still that program.
    static const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

struct StatFields {
    char state = 0;
    qint64 parent = 0;
};

std::optional<StatFields> fromStat(const QByteArray& stat) {
    // The name in parentheses may hold blanks and parentheses; fields resume after the last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2 || fields.at(0).size() != 1)
        return std::nullopt; // fields[0] is the state, fields[1] the parent
    bool ok = false;
    const qint64 parent = fields.at(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return StatFields{fields.at(0).at(0), parent};
}

} // namespace

ProcessLaunch ProcessLaunch::read(qint64 pid) {
    ProcessLaunch launch;
    launch.pid = pid;
    if (pid <= 0)
        return launch;
    const QByteArray stat = readCapped(procPath(pid, "stat"), kStatCap);
    const std::optional<StatFields> fields = fromStat(stat);
    // A zombie (or a process being reaped) runs nothing any more.
    if (!fields || fields->state == 'Z' || fields->state == 'X')
        return launch;
    launch.exists = true;
    launch.parentPid = fields->parent;
    launch.executable = readExecutable(pid, &launch.executableHidden);
    launch.cgroup = cgroupPath(readCapped(procPath(pid, "cgroup"), kCgroupCap));
    // Readable for our own processes only; another user's environment stays closed.
    const QByteArray environment = readCapped(procPath(pid, "environ"), kEnvironCap);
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
    return QString::fromUtf8(readCapped(procPath(pid, "comm"), 256)).trimmed();
}

QByteArray ownExecutable() {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), size_t(target.size()));
    if (n <= 0 || n >= target.size())
        return {};
    target.truncate(n);
    return target;
}

QList<qint64> runningProcessIds() {
    QList<qint64> pids;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        bool numeric = false;
        const qint64 pid = it.next().section(u'/', -1).toLongLong(&numeric);
        if (numeric && pid > 0)
            pids.append(pid);
    }
    return pids;
}

} // namespace vettra
