#include "scanner/NativePortSource.h"

#include "scanner/NativeSockDiag.h"

#include <sys/resource.h>

namespace vettra {

namespace {

// One or two descriptors a holder: at most three quarters of what is left above a reserve, so
// that the rest of Vettra never runs short. (Vettra raises its soft limit to the hard one at
// start, as nothing in it waits with select().)
std::size_t defaultFilesBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY)
        return std::size_t(1) << 20;
    if (limit.rlim_cur > 256)
        return std::size_t(limit.rlim_cur - 256) / 4 * 3;
    return 0;
}

} // namespace

NativePortSource::NativePortSource(std::optional<std::size_t> filesBudget)
    : tracker(filesBudget ? *filesBudget : defaultFilesBudget()) {}

std::uint64_t NativePortSource::walkCount() const {
    std::lock_guard lock(mutex);
    return tracker.state().walks;
}

ScanResult NativePortSource::listPorts() {
    auto sockets = dumpListeningSockets();
    if (!sockets)
        return ScanFailure{ScanFailure::Reason::NetlinkError,
                           QStringLiteral("the kernel's socket table")};
    const SocketDump dump(std::move(*sockets));
    std::lock_guard lock(mutex);
    tracker.update(dump);
    return listenerRecords(dump, tracker.state().holders);
}

std::shared_ptr<PortSource> makeNativePortSource() {
    if (!dumpListeningSockets())
        return nullptr;
    return std::make_shared<NativePortSource>();
}

} // namespace vettra
