#include "scanner/NativePortSource.h"

#include "scanner/LsofParser.h"
#include "scanner/NativeSockDiag.h"

#include <algorithm>
#include <map>

namespace vettra {

std::uint64_t NativePortSource::walkCount() const {
    std::lock_guard lock(mutex);
    return walks;
}

const SocketHolder*
NativePortSource::firstLiveHolder(std::uint64_t inode,
                                  std::unordered_map<qint64, bool>& liveThisScan) {
    auto found = holders.find(inode);
    if (found == holders.end())
        return nullptr;
    auto& list = found->second;
    while (!list.empty()) {
        const SocketHolder& first = list.front();
        auto live = liveThisScan.find(first.pid);
        if (live == liveThisScan.end()) {
            // A pid whose start time changed is another process now: never trusted.
            auto known = startTimes.find(first.pid);
            auto now = processStartTime(first.pid);
            live =
                liveThisScan.emplace(first.pid, known != startTimes.end() && now == known->second)
                    .first;
        }
        // The same process may have closed or replaced the descriptor since the pass.
        if (live->second && holdsSocket(first, inode))
            return &first;
        list.erase(list.begin());
    }
    return nullptr;
}

void NativePortSource::walk(const std::unordered_set<std::uint64_t>& listening) {
    ++walks;
    holders = findSocketHolders(listening);
    startTimes.clear();
    for (auto it = holders.begin(); it != holders.end();) {
        auto& list = it->second;
        std::erase_if(list, [this](const SocketHolder& h) {
            if (startTimes.count(h.pid))
                return false;
            auto start = processStartTime(h.pid);
            if (!start)
                return true; // gone since the pass
            startTimes.emplace(h.pid, *start);
            return false;
        });
        it = list.empty() ? holders.erase(it) : std::next(it);
    }
    unheld.clear();
    for (auto inode : listening)
        if (!holders.count(inode))
            unheld.insert(inode);
}

PortList NativePortSource::scan() {
    auto sockets = dumpListeningSockets();
    if (!sockets)
        return {};

    std::unordered_set<std::uint64_t> listening;
    for (const auto& s : *sockets)
        listening.insert(s.inode);

    std::lock_guard lock(mutex);
    std::erase_if(holders, [&](const auto& entry) { return !listening.count(entry.first); });
    std::erase_if(unheld, [&](std::uint64_t inode) { return !listening.count(inode); });

    std::unordered_map<qint64, bool> liveThisScan;
    bool needWalk = false;
    for (const auto& s : *sockets) {
        if (!unheld.count(s.inode) && !firstLiveHolder(s.inode, liveThisScan)) {
            needWalk = true;
            break;
        }
    }
    if (needWalk)
        walk(listening);
    // Forget the pids that no longer hold anything.
    std::unordered_set<qint64> holding;
    for (const auto& [inode, list] : holders)
        for (const auto& h : list)
            holding.insert(h.pid);
    std::erase_if(startTimes, [&](const auto& entry) { return !holding.count(entry.first); });

    // Per port, the socket of the line lsof prints first: lowest pid, then lowest descriptor.
    struct Choice {
        SocketHolder holder;
        const ListeningSocket* socket;
    };
    std::map<quint16, Choice> byPort;
    for (const auto& s : *sockets) {
        auto found = holders.find(s.inode);
        if (found == holders.end() || found->second.empty())
            continue;
        const SocketHolder& first = found->second.front();
        auto [at, inserted] = byPort.try_emplace(s.port, Choice{first, &s});
        if (!inserted && first < at->second.holder)
            at->second = Choice{first, &s};
    }

    std::unordered_map<qint64, std::optional<QString>> names;
    PortList records;
    records.reserve(static_cast<qsizetype>(byPort.size()));
    for (const auto& [port, choice] : byPort) {
        auto name = names.find(choice.holder.pid);
        if (name == names.end())
            name = names.emplace(choice.holder.pid, processName(choice.holder.pid)).first;
        if (!name->second)
            continue; // ended during this scan
        records.append(PortProcess(port, choice.holder.pid, *name->second,
                                   isLocalOnlyAddress(choice.socket->host)));
    }
    return records;
}

std::shared_ptr<PortSource> makeNativePortSource() {
    if (!dumpListeningSockets())
        return nullptr;
    return std::make_shared<NativePortSource>();
}

} // namespace vettra
