#pragma once

#include "platform/ProcessStartTime.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vettra {

// A process descriptor that refers to a socket.
struct SocketHolder {
    qint64 pid = 0;
    int fd = 0;
    friend bool operator<(const SocketHolder& a, const SocketHolder& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd;
    }
};

// One pass over the /proc/PID/fd folders this user may read: who holds each of the wanted
// socket inodes, in pid order and then descriptor order (the order lsof prints its lines in).
// Inodes that no readable process holds are absent.
std::unordered_map<std::uint64_t, std::vector<SocketHolder>>
findSocketHolders(const std::unordered_set<std::uint64_t>& wanted);

// Whether descriptor fd of pid still refers to the socket with this inode.
bool holdsSocket(const SocketHolder& holder, std::uint64_t inode);

// A descriptor of one process and the socket inode it refers to.
struct HeldSocket {
    int fd = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const HeldSocket&, const HeldSocket&) = default;
};

// What one small read of /proc/PID/stat tells about a process.
struct ProcessStat {
    quint64 startTime = 0; // with the pid, names the process even after the pid is reused
    qint64 parent = 0;
    QString name; // as processName() gives it
};
std::optional<ProcessStat> processStat(qint64 pid);

// A cheap look at a process: its name (as processName() gives it) and the identity of its
// /proc/PID/comm entry, which the kernel makes anew for a new process with the same pid. An equal
// identity means the same process; another one may still be the same process (the kernel drops
// cached entries under memory pressure), which its start time settles.
struct ProcessProbe {
    std::uint64_t entry = 0;      // inode number of the entry
    std::int64_t entryTimeNs = 0; // when the kernel made the entry
    QByteArray comm;              // the entry's bytes, which name gives as the listing shows them
    QString name;
    friend bool sameEntry(const ProcessProbe& a, const ProcessProbe& b) {
        return a.entry == b.entry && a.entryTimeNs == b.entryTimeNs;
    }
};
// With known (the last probe of the pid), an unchanged name is taken from it, not worked out.
std::optional<ProcessProbe> probeProcess(qint64 pid, const ProcessProbe* known = nullptr);

// Entries of one process's /proc folder kept open across scans: its comm, and where descriptors
// are to spare its fd folder too. Read through them, the kernel answers for the process they
// were opened on, and never for a later one that has its pid, and without looking a path up.
// (Without the folder, the descriptors are counted through its path: a count taken after the
// process ended, from a later one with its pid, only has it read again, which finds it changed.)
// Each descriptor open counts itself in the tally it was opened with.
class ProcessFiles {
public:
    ProcessFiles() = default;
    // The comm; nothing when the process is gone.
    static ProcessFiles open(qint64 pid, std::size_t* tally);
    // The comm of pid, only while it is still the process that probe (taken through its path,
    // with its entry) saw.
    static ProcessFiles adopt(qint64 pid, const ProcessProbe& probe, std::size_t* tally);
    ~ProcessFiles() { close(); }
    ProcessFiles(ProcessFiles&& other) noexcept { *this = std::move(other); }
    ProcessFiles& operator=(ProcessFiles&& other) noexcept;
    ProcessFiles(const ProcessFiles&) = delete;
    ProcessFiles& operator=(const ProcessFiles&) = delete;

    bool isOpen() const { return commFd >= 0; }
    bool keepsFolder() const { return fdFolder >= 0; }
    // Its name now (as probeProcess() gives it, the entry fields left 0); nothing once the
    // process is gone.
    std::optional<ProcessProbe> probe(const ProcessProbe* known = nullptr) const;
    // Opens the fd folder of pid beside the comm (one descriptor more), while it is the same
    // process's; false when not.
    bool keepFolder(qint64 pid);
    // Closes the fd folder, leaving the comm: one descriptor less.
    void dropFolder();
    // As openDescriptorCount() does, through the folder where it is kept.
    std::optional<qint64> descriptorCount(qint64 pid) const;

private:
    void close();
    int commFd = -1;
    int fdFolder = -1;
    std::size_t* tally = nullptr;
};

// How many descriptors the process has open, from the size the kernel gives its fd folder
// (Linux 6.2 and later); nothing when unreadable or when the kernel does not tell.
std::optional<qint64> openDescriptorCount(qint64 pid);

// The descriptors of one process that refer to any of the wanted socket inodes, by descriptor
// number. Nothing when its fd folder cannot be read (gone, another user's). openCount, when
// known (openDescriptorCount()), lets it look the descriptors up by number.
std::optional<std::vector<HeldSocket>>
socketsOfProcess(qint64 pid, const std::unordered_set<std::uint64_t>& wanted,
                 std::optional<qint64> openCount = std::nullopt);

// Socket inodes, each with a place (its index in a dump): an open-addressing table, since a scan
// looks up every socket its holders have and a node-based set showed in its profile. Inode 0 is
// never a socket's and cannot be added.
class InodeIndex {
public:
    static constexpr std::uint32_t none = 0xffffffffU;
    explicit InodeIndex(std::size_t expected = 0);
    // False when the inode is there already (its first place stays) or is 0.
    bool insert(std::uint64_t inode, std::uint32_t place);
    std::uint32_t find(std::uint64_t inode) const {
        if (inode == 0)
            return none;
        for (std::size_t at = slot(inode);; at = (at + 1) & mask) {
            if (keys[at] == inode)
                return places[at];
            if (keys[at] == 0)
                return none;
        }
    }
    std::size_t count(std::uint64_t inode) const { return find(inode) == none ? 0 : 1; }
    std::size_t size() const { return used; }
    template <typename F> void forEach(F&& f) const {
        for (std::size_t at = 0; at < keys.size(); ++at)
            if (keys[at] != 0)
                f(keys[at], places[at]);
    }

private:
    std::size_t slot(std::uint64_t inode) const {
        return std::size_t((inode * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    }
    void grow();
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> places;
    std::size_t mask = 0;
    std::size_t used = 0;
};

// With sought, the look-up ends as soon as every one of those inodes has been found, the
// descriptors after it unread; whole then tells whether all were read.
std::optional<std::vector<HeldSocket>>
socketsOfProcess(qint64 pid, const InodeIndex& wanted,
                 std::optional<qint64> openCount = std::nullopt,
                 const std::unordered_set<std::uint64_t>* sought = nullptr, bool* whole = nullptr);

// The pids under /proc now, in the order the folder lists them.
std::vector<qint64> listProcesses();

// Where the kernel hands out pids in this pid namespace: the last pid it gave and the first it
// will not give. Nothing where /proc shows another namespace than this process's own, or where
// the kernel does not tell (a pid that came later cannot then be told from the others).
struct PidCounter {
    qint64 last = 0;
    qint64 max = 0;
};
std::optional<PidCounter> readPidCounter();

// Whether pid is a process (the leader of its thread group) and not another of its threads,
// whose folders /proc also serves although it does not list them. False when gone.
bool isProcessLeader(qint64 pid);

// The process name as `ps -o comm=` prints it (/proc/PID/comm, control characters shown as "?"),
// taken whole as the listing does with ps's names. Nothing when gone.
std::optional<QString> processName(qint64 pid);

// The name rule on a ps-style command text: trailing white space dropped, the rest whole (a comm
// is a name, not a path), shown by printableName.
QString commandDisplayName(const QString& command);

} // namespace vettra
