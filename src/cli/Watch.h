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

struct WatchOptions {
    bool json = false; // one JSON object per line instead of text
    bool all = false;  // other users' ports too, as list --all shows them
};

// Follows the list with a PortScanner at its interval and prints one line per change, as text
// ("+ :3000 node 4242", "- :3000") or as one JSON object per line, until interrupted or until
// standard output can no longer be written (which it says on err, with the reason). The
// listeners present at the start are printed as opened. Returns the exit status.
int watchPorts(std::shared_ptr<PortSource> source, WatchOptions options, QTextStream& out,
               QTextStream& err);

} // namespace vettra::cli
