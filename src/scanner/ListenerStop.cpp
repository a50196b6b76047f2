#include "scanner/ListenerStop.h"

#include "platform/ProcessStartTime.h"
#include "scanner/PlatformSource.h"
#include "scanner/ProcessDetails.h"

#include <QThreadPool>

namespace vettra {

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

// The container stop of a record, taken by value: it runs later, off the calling thread.
struct ContainerStopRequest {
    QString socket;
    QString id;
    ContainerListener listener;
    std::optional<quint64> startTime;

    ContainerStop run() const {
        // The proxy (or the container's process) the user saw, and no later one with its pid.
        if (!startTime || processStartTime(listener.pid) != startTime)
            return ContainerStop::Replaced;
        return stopContainerThroughEngine(socket, id, listener);
    }
};

ContainerStopRequest containerStopOf(const PortProcess& record) {
    return {record.details()->container->engineSocket,
            *record.details()->container->id,
            {record.port(), record.host(), record.pid()},
            record.startTime()};
}

} // namespace

void stopListener(const PortProcess& record, const std::function<void(qint64 pid)>& terminate) {
    switch (stopRoute(record)) {
    case StopRoute::Process:
        if (terminate)
            terminate(record.pid());
        break;
    case StopRoute::Container: {
        // The engine answers once the container has stopped, which takes it seconds.
        QThreadPool::globalInstance()->start(
            [request = containerStopOf(record)] { request.run(); });
        break;
    }
    case StopRoute::None:
        break;
    }
}

ContainerStop stopContainerNow(const PortProcess& record) {
    if (stopRoute(record) != StopRoute::Container)
        return ContainerStop::NotConfirmed;
    return containerStopOf(record).run();
}

const PortProcess* recordOfPid(const PortList& ports, qint64 pid) {
    for (const PortProcess& p : ports) {
        if (p.pid() == pid)
            return &p;
    }
    return nullptr;
}

const PortProcess* recordOfProcess(const PortList& ports, qint64 pid, quint64 startTime) {
    for (const PortProcess& p : ports) {
        if (p.pid() == pid && p.startTime() == startTime)
            return &p;
    }
    return nullptr;
}

} // namespace vettra
