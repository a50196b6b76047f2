#pragma once

#include <optional>

#include <sys/resource.h>

namespace vettra {

// Raises this process's soft limit on open descriptors to its hard limit, as a program that never
// waits with select() may: Vettra and the libraries it runs on (Qt's event dispatchers, xcb,
// D-Bus) wait with poll(), so descriptors numbered past FD_SETSIZE do them no harm. The native
// source keeps its holders' /proc files open within a share of the limit, which is 1 024 in most
// sessions. Call it first thing in main(). The soft limit in force afterwards; nothing when the
// kernel does not tell.
std::optional<rlim_t> raiseOpenFileLimit();

} // namespace vettra
