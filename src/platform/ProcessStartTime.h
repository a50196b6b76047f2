#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace vettra {

// When a process started, in clock ticks since boot. A pid and its start time together name one
// process even after the pid is reused.
struct StartTimeReading {
    std::optional<quint64> startTime;
    // Without a start time: whether that is because no process has the pid, rather than because
    // its entry could not be read (no descriptor left, ...).
    bool noSuchProcess = false;
};
StartTimeReading readStartTime(qint64 pid);

// The start time alone: none when there is no such process or it cannot be read.
inline std::optional<quint64> processStartTime(qint64 pid) {
    return readStartTime(pid).startTime;
}

// Now, on the clock that start times are read on: a process whose start time is above this
// started after this call. None where that clock cannot be read.
std::optional<quint64> startTimeClockNow();

// The start time in the text of Linux's /proc/PID/stat (its field 22).
std::optional<quint64> startTimeFromStat(const QByteArray& stat);

} // namespace vettra
