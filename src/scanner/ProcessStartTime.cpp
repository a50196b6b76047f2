#include "scanner/ProcessStartTime.h"

#include <QByteArray>
#include <QList>

#include <cstdio>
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

std::optional<quint64> processStartTime(qint64 pid) {
    if (pid <= 0)
        return std::nullopt;
    // Read with plain calls: the native scan asks this for every listener on every scan.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    return startTimeFromStat(QByteArray::fromRawData(buffer, length));
}

} // namespace vettra
