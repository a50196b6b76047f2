#include "notify/ProcessStartTime.h"

#include <QByteArray>
#include <QFile>
#include <QList>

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
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return startTimeFromStat(file.readAll());
}

} // namespace vettra
