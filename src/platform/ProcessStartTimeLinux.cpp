// Linux: field 22 of /proc/PID/stat.
#include "platform/ProcessStartTime.h"

#include "platform/ProcFs.h"

#include <QByteArray>

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace vettra {

std::optional<quint64> startTimeFromStat(const QByteArray& stat) {
    const auto fields = procfs::parseStat(stat);
    return fields ? std::optional<quint64>(fields->startTime) : std::nullopt;
}

std::optional<quint64> startTimeClockNow() {
    // The kernel stamps a new process with the boot-based clock and shows it in clock ticks,
    // rounded down.
    timespec now{};
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::nullopt;
    return quint64(now.tv_sec) * quint64(hz) + quint64(now.tv_nsec) / (1000000000ULL / quint64(hz));
}

StartTimeReading readStartTime(qint64 pid) {
    const auto fail = [](int why) {
        return StartTimeReading{std::nullopt, why == ENOENT || why == ESRCH};
    };
    if (pid <= 0)
        return fail(ENOENT);
    // Read with plain calls: the native scan asks this for every listener on every scan.
    char path[procfs::kPathSize];
    char buffer[1024];
    const ssize_t length =
        procfs::readSmall(procfs::entryPath(path, pid, "stat"), buffer, sizeof buffer);
    const int readError = errno;
    // A process that ended after the open reads as nothing (ESRCH).
    if (length < 0)
        return fail(readError);
    if (length == 0)
        return fail(ENOENT);
    const auto fields = procfs::parseStat(QByteArrayView(buffer, length));
    if (!fields)
        return fail(EINVAL);
    return StartTimeReading{fields->startTime, false};
}

} // namespace vettra
