#pragma once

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

// The ports the kernel lists as listening, whoever holds them, each with the user who owns its
// first socket; empty when it cannot tell.
QHash<qint64, QString> listeningPortOwners();

// Asks the container engine behind engineSocket to stop the container and waits for its answer
// (seconds); true when it says stopped. False where this system has no engines.
bool stopContainerThroughEngine(const QString& engineSocket, const QString& containerId);

} // namespace vettra
