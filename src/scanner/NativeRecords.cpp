#include "scanner/NativeRecords.h"

#include "scanner/ProcessDetails.h"
#include "scanner/SignalPermission.h"

#include <algorithm>

namespace vettra {

namespace {

InodeIndex placesOf(const std::vector<ListeningSocket>& sockets) {
    InodeIndex places(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i)
        places.insert(sockets[i].inode, std::uint32_t(i));
    return places;
}

// The holder of the line lsof prints first for one socket.
struct First {
    SocketHolder who;
    const ListenerHolder* holder = nullptr;
};

} // namespace

SocketDump::SocketDump(std::vector<ListeningSocket> dumped)
    : sockets(std::move(dumped))
    , places(placesOf(sockets)) {}

PortList listenerRecords(const SocketDump& dump, const ListenerHolders& holders) {
    const std::vector<ListeningSocket>& sockets = dump.sockets;
    const std::size_t count = sockets.size();

    // Per inode, at its first place: lowest pid, then lowest descriptor.
    std::vector<First> first(count);
    for (const auto& [pid, holder] : holders) {
        for (const HeldSocket& s : holder.sockets) {
            const std::uint32_t at = dump.places.find(s.inode);
            if (at == InodeIndex::none)
                continue;
            const SocketHolder who{pid, s.fd};
            if (!first[at].holder || who < first[at].who)
                first[at] = {who, &holder};
        }
    }
    // Per dumped socket, its holder (null: none readable), and the sockets by port, each port's
    // in the order of the dump.
    std::vector<const First*> holderAt(count, nullptr);
    std::vector<std::uint64_t> byPort(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t at = dump.places.find(sockets[i].inode);
        if (at != InodeIndex::none && first[at].holder)
            holderAt[i] = &first[at];
        byPort[i] = std::uint64_t(sockets[i].port) << 32 | i;
    }
    std::sort(byPort.begin(), byPort.end());

    auto portAt = [&](std::size_t k) { return quint16(byPort[k] >> 32); };
    auto socketAt = [&](std::size_t k) { return std::size_t(std::uint32_t(byPort[k])); };
    qsizetype ports = 0;
    for (std::size_t k = 0; k < count; ++k)
        ports += k == 0 || portAt(k) != portAt(k - 1) ? 1 : 0;

    PortList records;
    records.reserve(ports);
    for (std::size_t begin = 0, end = 0; begin < count; begin = end) {
        const quint16 port = portAt(begin);
        std::size_t chosen = socketAt(begin);
        const First* h = nullptr;
        for (end = begin; end < count && portAt(end) == port; ++end) {
            const std::size_t i = socketAt(end);
            if (holderAt[i] && (!h || holderAt[i]->who < h->who)) {
                h = holderAt[i];
                chosen = i;
            }
        }
        // The sockets listed for a held port are its held ones; for another user's, all of them.
        bool local = true;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = socketAt(k);
            if ((!h || holderAt[i]) && !sockets[i].local)
                local = false;
        }
        if (!h) {
            auto details = unreadableListener(sockets[chosen].uid);
            const QString user = *details->user; // read before the details move into the record
            records.append(PortProcess(port, 0, user, local).withDetails(std::move(details)));
            continue;
        }
        // Every process holding a socket of its own on the port, lowest pid first, as lsof lists
        // them (a socket shared by fork is its lowest pid's).
        QList<PortHolder> portHolders;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = socketAt(k);
            if (!holderAt[i])
                continue;
            const First& f = *holderAt[i];
            auto at = std::find_if(portHolders.begin(), portHolders.end(),
                                   [&](const PortHolder& held) { return held.pid == f.who.pid; });
            if (at == portHolders.end()) {
                portHolders.append(
                    PortHolder{f.who.pid, f.holder->name, f.holder->startTime, {}, {}});
                at = portHolders.end() - 1;
            }
            if (!at->addresses.contains(sockets[i].host))
                at->addresses.append(sockets[i].host);
        }
        std::sort(portHolders.begin(), portHolders.end(),
                  [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
        records.append(PortProcess(port, h->who.pid, h->holder->name, local, h->holder->startTime,
                                   sockets[chosen].host)
                           .withHolders(std::move(portHolders)));
    }
    return records;
}

} // namespace vettra
