#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vettra {

// One TCP socket in the LISTEN state, as the kernel's sock_diag interface reports it.
struct ListeningSocket {
    std::uint64_t inode = 0;
    quint16 port = 0;
    QString host;       // the address as lsof -n prints it: "*", "127.0.0.1", "[::1]", ...
    quint32 uid = 0;    // the socket's owner
    bool local = false; // bound to loopback alone, as isLocalOnlyAddress() tells from host
};

// Whether the address is a loopback one (127.0.0.0/8, ::1, or 127.x mapped into IPv6): what
// isLocalOnlyAddress() says of the text lsofHostText() makes of it, without the text.
bool isLoopbackAddress(int family, const unsigned char* address);

// The address text lsof prints before the port: "*" for a wildcard, an IPv4-mapped IPv6 address
// as its IPv4 form, any other IPv6 address in brackets without a scope id (the kernel's table
// does not carry one). family is AF_INET (4 bytes at address) or AF_INET6 (16 bytes).
QString lsofHostText(int family, const unsigned char* address);

// How one datagram of the kernel's answer to a dump request ends.
enum class DiagReply {
    More,   // read whole; the answer goes on in the next datagram
    Done,   // the end of the answer
    Failed, // an error message, a message that is not a socket, or a truncated one
};

// Reads one datagram (size bytes at data, aligned as a netlink header) of the answer to dump
// request seq, appending its listening sockets to out; messages of other requests are passed
// over.
DiagReply readDiagReply(const char* data, std::size_t size, std::uint32_t seq,
                        std::vector<ListeningSocket>& out);

// Every listening TCP socket of this network namespace, IPv4 and IPv6, filtered to LISTEN in the
// kernel. Nothing when the kernel does not answer (no sock_diag, refused, malformed reply).
std::optional<std::vector<ListeningSocket>> dumpListeningSockets();

} // namespace vettra
