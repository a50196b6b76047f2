// A system without a native port source: no kernel listing, no process details, no container
// engines. The listing tools serve alone.
#include "scanner/PlatformSource.h"

namespace vettra {

std::shared_ptr<PortSource> makeKernelPortSource() {
    return nullptr;
}

std::shared_ptr<PortSource> withPlatformDetails(std::shared_ptr<PortSource> source, DetailsReach,
                                                std::chrono::milliseconds) {
    return source;
}

QHash<qint64, PortOwner> listeningPortOwners() {
    return {};
}

QHash<QString, ReflogEnd> readReflogEnds(const QStringList&, std::chrono::milliseconds) {
    return {};
}

ContainerStop stopContainerThroughEngine(const QString&, const QString&, const ContainerListener&) {
    return ContainerStop::Failed;
}

} // namespace vettra
