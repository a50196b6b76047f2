#include "scanner/NativeHolderTracker.h"

#include "platform/ProcFs.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <iterator>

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

QString brokenInvariant(const HolderState& state, const SocketDump& dump) {
    std::size_t files = 0;
    for (const auto& [pid, holder] : state.holders) {
        if (holder.sockets.empty())
            return QStringLiteral("holder %1 holds no socket").arg(pid);
        for (std::size_t i = 0; i < holder.sockets.size(); ++i) {
            const HeldSocket& s = holder.sockets[i];
            if (!dump.places.count(s.inode))
                return QStringLiteral("holder %1 holds socket %2, which the dump does not list")
                    .arg(pid)
                    .arg(s.inode);
            if (i > 0 && holder.sockets[i - 1].fd >= s.fd)
                return QStringLiteral("holder %1's sockets are not by ascending descriptor")
                    .arg(pid);
        }
        if (state.seen.count(pid))
            return QStringLiteral("pid %1 is both a holder and seen").arg(pid);
        files += (holder.files.isOpen() ? 1 : 0) + (holder.files.keepsFolder() ? 1 : 0);
    }
    for (const std::uint64_t inode : state.unheld)
        if (!dump.places.count(inode))
            return QStringLiteral("unheld socket %1 is not in the dump").arg(inode);
    if (files != state.openFiles)
        return QStringLiteral("the holders' files hold %1 descriptors, counted as %2")
            .arg(files)
            .arg(state.openFiles);
    if (state.openFiles > state.filesBudget)
        return QStringLiteral("the holders' files hold %1 descriptors, more than the %2 they may")
            .arg(state.openFiles)
            .arg(state.filesBudget);
    return {};
}

HolderTracker::HolderTracker(std::size_t budget) {
    filesBudget = budget;
}

void HolderTracker::update(const SocketDump& dump) {
    const InodeIndex& listening = dump.places;
    std::erase_if(unheld, [&](std::uint64_t inode) { return !listening.count(inode); });
    verifyHolders(listening);

    // The dumped sockets that no holder holds, and that the last pass over /proc did not find
    // unheld either.
    std::vector<bool> held(dump.sockets.size(), false);
    for (const auto& [pid, holder] : holders)
        for (const HeldSocket& s : holder.sockets)
            if (const std::uint32_t at = listening.find(s.inode); at != InodeIndex::none)
                held[at] = true;
    Inodes unknown;
    for (const ListeningSocket& s : dump.sockets)
        if (const std::uint32_t at = listening.find(s.inode);
            at != InodeIndex::none && !held[at] && !unheld.count(s.inode))
            unknown.insert(s.inode);
    if (!unknown.empty())
        findUnknown(unknown, listening);
    Q_ASSERT_X(brokenInvariant(*this, dump).isEmpty(), "HolderTracker::update",
               qPrintable(brokenInvariant(*this, dump)));
}

bool HolderTracker::read(qint64 pid, const InodeIndex& listening, ListenerHolder& into,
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

void HolderTracker::store(qint64 pid, ListenerHolder holder) {
    if (holder.sockets.empty()) {
        holders.erase(pid);
        seen.insert(pid);
    } else {
        holders.insert_or_assign(pid, std::move(holder));
        seen.erase(pid);
    }
}

void HolderTracker::markSeen(qint64 pid) {
    if (!holders.count(pid))
        seen.insert(pid);
}

void HolderTracker::verifyHolders(const InodeIndex& listening) {
    // Every holder's comm comes before any one's fd folder: holders without files are counted
    // against the budget, folders are kept only beside them, and dropped while some lack files.
    std::size_t withoutFiles = 0;
    for (const auto& [pid, holder] : holders)
        withoutFiles += holder.files.isOpen() ? 0 : 1;
    for (auto it = holders.begin(); it != holders.end();) {
        const qint64 pid = it->first;
        ListenerHolder& known = it->second;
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
        ListenerHolder fresh;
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

std::vector<qint64> HolderTracker::candidates() {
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
                    markSeen(pid); // a thread, or gone: never a holder of its own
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

void HolderTracker::findUnknown(const Inodes& unknown, const InodeIndex& listening) {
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
        ListenerHolder fresh;
        const bool partly = pid > newestHolder && left.size() == unknown.size();
        if (!read(pid, listening, fresh, partly ? &left : nullptr)) {
            markSeen(pid); // unreadable (another user's): lsof does not see it either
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
            ListenerHolder fresh;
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
            ListenerHolder fresh;
            if (read(sibling, listening, fresh, &found))
                store(sibling, std::move(fresh));
            else
                markSeen(sibling);
        }
    }

    // What is still unknown (a long-lived process that opened a new listener, another user's
    // socket): one pass over the rest of /proc. What was read just now is current already, so a
    // first scan, which reads every process above, does not read them all twice.
    if (!left.empty())
        walk(listening, readNow);
}

void HolderTracker::walk(const InodeIndex& listening, const std::unordered_set<qint64>& readNow) {
    ++walks;
    unread.clear();
    std::erase_if(holders, [&](const auto& entry) { return !readNow.count(entry.first); });
    std::erase_if(seen, [&](qint64 pid) { return !readNow.count(pid); });
    for (qint64 pid : listProcesses()) {
        if (readNow.count(pid))
            continue;
        ListenerHolder fresh;
        if (read(pid, listening, fresh))
            store(pid, std::move(fresh));
        else
            markSeen(pid);
    }
    unheld.clear();
    listening.forEach([&](std::uint64_t inode, std::uint32_t) { unheld.insert(inode); });
    for (const auto& [pid, holder] : holders)
        for (const HeldSocket& s : holder.sockets)
            unheld.erase(s.inode);
}

} // namespace vettra
