#pragma once

#include "scanner/ProcessDetails.h"

#include <QString>

#include <memory>
#include <optional>

namespace vettra {

// Reads what /proc and the process's working folder tell about one process.
struct ProcessInspection {
    ProcessDetails details;
    QString gitDir; // the git folder whose HEAD names the branch; empty outside a work tree
};

// Everything that can be read about pid now, named processName by the scan. Nothing when the
// process is gone. startTime is the one the scan listed it with: a process found with another
// start time is not the one asked about.
std::optional<ProcessInspection> inspectProcess(qint64 pid, quint64 startTime,
                                                const QString& processName);

// The HEAD of a git folder, read again (a checkout changes it while the process runs).
ProcessDetailsText::Head readHead(const QString& gitDir);

// The work tree that holds folder and its git folder: the nearest folder upwards with a ".git"
// folder or a ".git" file pointing elsewhere (linked work trees, submodules).
struct WorkTree {
    QString path;
    QString gitDir;
};
std::optional<WorkTree> findWorkTree(const QString& folder);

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
