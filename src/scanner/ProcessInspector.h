#pragma once

#include "scanner/ProcessDetails.h"

#include <QString>

#include <memory>
#include <optional>

namespace vettra {

// What /proc tells about one process. Nothing here touches the file system of its working
// folder (reading the link does not), so a folder that never answers cannot hold it up.
struct ProcessInspection {
    ProcessDetails details;
    // The working folder as the kernel names it, to be read apart (WorkTreeReader) for its work
    // tree; empty when there is none to read (a container's folders are not this system's).
    QByteArray folder;
    // Read while the process was executing another program (its command line empty although it
    // runs one): to be read again.
    bool isPartial = false;
};

// Everything /proc tells about pid now, named processName by the scan. Nothing when the process
// is gone. startTime is the one the scan listed it with: a process found with another start time
// is not the one asked about.
std::optional<ProcessInspection> inspectProcess(qint64 pid, quint64 startTime,
                                                const QString& processName);

// The user name of a uid, or the number when the system knows no name for it.
QString userName(quint32 uid);

// The details of a listener of another user, whose process this user may not inspect: its
// owner only. The same object for the same owner, so unchanged listings compare equal.
std::shared_ptr<const ProcessDetails> otherUsersListener(quint32 uid);

// When a process started, from its start time in clock ticks since boot.
std::optional<QDateTime> startTimeAsDate(quint64 ticks);

// The engine proxy processes that hold a container's published ports on the host.
bool isContainerProxyName(const QString& processName);

} // namespace vettra
