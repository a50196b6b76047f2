// Linux: the kernel answers sock_diag, /proc tells the processes, engines listen on sockets.
#include "scanner/PlatformSource.h"

#include "scanner/ContainerEngine.h"
#include "scanner/NativePortSource.h"
#include "scanner/NativeSockDiag.h"
#include "scanner/ProcessDetailsCache.h"
#include "scanner/ProcessInspector.h"
#include "scanner/SignalPermission.h"

namespace vettra {

std::shared_ptr<PortSource> makeKernelPortSource() {
    return makeNativePortSource();
}

std::shared_ptr<PortSource> withPlatformDetails(std::shared_ptr<PortSource> source,
                                                DetailsReach reach,
                                                std::chrono::milliseconds settle) {
    return std::make_shared<DetailedPortSource>(std::move(source), reach, settle);
}

QHash<qint64, PortOwner> listeningPortOwners() {
    QHash<qint64, PortOwner> ports;
    if (const auto sockets = dumpListeningSockets()) {
        for (const ListeningSocket& s : *sockets) {
            if (!ports.contains(s.port))
                ports.insert(s.port, {userName(s.uid), maySignalAs(s.uid)});
        }
    }
    return ports;
}

ContainerStop stopContainerThroughEngine(const QString& engineSocket, const QString& containerId,
                                         const ContainerListener& listener) {
    return ContainerEngine::stopContainer(engineSocket, containerId, listener);
}

} // namespace vettra
