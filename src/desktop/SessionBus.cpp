#include "desktop/SessionBus.h"

#include <QDir>
#include <QFile>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace vettra::SessionBus {

namespace {

QString runtimeBusPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime))
        return {};
    return QDir::cleanPath(runtime) + QStringLiteral("/bus");
}

} // namespace

QString address() {
    const QString set = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!set.isEmpty())
        return set;
    // The rule libdbus follows before it falls back to autolaunching.
    const QString bus = runtimeBusPath();
    struct stat info {};
    if (bus.isEmpty() || ::stat(QFile::encodeName(bus).constData(), &info) != 0 ||
        !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid())
        return {};
    return QStringLiteral("unix:path=") + bus;
}

bool preventAutolaunch() {
    if (!address().isEmpty())
        return true;
    // Where this user's bus would appear, so that one started later is found; unless something
    // else (another user's socket, a file) is there already.
    QString nowhere = runtimeBusPath();
    struct stat info {};
    if (nowhere.isEmpty() || ::lstat(QFile::encodeName(nowhere).constData(), &info) == 0)
        nowhere = QStringLiteral("/nonexistent/bus");
    // An address libdbus only tries to connect to, and fails on at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", (QStringLiteral("unix:path=") + nowhere).toLocal8Bit());
    std::fputs("vettra: no session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no "
               "$XDG_RUNTIME_DIR/bus); running without notifications\n",
               stderr);
    return false;
}

} // namespace vettra::SessionBus
