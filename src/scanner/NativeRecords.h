#pragma once

#include "scanner/NativeProcesses.h"
#include "scanner/NativeSockDiag.h"
#include "scanner/PortProcess.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vettra {

// One dump of the kernel's listening sockets, with each inode's first place in it.
struct SocketDump {
    explicit SocketDump(std::vector<ListeningSocket> dumped);
    const std::vector<ListeningSocket> sockets; // in the order the kernel listed them
    const InodeIndex places;                    // each inode's first index in sockets
};

// A process that holds listening sockets. The records are made from its name, start time and
// sockets; the rest is what HolderTracker keeps to tell cheaply, at the next scan, whether it is
// still the same process and whether its sockets may have changed.
struct ListenerHolder {
    QString name;                    // as ps shows it
    quint64 startTime = 0;           // with the pid, names the process
    std::vector<HeldSocket> sockets; // its listening sockets, by descriptor

    qint64 parent = 0;
    ProcessProbe probe;
    std::optional<qint64> descriptors; // open descriptors when the sockets were read
    ProcessFiles files;                // while open, the process is looked at through them
    bool whole = true; // false: its descriptors were read only up to the sockets sought
};
using ListenerHolders = std::unordered_map<qint64, ListenerHolder>; // by pid

// The records lsof and ps would give for the dump, holders being every readable process that
// holds a listening socket: one a port, in port order. A port's record is the process and socket
// of the line lsof prints first (lowest pid, then lowest descriptor), with that socket's address;
// a port no holder holds is another user's, listed with its owner only (the first of its
// sockets in the dump). A port is local only while every socket listed for it is bound to
// loopback (127.0.0.1 beside [::] is reachable from the network), whichever was bound first.
// Sockets of holders that the dump does not list count for nothing.
PortList listenerRecords(const SocketDump& dump, const ListenerHolders& holders);

} // namespace vettra
