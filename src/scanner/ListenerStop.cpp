/*
 * Decides how the holder of a port is stopped and sets the stop going. A record's details choose
 * the route, then start either signals the process or asks the container's engine. startEvery
 * first splits a record into one record per holder and sends each through start, so holders of the
 * same port can take different routes. startAnnounced looks the process up in the list and signals
 * it directly when it is not there.
 */
#include "scanner/ListenerStop.h"

#include "platform/ProcessStartTime.h"
#include "scanner/LsofParser.h"
#include "scanner/PlatformSource.h"
#include "scanner/ProcessDetails.h"

#include <algorithm>

#include <QThreadPool>

namespace vettra {

// The order of the checks matters: another user's process is refused even when its container is
// known, and a proxy is refused only after the container route has failed for lack of an id or
// engine socket. A record without details can only be signalled, and only with a pid above 0.
StopRoute stopRoute(const PortProcess& record) {
    const ProcessDetails* d = record.details();
    if (d && d->isOtherUser)
        return StopRoute::None;
    const bool engineKnows =
        d && d->container && d->container->id && !d->container->engineSocket.isEmpty();
    if (engineKnows)
        return StopRoute::Container;
    if (d && d->isContainerProxy)
        return StopRoute::None;
    return record.pid() > 0 ? StopRoute::Process : StopRoute::None;
}

namespace {

// The container stop of a record, taken by value: it may run later, off the calling thread.
struct ContainerStopRequest {
    QString socket;
    QString id;
    ContainerListener listener;
    std::optional<quint64> startTime;

    // Call only when stopRoute gave Container: the details, container and id are dereferenced
    // unchecked.
    static ContainerStopRequest of(const PortProcess& record) {
        return {record.details()->container->engineSocket,
                *record.details()->container->id,
                {record.port(), record.host(), record.pid()},
                record.startTime()};
    }

    ContainerStop run() const {
        // The proxy (or the container's process) the user saw, and no later one with its pid.
        if (!startTime || processStartTime(listener.pid) != startTime)
            return ContainerStop::Replaced;
        return stopContainerThroughEngine(socket, id, listener);
    }
};

// A record without a start time never matches. The pointer is into ports and lasts only as long as
// that list is unchanged.
const PortProcess* recordOfProcess(const PortList& ports, qint64 pid, quint64 startTime) {
    for (const PortProcess& p : ports) {
        if (p.pid() == pid && p.startTime() == startTime)
            return &p;
    }
    return nullptr;
}

} // namespace

ListenerStop::ListenerStop(Terminate terminate_)
    : terminate(std::move(terminate_)) {
    if (!terminate)
        terminate = [](qint64 pid, std::optional<quint64> startTime) {
            return requestTermination(pid, startTime);
        };
}

ListenerStop::Started ListenerStop::start(const PortProcess& record, Wait wait) const {
    Started started;
    started.route = stopRoute(record);
    switch (started.route) {
    case StopRoute::Process:
        started.termination = terminate(record.pid(), record.startTime());
        break;
    case StopRoute::Container:
        if (wait == WaitForEngine)
            started.container = ContainerStopRequest::of(record).run();
        else
            QThreadPool::globalInstance()->start(
                [request = ContainerStopRequest::of(record)] { request.run(); });
        break;
    case StopRoute::None:
        break;
    }
    return started;
}

PortList ListenerStop::holderRecords(const PortProcess& record) {
    PortList records{record};
    const QList<PortHolder>& holders = record.holders();
    // Starts at 1 because the record itself stands for the first holder.
    for (qsizetype i = 1; i < holders.size(); ++i) {
        const PortHolder& h = holders.at(i);
        if (h.pid <= 0 || h.pid == record.pid())
            continue;
        // Loopback and "*" together give false; no addresses at all give true.
        const bool local =
            std::all_of(h.addresses.cbegin(), h.addresses.cend(), isLocalOnlyAddress);
        PortProcess holder(record.port(), h.pid, h.name, local, h.startTime, h.addresses.value(0));
        records.append(h.details ? std::move(holder).withDetails(h.details) : std::move(holder));
    }
    return records;
}

QList<ListenerStop::Started> ListenerStop::startEvery(const PortProcess& record, Wait wait) const {
    QList<Started> started;
    for (const PortProcess& holder : holderRecords(record))
        started.append(start(holder, wait));
    return started;
}

ListenerStop::Started ListenerStop::startAnnounced(const PortList& listed, qint64 pid,
                                                   quint64 startTime) const {
    if (const PortProcess* record = recordOfProcess(listed, pid, startTime)) {
        // The port announced is freed: every process that holds it is stopped.
        const QList<Started> every = startEvery(*record);
        // Never empty, since holderRecords puts the record itself first.
        return every.first();
    }
    Started started;
    started.route = StopRoute::Process;
    started.termination = terminate(pid, startTime);
    return started;
}

} // namespace vettra
