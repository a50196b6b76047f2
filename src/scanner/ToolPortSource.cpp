#include "scanner/ToolPortSource.h"

#include "scanner/ToolRunner.h"

#include <algorithm>

namespace vettra {

void sortByPort(PortList& ports) {
    std::stable_sort(ports.begin(), ports.end(), [](const PortProcess& a, const PortProcess& b) {
        return a.port() < b.port();
    });
}

PortList ToolPortSource::performScan() {
    const PortList listening = fetchListeningPorts();
    const QHash<qint64, QString> names = fetchProcessNames();
    PortList ports = applyProcessNames(listening, names);
    sortByPort(ports);
    return ports;
}

} // namespace vettra
