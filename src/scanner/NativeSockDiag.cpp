/*
 * Asks the kernel for its listening TCP sockets over a netlink socket and turns the binary answer
 * into ListeningSocket values. dumpListeningSockets() runs one dump per address family on the same
 * socket. dumpFamily() sends the request and hands datagrams to readDiagReply() until one ends the
 * answer or fails; there each message goes through readDiagMessage(), which adds at most one
 * socket to the shared list. A failure in either dump discards the list, so a caller gets both
 * families or nothing.
 */
#include "scanner/NativeSockDiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vettra {

QString lsofHostText(int family, const unsigned char* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET6) {
        in6_addr a6;
        std::memcpy(&a6, address, sizeof a6);
        if (IN6_IS_ADDR_UNSPECIFIED(&a6))
            return QStringLiteral("*");
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) {
            if (!inet_ntop(AF_INET6, &a6, text, sizeof text))
                return QString();
            return QLatin1Char('[') + QLatin1String(text) + QLatin1Char(']');
        }
        // lsof prints a mapped address (::ffff:a.b.c.d) as the plain IPv4 address.
        address += 12;
    } else if (family != AF_INET) {
        return QString();
    }
    in_addr a4;
    std::memcpy(&a4, address, sizeof a4);
    if (a4.s_addr == htonl(INADDR_ANY))
        return QStringLiteral("*");
    if (!inet_ntop(AF_INET, &a4, text, sizeof text))
        return QString();
    return QLatin1String(text);
}

bool isLoopbackAddress(int family, const unsigned char* address) {
    if (family == AF_INET6) {
        in6_addr a6;
        std::memcpy(&a6, address, sizeof a6);
        if (IN6_IS_ADDR_LOOPBACK(&a6))
            return true;
        if (!IN6_IS_ADDR_V4MAPPED(&a6))
            return false;
        address += 12;
    } else if (family != AF_INET) {
        return false;
    }
    return address[0] == 127;
}

namespace {

// One message of a dump's answer: the end of the answer, a failure, or nothing when the answer
// goes on.
std::optional<DiagReply> readDiagMessage(const nlmsghdr* h, std::uint32_t seq,
                                         std::vector<ListeningSocket>& out) {
    if (h->nlmsg_seq != seq)
        return std::nullopt; // not an answer to this request
    if (h->nlmsg_type == NLMSG_DONE)
        return DiagReply::Done;
    if (h->nlmsg_type == NLMSG_ERROR)
        return DiagReply::Failed;
    // The length must cover the netlink header and a whole inet_diag_msg before the payload is
    // read as one.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return DiagReply::Failed;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Holders are matched to sockets by inode, and 0 identifies none, so such an entry is passed
    // over without failing the dump.
    if (diag->idiag_state != TCP_LISTEN || diag->idiag_inode == 0)
        return std::nullopt;
    if (diag->idiag_family != AF_INET && diag->idiag_family != AF_INET6)
        return std::nullopt;
    ListeningSocket s;
    s.inode = diag->idiag_inode;
    s.port = ntohs(diag->id.idiag_sport);
    s.uid = diag->idiag_uid;
    const auto* address = reinterpret_cast<const unsigned char*>(diag->id.idiag_src);
    s.host = lsofHostText(diag->idiag_family, address);
    s.local = isLoopbackAddress(diag->idiag_family, address);
    // An empty host means the address could not be put into text; only that socket is dropped.
    if (s.port != 0 && !s.host.isEmpty())
        out.push_back(std::move(s));
    return std::nullopt;
}

} // namespace

DiagReply readDiagReply(const char* data, std::size_t size, std::uint32_t seq,
                        std::vector<ListeningSocket>& out) {
    // NLMSG_OK and NLMSG_NEXT, in unsigned arithmetic.
    std::size_t left = size;
    while (left >= sizeof(nlmsghdr)) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(data + (size - left));
        // A length below the header's could stop the loop from advancing (0 would step by 0), and
        // one beyond left would read past the datagram. Breaking leaves left above 0, which ends
        // in Failed.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left)
            break;
        if (const auto end = readDiagMessage(h, seq, out))
            return *end;
        const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
        // Messages are padded to 4 bytes: a length of 70 steps by 72. With only 70 bytes left, the
        // unsigned subtraction below would wrap around.
        if (step > left)
            return DiagReply::Failed;
        left -= step;
    }
    return left == 0 ? DiagReply::More : DiagReply::Failed; // left over: a truncated message
}

namespace {

// Owns one descriptor and closes it on every return path; copying is deleted so that it is not
// closed twice.
class Fd {
public:
    explicit Fd(int value)
        : fd(value) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// One dump request for one address family; appends what the kernel lists. False on any failure,
// so that a half-read answer is never taken for the whole list.
bool dumpFamily(int sock, std::uint8_t family, std::uint32_t seq,
                std::vector<ListeningSocket>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A bit mask of states: TCP_LISTEN is 10, so only bit 10 (1024) is set.
    message.request.idiag_states = 1U << TCP_LISTEN;

    // The port id stays 0, which addresses the message to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message))
        return false;

    // readDiagReply() reads headers in place, so the buffer needs their alignment.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t got;
        do {
            got = ::recv(sock, buffer, sizeof buffer, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        switch (readDiagReply(buffer, static_cast<std::size_t>(got), seq, out)) {
        case DiagReply::More:
            break;
        case DiagReply::Done:
            return true;
        case DiagReply::Failed:
            return false;
        }
    }
}

} // namespace

std::optional<std::vector<ListeningSocket>> dumpListeningSockets() {
    Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock.get() < 0)
        return std::nullopt;
    std::vector<ListeningSocket> out;
    // Separate sequence numbers keep a message of one dump from counting in the other. IPv4
    // sockets come first in the list, which matters to callers that take a port's first socket.
    if (!dumpFamily(sock.get(), AF_INET, 1, out) || !dumpFamily(sock.get(), AF_INET6, 2, out))
        return std::nullopt;
    return out;
}

} // namespace vettra
