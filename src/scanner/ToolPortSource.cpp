#include "scanner/ToolPortSource.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ToolRunner.h"

namespace vettra {

PortList withStartTimes(const PortList& ports, std::optional<quint64> listingStarted) {
    QHash<qint64, std::optional<quint64>> started;
    PortList stamped;
    stamped.reserve(ports.size());
    for (const PortProcess& p : ports) {
        auto at = started.find(p.pid());
        if (at == started.end()) {
            std::optional<quint64> start = processStartTime(p.pid());
            // A process that started after the listing began is not the one it lists: the pid
            // was handed out again meanwhile. (One started within the same clock tick as lsof
            // cannot be told apart; lsof takes longer than a tick to start and read /proc, so a
            // pid it listed is not freed and handed out again within it.) Such a record cannot
            // be stopped.
            if (start && (!listingStarted || *start > *listingStarted))
                start = std::nullopt;
            at = started.insert(p.pid(), start);
        }
        stamped.append(
            PortProcess(p.port(), p.pid(), p.processName(), p.isLocalOnly(), *at, p.host()));
    }
    return stamped;
}

ScanResult ToolPortSource::performCheckedScan() {
    const std::optional<quint64> listingStarted = startTimeClockNow();
    const ScanResult listed = fetchListeningPorts();
    if (!listed.ok())
        return listed;
    // Read right after the listing, before ps takes its time.
    const PortList listening = withStartTimes(listed.ports(), listingStarted);
    // Without ps the names would be lsof's, cut to 9 characters: a failure too.
    ProcessNames names = fetchProcessNames();
    if (names.failure)
        return *names.failure;
    // ps ran later still: its name is taken only for a pid that is still the listed process.
    // Any other keeps lsof's name and loses its start time, so it cannot be stopped.
    PortList checked;
    checked.reserve(listening.size());
    QHash<qint64, bool> same;
    for (const PortProcess& p : listening) {
        if (!p.startTime()) {
            names.names.remove(p.pid());
            checked.append(p);
            continue;
        }
        auto at = same.find(p.pid());
        if (at == same.end())
            at = same.insert(p.pid(), processStartTime(p.pid()) == p.startTime());
        if (*at) {
            checked.append(p);
        } else {
            names.names.remove(p.pid());
            checked.append(
                PortProcess(p.port(), p.pid(), p.processName(), p.isLocalOnly(), {}, p.host()));
        }
    }
    PortList ports = applyProcessNames(checked, names.names);
    sortByPort(ports);
    return ports;
}

} // namespace vettra
