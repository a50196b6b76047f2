#pragma once

#include "scanner/PortScanner.h"

namespace vettra {

// Ports from the two system tools: lsof for the sockets, then ps for readable names.
class ToolPortSource : public PortSource {
public:
    ScanResult listPorts() override { return performCheckedScan(); }
    PortList scan() override { return performScan(); }

    // lsof, then ps, the names merged in, sorted by port; or why either tool could not tell.
    // Runs on a pool thread.
    static ScanResult performCheckedScan();
    // The same, its records alone.
    static PortList performScan() { return performCheckedScan().ports(); }
};

// The same records, each with the start time its pid has now: none where the pid is gone, or
// where its process started after listingStarted (when the listing began, in start-time clock
// ticks), since then it is not the process listed.
PortList withStartTimes(const PortList& ports, std::optional<quint64> listingStarted);

} // namespace vettra
