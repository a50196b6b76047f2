#pragma once

#include "scanner/ProcessStartTime.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

// The process name as `ps -o comm=` prints it (/proc/PID/comm, control characters shown as "?"),
// reduced to its last path component as the listing does with ps's names. Nothing when gone.
std::optional<QString> processName(qint64 pid);

// The name rule on a ps-style command text: trailing white space dropped, then the text after
// the last slash that is not at the end; a lone slash stays a slash.
QString commandDisplayName(const QString& command);

} // namespace vettra
