#pragma once

#include "scanner/NativeProcesses.h"
#include "scanner/PortScanner.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vettra {

// Listening TCP ports straight from the kernel: a sock_diag dump of the LISTEN sockets, and an
// inode-to-process map built by a pass over /proc/PID/fd. The map is kept across scans; a new
// pass is made only when a listening socket turns up that the map does not account for. Its
// records are those lsof and ps would give: for a port, the process and socket of the line lsof
// prints first (lowest pid, then lowest descriptor), the scope of that socket's address, and the
// name ps shows.
class NativePortSource : public PortSource {
public:
    PortList scan() override;

    // How many passes over /proc this source has made so far.
    std::uint64_t walkCount() const;

private:
    // Called with the mutex held: the first holder of inode still verified, or null.
    const SocketHolder* firstLiveHolder(std::uint64_t inode,
                                        std::unordered_map<qint64, bool>& liveThisScan);
    void walk(const std::unordered_set<std::uint64_t>& listening);

    // Scans may overlap on the pool, so the kept map is guarded.
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::vector<SocketHolder>> holders; // by inode, lsof order
    std::unordered_map<qint64, quint64> startTimes;                       // of every pid in holders
    // Listening inodes that no readable process held at the last pass (another user's, another
    // namespace's): lsof leaves them out, and they do not call for a new pass.
    std::unordered_set<std::uint64_t> unheld;
    std::uint64_t walks = 0;
};

// The native source, or null when the kernel does not answer sock_diag (then the tools serve).
std::shared_ptr<PortSource> makeNativePortSource();

} // namespace vettra
