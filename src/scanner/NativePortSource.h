#pragma once

#include "scanner/NativeHolderTracker.h"
#include "scanner/PortScanner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vettra {

// Listening TCP ports straight from the kernel: a sock_diag dump of the LISTEN sockets, the
// processes that hold them (a HolderTracker, kept across scans), and the records lsof and ps
// would give for those (listenerRecords()).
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
    // Scans may overlap on the pool, so the tracker is guarded.
    mutable std::mutex mutex;
    HolderTracker tracker;
};

// The native source, or null when the kernel does not answer sock_diag (then the tools serve).
std::shared_ptr<PortSource> makeNativePortSource();

} // namespace vettra
