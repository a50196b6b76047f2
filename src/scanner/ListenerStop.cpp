#include "scanner/ListenerStop.h"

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

void stopListener(const PortProcess& record, const std::function<void(qint64 pid)>& terminate) {
    switch (stopRoute(record)) {
    case StopRoute::Process:
        if (terminate)
            terminate(record.pid());
        break;
    case StopRoute::Container: {
        const QString socket = record.details()->container->engineSocket;
        const QString id = *record.details()->container->id;
        // The engine answers once the container has stopped, which takes it seconds.
        QThreadPool::globalInstance()->start(
            [socket, id] { stopContainerThroughEngine(socket, id); });
        break;
    }
    case StopRoute::None:
        break;
    }
}

bool stopContainerNow(const PortProcess& record) {
    if (stopRoute(record) != StopRoute::Container)
        return false;
    return stopContainerThroughEngine(record.details()->container->engineSocket,
                                      *record.details()->container->id);
}

const PortProcess* recordOfPid(const PortList& ports, qint64 pid) {
    for (const PortProcess& p : ports) {
        if (p.pid() == pid)
            return &p;
    }
    return nullptr;
}

} // namespace vettra
