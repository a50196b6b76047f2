// Linux: the kernel answers sock_diag, /proc tells the processes, engines listen on sockets.
#include "scanner/PlatformSource.h"

#include "scanner/ContainerEngine.h"
#include "scanner/NativePortSource.h"
#include "scanner/NativeSockDiag.h"
#include "scanner/ProcessDetailsCache.h"
#include "scanner/ProcessInspector.h"
#include "scanner/SignalPermission.h"
#include "scanner/WorkTreeReader.h"

#include <QFile>

#include <poll.h>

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
            // The first socket in the dump decides the owner. As IPv4 is dumped before IPv6, a
            // port open on both gets the owner of an IPv4 socket, and the user is looked up once
            // per port.
            if (!ports.contains(s.port))
                ports.insert(s.port, {userName(s.uid), maySignalAs(s.uid)});
        }
    }
    return ports;
}

QHash<QString, ReflogEnd> readReflogEnds(const QStringList& gitDirs,
                                         std::chrono::milliseconds wait) {
    QHash<QString, ReflogEnd> ends;
    if (gitDirs.isEmpty())
        return ends;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + wait;
    WorkTreeReader reader(-1);
    for (const QString& gitDir : gitDirs)
        reader.request({WorkTreeReader::Kind::Reflog, QFile::encodeName(gitDir), 0, false});
    qsizetype answers = 0;
    // Every answer counts, even one without a reflog, so a folder that has none does not hold the
    // loop until the deadline.
    while (answers < gitDirs.size()) {
        reader.dispatch();
        for (const WorkTreeReader::Answer& answer : reader.collect()) {
            ++answers;
            // A reflog that is too large still gives its text, but with isWhole false; other
            // outcomes leave the folder out of the result.
            if (answer.answered &&
                (answer.head == SmallFile::Read || answer.head == SmallFile::TooLarge))
                ends.insert(QFile::decodeName(answer.request.path),
                            {answer.headText, answer.head == SmallFile::Read});
        }
        if (answers >= gitDirs.size())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked after collecting, so even a wait of 0 gets one round of dispatch and collect.
        if (left.count() <= 0)
            break;
        // Children that could not start yet are started again at the next round.
        std::vector<pollfd> polled;
        // The poll below wakes when a pipe has data, and after 100 ms at the latest: with 250 ms
        // left it sleeps up to 100, with 40 left up to 40. Without pipes it is a plain pause,
        // which keeps the loop from spinning while children wait to start.
        for (int fd : reader.pipesSince(started))
            polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), nfds_t(polled.size()), int(std::min<qint64>(left.count(), 100)));
    }
    return ends; // a reader stuck in a file system is left to it
}

ContainerStop stopContainerThroughEngine(const QString& engineSocket, const QString& containerId,
                                         const ContainerListener& listener) {
    return ContainerEngine::stopContainer(engineSocket, containerId, listener);
}

} // namespace vettra
