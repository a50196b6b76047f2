#pragma once

#include "scanner/PortScanner.h"

#include <QTextStream>

#include <memory>

namespace vettra::cli {

// What changed from one published list to the next, keyed on port: a port that a new process
// holds is a close of the old record and an open of the new one.
struct PortChanges {
    PortList closed;
    PortList opened;
};
PortChanges portChanges(const PortList& before, const PortList& after);

// Follows the list with a PortScanner at its interval and prints one line per change, as text
// ("+ :3000 node 4242", "- :3000") or as one JSON object per line, until interrupted or until
// standard output can no longer be written. The listeners present at the start are printed as
// opened. Returns the exit status.
int watchPorts(std::shared_ptr<PortSource> source, bool json, QTextStream& out, QTextStream& err);

} // namespace vettra::cli
