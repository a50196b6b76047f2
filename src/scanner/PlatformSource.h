#pragma once

#include "scanner/ContainerStop.h"
#include "scanner/PortScanner.h"
#include "scanner/ProcessDetails.h"

#include <QHash>
#include <QString>

#include <memory>

namespace vettra {

// What this system tells and does beyond the listing tools. Each platform has one file set behind
// these (chosen in CMake): on Linux the kernel's own answer (sock_diag and /proc), the details
// of processes and the container engines; a platform without them has a file that answers
// "nothing here" throughout, and the tools serve alone.

// The kernel's own source, or null where there is none or the kernel does not answer.
std::shared_ptr<PortSource> makeKernelPortSource();

// The source with its records completed by their processes' details, as far as reach goes, each
// listing waiting at most settle for the folders it starts reading; the source itself where this
// system cannot tell them. Never called with null.
std::shared_ptr<PortSource> withPlatformDetails(std::shared_ptr<PortSource> source,
                                                DetailsReach reach,
                                                std::chrono::milliseconds settle);

// Who owns a listening socket: the user's name, and whether this user may signal that user's
// processes (its own, or any with CAP_KILL).
struct PortOwner {
    QString user;
    bool maySignal = false;
};

// The ports the kernel lists as listening, whoever holds them, each with the owner of its first
// socket; empty when it cannot tell.
QHash<qint64, PortOwner> listeningPortOwners();

// The end of a git folder's HEAD reflog (logs/HEAD): its last bytes, and whether they are all of
// it. Each git folder's is read apart from this thread, as a working folder is, so that a file
// system that never answers costs only its own reflog; what has not answered within wait is
// left out, and so is a folder without one.
struct ReflogEnd {
    QByteArray text;
    bool isWhole = true;
};
QHash<QString, ReflogEnd> readReflogEnds(const QStringList& gitDirs,
                                         std::chrono::milliseconds wait);

// Asks the container engine behind engineSocket to stop the container, once it confirms again
// that the listener is the container's, and waits for its answer (seconds, bounded). Failed where
// this system has no engines.
ContainerStop stopContainerThroughEngine(const QString& engineSocket, const QString& containerId,
                                         const ContainerListener& listener);

} // namespace vettra
