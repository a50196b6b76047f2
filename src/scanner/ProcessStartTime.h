#pragma once

#include <QtGlobal>

#include <optional>

namespace vettra {

// When the process with this pid started, in clock ticks since boot (field 22 of
// /proc/PID/stat). A pid and its start time together name one process even after the pid is
// reused. None when there is no such process or its entry cannot be read; then error, when
// given, holds why (ENOENT when there is no such process, EMFILE when no descriptor is left).
std::optional<quint64> processStartTime(qint64 pid, int* error = nullptr);

// The same field read from the text of a /proc/PID/stat file.
std::optional<quint64> startTimeFromStat(const QByteArray& stat);

} // namespace vettra
