#include "scanner/ToolPortSource.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ToolRunner.h"

namespace vettra {

PortList withStartTimes(const PortList& ports, std::optional<quint64> listingStarted) {
    QHash<qint64, std::optional<quint64>> started;
    const auto startOf = [&](qint64 pid) {
        auto at = started.find(pid);
        if (at == started.end()) {
            std::optional<quint64> start = processStartTime(pid);
            // A process that started after the listing began is not the one it lists: the pid
            // was handed out again meanwhile. (One started within the same clock tick as lsof
            // cannot be told apart; lsof takes longer than a tick to start and read /proc, so a
            // pid it listed is not freed and handed out again within it.) Such a record cannot
            // be stopped.
            if (start && (!listingStarted || *start > *listingStarted))
                start = std::nullopt;
            at = started.insert(pid, start);
        }
        return *at;
    };
    PortList stamped;
    stamped.reserve(ports.size());
    for (const PortProcess& p : ports) {
        QList<PortHolder> holders = p.holders();
        for (PortHolder& h : holders)
            h.startTime = startOf(h.pid);
        stamped.append(PortProcess(p.port(), p.pid(), p.processName(), p.isLocalOnly(),
                                   startOf(p.pid()), p.host())
                           .withHolders(std::move(holders)));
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
    // Whether the pid is still the process listed with this start time; a pid that is not
    // keeps lsof's name.
    const auto stillSame = [&](qint64 pid, const std::optional<quint64>& startTime) {
        if (!startTime) {
            names.names.remove(pid);
            return false;
        }
        auto at = same.find(pid);
        if (at == same.end())
            at = same.insert(pid, processStartTime(pid) == startTime);
        if (!*at)
            names.names.remove(pid);
        return *at;
    };
    for (const PortProcess& p : listening) {
        QList<PortHolder> holders = p.holders();
        for (PortHolder& h : holders) {
            if (!stillSame(h.pid, h.startTime))
                h.startTime.reset();
        }
        const bool kept = stillSame(p.pid(), p.startTime());
        checked.append(PortProcess(p.port(), p.pid(), p.processName(), p.isLocalOnly(),
                                   kept ? p.startTime() : std::nullopt, p.host())
                           .withHolders(std::move(holders)));
    }
    PortList ports = applyProcessNames(checked, names.names);
    sortByPort(ports);
    return ports;
}

} // namespace vettra
