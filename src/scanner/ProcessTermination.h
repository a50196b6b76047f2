#pragma once

#include <QtGlobal>

namespace vettra {

inline constexpr int killGracePeriodMs = 1500;

// SIGTERM now; SIGKILL 1.5 s later, off the calling thread, if the same process is still there.
// Returns at once. Does nothing for a pid below 1 or above the largest 32-bit pid.
void terminateProcess(qint64 pid);

} // namespace vettra
