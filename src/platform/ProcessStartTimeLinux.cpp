// Linux: field 22 of /proc/PID/stat.
#include "platform/ProcessStartTime.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace vettra {

std::optional<quint64> startTimeFromStat(const QByteArray& stat) {
    // The command name in parentheses may itself hold blanks and parentheses; the fields after it
    // start at the last closing parenthesis.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (state), so field 22 (starttime) is fields[19].
    constexpr qsizetype startTimeIndex = 22 - 3;
    if (fields.size() <= startTimeIndex)
        return std::nullopt;
    bool ok = false;
    const quint64 value = fields.at(startTimeIndex).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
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
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    char buffer[1024];
    ssize_t length = -1;
    do {
        length = ::read(fd, buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    // A process that ended after the open reads as nothing (ESRCH).
    if (length < 0)
        return fail(readError);
    if (length == 0)
        return fail(ENOENT);
    const auto value = startTimeFromStat(QByteArray::fromRawData(buffer, length));
    if (!value)
        return fail(EINVAL);
    return StartTimeReading{value, false};
}

} // namespace vettra
