#pragma once

#include "scanner/NativeProcesses.h"
#include "scanner/PortScanner.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vettra {

// Listening TCP ports straight from the kernel: a sock_diag dump of the LISTEN sockets, and a
// map of the processes that hold them, kept across scans. A scan costs two small looks at each
// known holder (its name, its number of open descriptors), through its /proc files held open
// where the descriptor limit allows (its comm, and its fd folder where descriptors are to spare
// beside every holder's comm); a holder's descriptors are read again only when that number or
// its sockets in the dump change. The holders of sockets the map does not account for are
// looked for among the pids handed out since the last such look (or, without the kernel's pid
// counter, the processes it has not seen), newest first, and a pass over all of /proc is made
// only for what that leaves unfound. Its records are those lsof and ps would give: for a port,
// the process and socket of the line lsof prints first (lowest pid, then lowest descriptor), the
// scope of that socket's address, and the name ps shows.
class NativePortSource : public PortSource {
public:
    // filesBudget: how many descriptors the holders' open files may take (by default a share of
    // the descriptor limit); holders left without are looked at by path.
    explicit NativePortSource(std::optional<std::size_t> filesBudget = std::nullopt);
    ScanResult listPorts() override;
    PortList scan() override { return listPorts().ports(); }

    // How many passes over all of /proc this source has made so far.
    std::uint64_t walkCount() const;

private:
    struct Holder {
        ProcessProbe probe;
        quint64 startTime = 0;
        qint64 parent = 0;
        QString name;
        std::optional<qint64> descriptors; // open descriptors when the sockets were read
        std::vector<HeldSocket> sockets;   // listening sockets, by descriptor
        ProcessFiles files;                // while open, the process is looked at through them
        bool whole = true; // false: its descriptors were read only up to the sockets sought
    };
    using Inodes = std::unordered_set<std::uint64_t>;

    // Called with the mutex held; listening holds the inodes of this scan's dump. Reads one
    // process afresh; false when it is gone or unreadable.
    // With sought, its descriptors are read only until it is seen to hold all of those.
    bool read(qint64 pid, const InodeIndex& listening, Holder& into,
              const Inodes* sought = nullptr);
    void store(qint64 pid, Holder holder);
    void verifyHolders(const InodeIndex& listening);
    // The processes to look among for new holders, newest first.
    std::vector<qint64> candidates();
    void findUnknown(const Inodes& unknown, const InodeIndex& listening);
    // Reads every process but those in readNow, which were read during this scan.
    void walk(const InodeIndex& listening, const std::unordered_set<qint64>& readNow = {});

    // Scans may overlap on the pool, so the kept map is guarded.
    mutable std::mutex mutex;
    // Descriptors the holders' files hold, and how many they may: a share of this process's
    // descriptor limit, so that the rest of Vettra never runs short.
    std::size_t openFiles = 0;
    std::size_t filesBudget = 0;
    std::unordered_map<qint64, Holder> holders; // processes holding listening sockets, by pid
    // Pids that held no listening socket (or could not be read) when last read: not new.
    std::unordered_set<qint64> seen;
    // Listening inodes that no readable process held at the last pass (another user's, another
    // namespace's): lsof leaves them out, and they do not call for a new pass.
    Inodes unheld;
    std::uint64_t walks = 0;
    // Where the pid counter stood when new processes were last looked for, and the processes
    // that look left unread: the next look needs only those and the pids handed out since.
    std::optional<PidCounter> counter;
    std::vector<qint64> unread;
    // By port, for picking each port's record: what the scan found for it, and which socket.
    std::vector<std::uint8_t> portState;
    std::vector<std::int32_t> portChoice;
};

// The native source, or null when the kernel does not answer sock_diag (then the tools serve).
std::shared_ptr<PortSource> makeNativePortSource();

} // namespace vettra
