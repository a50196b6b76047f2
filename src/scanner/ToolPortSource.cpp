#include "scanner/ToolPortSource.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ToolRunner.h"

namespace vettra {

PortList withStartTimes(const PortList& ports) {
    QHash<qint64, std::optional<quint64>> started;
    PortList stamped;
    stamped.reserve(ports.size());
    for (const PortProcess& p : ports) {
        auto at = started.find(p.pid());
        if (at == started.end())
            at = started.insert(p.pid(), processStartTime(p.pid()));
        stamped.append(PortProcess(p.port(), p.pid(), p.processName(), p.isLocalOnly(), *at));
    }
    return stamped;
}

ScanResult ToolPortSource::performCheckedScan() {
    const ScanResult listed = fetchListeningPorts();
    if (!listed.ok())
        return listed;
    // Read right after the listing, before ps takes its time.
    const PortList listening = withStartTimes(listed.ports());
    // Without ps the names would be lsof's, cut to 9 characters: a failure too.
    const ProcessNames names = fetchProcessNames();
    if (names.failure)
        return *names.failure;
    PortList ports = applyProcessNames(listening, names.names);
    sortByPort(ports);
    return ports;
}

} // namespace vettra
