#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vettra {

// What the desktop left on a process when it launched an application, as /proc shows it: the
// systemd scope the launcher put it in and the desktop file named in its environment.
struct ProcessLaunch {
    qint64 pid = 0;
    qint64 parentPid = 0;
    QString executable;            // /proc/PID/exe; empty when hidden or when the process runs none
    bool executableHidden = false; // another user's process: its name may still tell
    QString cgroup;         // the process's cgroup path (unified hierarchy, else name=systemd)
    QString gioDesktopFile; // GIO_LAUNCHED_DESKTOP_FILE
    std::optional<qint64> gioPid; // GIO_LAUNCHED_DESKTOP_FILE_PID: the process GIO started
    QString bamfDesktopFile;      // BAMF_DESKTOP_FILE_HINT
    bool exists = false;          // a live process (not a zombie)

    // Reads what /proc tells about the process; the environment only where it is readable.
    static ProcessLaunch read(qint64 pid);
};

// The name the system keeps for a process (what `ps -o comm=` prints: at most 15 bytes on Linux),
// without surrounding blanks; empty when it is gone or cannot be read.
QString processShortName(qint64 pid);

// The path the system gives this process's own executable, as bytes (the kernel's name for it,
// whatever the file system's encoding); empty when it cannot tell.
QByteArray ownExecutable();

// The pids of the processes there are now, in the order the system lists them.
QList<qint64> runningProcessIds();

// The cgroup path of a process from the text of /proc/PID/cgroup: the unified hierarchy's line
// ("0::…"), else the systemd one ("N:name=systemd:…"); empty when neither is there.
QString cgroupPath(const QByteArray& procCgroup);

// The desktop file ids ("firefox-esr", without .desktop) that an application's systemd unit may
// stand for, longest first. The unit is the last app-….scope or app-….service in the path
// ("app[-launcher]-<id>-<random>.scope", "app[-launcher]-<id>[@random].service", dashes of the id
// escaped as \x2d); a launcher that did not escape its dashes leaves several readings, which the
// caller tries in order. Empty when the path holds no application unit.
QStringList scopeApplicationIds(const QString& cgroupPath);

// The value of a variable in the text of /proc/PID/environ (NUL-separated NAME=value).
std::optional<QString> environValue(const QByteArray& environment, const QByteArray& name);

} // namespace vettra
