#pragma once

#include "scanner/NativeProcesses.h"
#include "scanner/NativeRecords.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vettra {

// What HolderTracker keeps across scans. Once it has been brought up to a dump, it holds:
//  1. every holder holds at least one socket, each of them listed in that dump, by ascending
//     descriptor with no descriptor twice;
//  2. no pid is both a holder and seen;
//  3. every unheld inode is listed in that dump;
//  4. openFiles counts the descriptors the holders' files hold, and is at most filesBudget.
// brokenInvariant() tells which of them a state breaks; debug builds check it after every scan.
struct HolderState {
    using Inodes = std::unordered_set<std::uint64_t>;

    // Descriptors the holders' files hold (each counts itself here), and how many they may.
    std::size_t openFiles = 0;
    std::size_t filesBudget = 0;
    ListenerHolders holders; // processes holding listening sockets, by pid
    // Pids that held no listening socket (or could not be read) when last read: not new.
    std::unordered_set<qint64> seen;
    // Listening inodes that no readable process held at the last pass over /proc (another
    // user's, another namespace's): lsof leaves them out, and they do not call for a new pass.
    Inodes unheld;
    std::uint64_t walks = 0; // passes over all of /proc so far
    // Where the pid counter stood when new processes were last looked for, and the processes
    // that look left unread: the next look needs only those and the pids handed out since.
    std::optional<PidCounter> counter;
    std::vector<qint64> unread;
};

// The first of HolderState's invariants that state breaks against dump, in words; empty when it
// holds them all.
QString brokenInvariant(const HolderState& state, const SocketDump& dump);

// The processes that hold listening sockets, kept across scans. A scan costs two small looks at
// each known holder (its name, its number of open descriptors), through its /proc files held open
// where the descriptor limit allows (its comm, and its fd folder where descriptors are to spare
// beside every holder's comm); a holder's descriptors are read again only when that number or
// its sockets in the dump change. The holders of sockets the map does not account for are
// looked for among the pids handed out since the last such look (or, without the kernel's pid
// counter, the processes it has not seen), newest first, and a pass over all of /proc is made
// only for what that leaves unfound. Not thread-safe; not movable (the holders' files count
// themselves in it).
class HolderTracker : private HolderState {
public:
    // filesBudget: how many descriptors the holders' open files may take; holders left without
    // are looked at by path.
    explicit HolderTracker(std::size_t filesBudget);
    HolderTracker(const HolderTracker&) = delete;
    HolderTracker& operator=(const HolderTracker&) = delete;

    // Brings the holders up to dump: drops those that ended, reads again those whose sockets may
    // have changed, and looks for the holders of the dump's sockets that none accounts for.
    void update(const SocketDump& dump);
    // What the last update left: its holders, and what it keeps to look at them again.
    const HolderState& state() const { return *this; }

private:
    // Reads one process afresh against the dump; false when it is gone or unreadable. With
    // sought, its descriptors are read only until it is seen to hold all of those.
    bool read(qint64 pid, const InodeIndex& listening, ListenerHolder& into,
              const Inodes* sought = nullptr);
    // Keeps what a read found: a holder, or a pid seen to hold nothing.
    void store(qint64 pid, ListenerHolder holder);
    // A pid found to be no new holder (unreadable, a thread, gone): seen, unless it is a known
    // holder, which the next scan checks anyway.
    void markSeen(qint64 pid);
    void verifyHolders(const InodeIndex& listening);
    // The processes to look among for new holders, newest first.
    std::vector<qint64> candidates();
    void findUnknown(const Inodes& unknown, const InodeIndex& listening);
    // Reads every process but those in readNow, which were read during this scan.
    void walk(const InodeIndex& listening, const std::unordered_set<qint64>& readNow = {});
};

} // namespace vettra
