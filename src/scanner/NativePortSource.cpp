#include "scanner/NativePortSource.h"

#include "platform/ProcFs.h"

#include "scanner/LsofParser.h"
#include "scanner/NativeSockDiag.h"
#include "scanner/ProcessInspector.h"
#include "scanner/SignalPermission.h"
#include "scanner/ToolPortSource.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <sys/resource.h>

namespace vettra {

namespace {

// The process group of pid (field 5 of /proc/PID/stat), or nothing when it cannot be read.
std::optional<qint64> processGroupOf(qint64 pid) {
    char buffer[1024];
    const auto stat = procfs::readStat(pid, buffer, sizeof buffer);
    return stat ? std::optional<qint64>(stat->group) : std::nullopt;
}

// The children of pid, from each of its threads' children lists.
std::vector<qint64> childrenOf(qint64 pid) {
    std::vector<qint64> children;
    char path[procfs::kPathSize];
    for (const qint64 task : procfs::listNumbered(procfs::entryPath(path, pid, "task"))) {
        char leaf[procfs::kPathSize];
        std::snprintf(leaf, sizeof leaf, "task/%lld/children", static_cast<long long>(task));
        const auto list = procfs::readCapped(pid, leaf, 1 << 20);
        if (!list)
            continue;
        for (const QByteArray& child : list->simplified().split(' ')) {
            bool ok = false;
            const qint64 value = child.toLongLong(&ok);
            if (ok && value > 0)
                children.push_back(value);
        }
    }
    return children;
}

} // namespace

std::uint64_t NativePortSource::walkCount() const {
    std::lock_guard lock(mutex);
    return walks;
}

NativePortSource::NativePortSource(std::optional<std::size_t> budget) {
    if (budget) {
        filesBudget = *budget;
        return;
    }
    // One or two descriptors a holder: at most three quarters of what is left above a reserve,
    // so that the rest of Vettra never runs short. (Vettra raises its soft limit to the hard one
    // at start, as nothing in it waits with select().)
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur == RLIM_INFINITY)
        filesBudget = std::size_t(1) << 20;
    else if (limit.rlim_cur > 256)
        filesBudget = std::size_t(limit.rlim_cur - 256) / 4 * 3;
}

bool NativePortSource::read(qint64 pid, const InodeIndex& listening, Holder& into,
                            const Inodes* sought) {
    // The count before the descriptors: a change while they are read shows as a new count at the
    // next scan, which reads them again.
    auto count = openDescriptorCount(pid);
    auto sockets = socketsOfProcess(pid, listening, count, sought, &into.whole);
    if (!sockets)
        return false;
    into.descriptors = count;
    into.sockets = std::move(*sockets);
    if (into.sockets.empty())
        return true; // its start time and name matter only for a holder
    if (openFiles < filesBudget)
        into.files = ProcessFiles::open(pid, &openFiles); // its fd folder too from the next scan on
    auto probe = into.files.isOpen() ? into.files.probe() : probeProcess(pid);
    auto stat = processStat(pid);
    if (!probe || !stat)
        return false; // gone since
    into.probe = std::move(*probe);
    into.startTime = stat->startTime;
    into.parent = stat->parent;
    into.name = std::move(stat->name);
    return true;
}

void NativePortSource::store(qint64 pid, Holder holder) {
    if (holder.sockets.empty()) {
        holders.erase(pid);
        seen.insert(pid);
    } else {
        holders.insert_or_assign(pid, std::move(holder));
        seen.erase(pid);
    }
}

void NativePortSource::verifyHolders(const InodeIndex& listening) {
    // Every holder's comm comes before any one's fd folder: holders without files are counted
    // against the budget, folders are kept only beside them, and dropped while some lack files.
    std::size_t withoutFiles = 0;
    for (const auto& [pid, holder] : holders)
        withoutFiles += holder.files.isOpen() ? 0 : 1;
    for (auto it = holders.begin(); it != holders.end();) {
        const qint64 pid = it->first;
        Holder& known = it->second;
        // Through its open files, the process is the one they were opened on for as long as
        // they answer. Otherwise the same /proc entry is the same process, and another entry is
        // another process when its start time differs too: never trusted, and not counted as
        // seen either, so that a search for new holders reads it.
        const bool throughFiles = known.files.isOpen();
        auto probe =
            throughFiles ? known.files.probe(&known.probe) : probeProcess(pid, &known.probe);
        if (!probe) {
            it = holders.erase(it);
            continue;
        }
        if (!throughFiles && !sameEntry(*probe, known.probe)) {
            auto stat = processStat(pid);
            if (!stat || stat->startTime != known.startTime) {
                it = holders.erase(it);
                continue;
            }
            known.parent = stat->parent;
        }
        if (!throughFiles && openFiles < filesBudget) {
            // Files to spare now: looked at through them from here on.
            known.files = ProcessFiles::adopt(pid, *probe, &openFiles);
            withoutFiles -= known.files.isOpen() ? 1 : 0;
        }
        if (known.files.keepsFolder() && openFiles + withoutFiles > filesBudget)
            known.files.dropFolder();
        else if (known.files.isOpen() && !known.files.keepsFolder() &&
                 openFiles + 1 + withoutFiles <= filesBudget)
            known.files.keepFolder(pid);
        known.name = probe->name;
        known.probe = std::move(*probe);
        // Its descriptors may have changed when one of its sockets left the dump, or when it has
        // another number of descriptors open. Where the kernel does not count them, each socket
        // is checked by its link.
        bool changed = std::any_of(known.sockets.begin(), known.sockets.end(),
                                   [&](const HeldSocket& s) { return !listening.count(s.inode); });
        if (!changed) {
            auto count =
                known.files.isOpen() ? known.files.descriptorCount(pid) : openDescriptorCount(pid);
            if (count && known.descriptors)
                changed = *count != *known.descriptors;
            else
                changed = !std::all_of(known.sockets.begin(), known.sockets.end(),
                                       [&](const HeldSocket& s) {
                                           return holdsSocket({pid, s.fd}, s.inode);
                                       });
        }
        if (!changed) {
            ++it;
            continue;
        }
        Holder fresh;
        if (!read(pid, listening, fresh)) {
            it = holders.erase(it);
            continue;
        }
        if (fresh.sockets.empty()) {
            seen.insert(pid);
            it = holders.erase(it);
            continue;
        }
        if (fresh.startTime != known.startTime) {
            it = holders.erase(it); // reused while it was read: a new process, searched as such
            continue;
        }
        known = std::move(fresh);
        ++it;
    }
}

std::vector<qint64> NativePortSource::candidates() {
    // The counter before the listing: a process that starts while /proc is listed has a pid
    // handed out after it, which the next look takes in.
    const std::optional<PidCounter> now = readPidCounter();
    const std::optional<PidCounter> before = std::exchange(counter, now);
    std::vector<qint64> pids;
    if (now && before && now->max == before->max) {
        // The pids handed out since the last look, newest first, and what it left unread. A pid
        // handed out since is a new process (or a new thread) even where an old one had it.
        constexpr qint64 mostNew = 256;
        const qint64 count = (now->last - before->last + now->max) % now->max;
        if (count <= mostNew) {
            for (qint64 i = 0, pid = now->last; i < count; ++i) {
                seen.erase(pid);
                if (isProcessLeader(pid))
                    pids.push_back(pid);
                else
                    seen.insert(pid); // a thread, or gone: never a holder of its own
                pid = pid > 1 ? pid - 1 : now->max - 1;
            }
            std::vector<qint64> older = std::move(unread);
            std::sort(older.begin(), older.end(), std::greater<>());
            pids.insert(pids.end(), older.begin(), older.end());
            return pids;
        }
    }
    pids = listProcesses();
    const std::unordered_set<qint64> present(pids.begin(), pids.end());
    std::erase_if(seen, [&](qint64 pid) { return !present.count(pid); });
    std::sort(pids.begin(), pids.end(), std::greater<>());
    return pids;
}

void NativePortSource::findUnknown(const Inodes& unknown, const InodeIndex& listening) {
    // New sockets nearly always belong to new processes, and the newest are the likeliest.
    const std::vector<qint64> pids = candidates();
    unread.clear();
    // A process newer than every holder, read before any other was found holding a sought
    // socket, need not be read past the sockets sought: any other listening socket it holds is
    // held by a process with a lower pid too, whose line lsof prints first. (After pids wrap, a
    // new process may have a lower pid; and once a newer one has been found holding a socket,
    // this one may hold it too, under a lower pid: those are read whole.)
    qint64 newestHolder = 0;
    for (const auto& [pid, holder] : holders)
        newestHolder = std::max(newestHolder, pid);
    Inodes left = unknown;
    std::vector<qint64> finders;
    std::unordered_set<qint64> readNow;
    for (qint64 pid : pids) {
        if (seen.count(pid))
            continue;
        if (left.empty()) {
            unread.push_back(pid);
            continue;
        }
        if (auto known = holders.find(pid); known != holders.end() && known->second.whole)
            continue;
        readNow.insert(pid);
        Holder fresh;
        const bool partly = pid > newestHolder && left.size() == unknown.size();
        if (!read(pid, listening, fresh, partly ? &left : nullptr)) {
            seen.insert(pid); // unreadable (another user's): lsof does not see it either
            continue;
        }
        bool found = false;
        for (const HeldSocket& s : fresh.sockets)
            found = left.erase(s.inode) > 0 || found;
        if (found)
            finders.push_back(pid);
        store(pid, std::move(fresh));
    }

    // lsof lists a shared socket under its lowest pid. A socket shared by fork is also held by
    // the process that made it, an ancestor of the one found here, so the ancestors are read
    // while they hold one of the sockets just found.
    Inodes found;
    for (auto inode : unknown)
        if (!left.count(inode))
            found.insert(inode);
    for (qint64 pid : finders) {
        auto at = holders.find(pid);
        qint64 parent = at == holders.end() ? 0 : at->second.parent;
        while (parent > 0 && readNow.insert(parent).second) {
            Holder fresh;
            if (!read(parent, listening, fresh))
                break;
            const bool shares =
                std::any_of(fresh.sockets.begin(), fresh.sockets.end(),
                            [&](const HeldSocket& s) { return found.count(s.inode) > 0; });
            const qint64 next = fresh.parent;
            store(parent, std::move(fresh));
            if (!shares)
                break;
            parent = next;
        }
    }

    // Workers that share a socket after the process that made it has ended belong to whoever
    // took them in, which holds none of it: the top holder found then is not a group leader, and
    // its siblings of the same group with lower pids, not read above, may hold the socket too.
    // Those are read up to the sockets found, so that the port is named by its lowest pid, as
    // lsof names it.
    for (qint64 pid : finders) {
        qint64 top = pid;
        // Parents kept from earlier scans may be stale (a reused pid): a bounded climb.
        int steps = 0;
        for (auto at = holders.find(top); at != holders.end() && steps < 64; ++steps) {
            const auto parent = holders.find(at->second.parent);
            if (parent == holders.end() ||
                std::none_of(parent->second.sockets.begin(), parent->second.sockets.end(),
                             [&](const HeldSocket& s) { return found.count(s.inode) > 0; }))
                break;
            top = parent->first;
            at = parent;
        }
        const auto topHolder = holders.find(top);
        // (A group whose leader is outside this pid namespace reads 0 for all its members.)
        const std::optional<qint64> group = processGroupOf(top);
        if (topHolder == holders.end() || !group || *group == top)
            continue;
        for (qint64 sibling : childrenOf(topHolder->second.parent)) {
            if (sibling >= top || readNow.count(sibling) || processGroupOf(sibling) != group)
                continue;
            readNow.insert(sibling);
            std::erase(unread, sibling);
            Holder fresh;
            if (read(sibling, listening, fresh, &found))
                store(sibling, std::move(fresh));
            else
                seen.insert(sibling);
        }
    }

    // What is still unknown (a long-lived process that opened a new listener, another user's
    // socket): one pass over the rest of /proc. What was read just now is current already, so a
    // first scan, which reads every process above, does not read them all twice.
    if (!left.empty())
        walk(listening, readNow);
}

void NativePortSource::walk(const InodeIndex& listening,
                            const std::unordered_set<qint64>& readNow) {
    ++walks;
    unread.clear();
    std::erase_if(holders, [&](const auto& entry) { return !readNow.count(entry.first); });
    std::erase_if(seen, [&](qint64 pid) { return !readNow.count(pid); });
    for (qint64 pid : listProcesses()) {
        if (readNow.count(pid))
            continue;
        Holder fresh;
        if (read(pid, listening, fresh))
            store(pid, std::move(fresh));
        else
            seen.insert(pid);
    }
    unheld.clear();
    listening.forEach([&](std::uint64_t inode, std::uint32_t) { unheld.insert(inode); });
    for (const auto& [pid, holder] : holders)
        for (const HeldSocket& s : holder.sockets)
            unheld.erase(s.inode);
}

ScanResult NativePortSource::listPorts() {
    auto sockets = dumpListeningSockets();
    if (!sockets)
        return ScanFailure{ScanFailure::Reason::NetlinkError,
                           QStringLiteral("the kernel's socket table")};
    const std::vector<ListeningSocket>& dumped = *sockets;

    // Each inode with its first place in the dump.
    InodeIndex listening(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i)
        listening.insert(dumped[i].inode, std::uint32_t(i));

    std::lock_guard lock(mutex);
    std::erase_if(unheld, [&](std::uint64_t inode) { return !listening.count(inode); });
    verifyHolders(listening);

    // Per dumped socket, the holder of the line lsof prints first: lowest pid, then lowest
    // descriptor (kept at the socket's first place, where its inode's later places look).
    struct First {
        SocketHolder who;
        const Holder* holder = nullptr;
    };
    std::vector<First> first(dumped.size());
    auto collect = [&] {
        std::fill(first.begin(), first.end(), First{});
        for (const auto& [pid, holder] : holders) {
            for (const HeldSocket& s : holder.sockets) {
                const std::uint32_t at = listening.find(s.inode);
                if (at == InodeIndex::none)
                    continue;
                const SocketHolder who{pid, s.fd};
                if (!first[at].holder || who < first[at].who)
                    first[at] = {who, &holder};
            }
        }
    };
    // The holder of each dumped socket, by its place in the dump (null: none readable).
    auto holderOf = [&](size_t i) -> const First* {
        const First& f = first[listening.find(dumped[i].inode)];
        return f.holder ? &f : nullptr;
    };
    collect();
    Inodes unknown;
    for (size_t i = 0; i < dumped.size(); ++i)
        if (!holderOf(i) && !unheld.count(dumped[i].inode))
            unknown.insert(dumped[i].inode);
    if (!unknown.empty()) {
        findUnknown(unknown, listening);
        collect();
    }

    // Per port, the dumped socket whose line lsof prints first; a port no readable process holds
    // is another user's, listed with its owner only (the first of its sockets in the dump). A
    // port is local only while every socket listed for it is bound to loopback (127.0.0.1 beside
    // [::] is reachable from the network), whichever was bound first.
    constexpr std::uint8_t held = 1, other = 2, exposed = 4;
    // Kept across scans (a fresh 320 KB a scan showed in a small scan's profile); each scan
    // clears the ports it touched.
    std::vector<std::uint8_t>& state = portState;
    std::vector<std::int32_t>& chosen = portChoice; // the dumped socket of each port's record
    state.resize(65536, 0);
    chosen.resize(65536, -1);
    std::vector<quint16> ports; // each port listed, once
    std::vector<const First*> holderAt(dumped.size(), nullptr);
    for (size_t i = 0; i < dumped.size(); ++i) {
        const First* h = holderOf(i);
        holderAt[i] = h;
        if (!h)
            continue;
        const quint16 port = dumped[i].port;
        if (!(state[port] & held) || h->who < holderAt[size_t(chosen[port])]->who) {
            if (!state[port])
                ports.push_back(port);
            state[port] |= held;
            chosen[port] = std::int32_t(i);
        }
    }
    for (size_t i = 0; i < dumped.size(); ++i) {
        const quint16 port = dumped[i].port;
        if (!holderAt[i] && !(state[port] & (held | other))) {
            ports.push_back(port);
            state[port] |= other;
            chosen[port] = std::int32_t(i);
        }
        const bool listed = holderAt[i] || (state[port] & other);
        if (listed && !dumped[i].local)
            state[port] |= exposed;
    }
    if (ports.size() < 4096) {
        std::sort(ports.begin(), ports.end());
    } else { // reading the table in order is then cheaper than sorting
        ports.clear();
        for (size_t port = 0; port < state.size(); ++port)
            if (state[port])
                ports.push_back(quint16(port));
    }

    // The sockets of each port that a readable process holds, by port, for its holders.
    std::vector<std::pair<quint16, std::uint32_t>> heldSockets;
    for (size_t i = 0; i < dumped.size(); ++i)
        if (holderAt[i])
            heldSockets.emplace_back(dumped[i].port, std::uint32_t(i));
    std::sort(heldSockets.begin(), heldSockets.end());
    auto nextHeld = heldSockets.cbegin();

    PortList records;
    records.reserve(static_cast<qsizetype>(ports.size()));
    for (const quint16 port : ports) {
        // Every process holding a socket of its own on the port, lowest pid first, as lsof lists
        // them (a socket shared by fork is its lowest pid's).
        QList<PortHolder> portHolders;
        while (nextHeld != heldSockets.cend() && nextHeld->first < port)
            ++nextHeld;
        for (; nextHeld != heldSockets.cend() && nextHeld->first == port; ++nextHeld) {
            const First& f = *holderAt[nextHeld->second];
            auto at = std::find_if(portHolders.begin(), portHolders.end(),
                                   [&](const PortHolder& h) { return h.pid == f.who.pid; });
            if (at == portHolders.end()) {
                portHolders.append(
                    PortHolder{f.who.pid, f.holder->name, f.holder->startTime, {}, {}});
                at = portHolders.end() - 1;
            }
            if (!at->addresses.contains(dumped[nextHeld->second].host))
                at->addresses.append(dumped[nextHeld->second].host);
        }
        std::sort(portHolders.begin(), portHolders.end(),
                  [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
        const size_t i = size_t(chosen[port]);
        const bool local = !(state[port] & exposed);
        state[port] = 0;
        if (!holderAt[i]) {
            auto details = unreadableListener(dumped[i].uid);
            const QString user = *details->user; // read before the details move into the record
            records.append(PortProcess(port, 0, user, local).withDetails(std::move(details)));
            continue;
        }
        const First& h = *holderAt[i];
        records.append(
            PortProcess(port, h.who.pid, h.holder->name, local, h.holder->startTime, dumped[i].host)
                .withHolders(std::move(portHolders)));
    }
    return records;
}

std::shared_ptr<PortSource> makeNativePortSource() {
    if (!dumpListeningSockets())
        return nullptr;
    return std::make_shared<NativePortSource>();
}

} // namespace vettra
