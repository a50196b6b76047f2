// One datagram of the kernel's answer to a sock_diag dump, as the native source reads it, and the
// address text of the sockets it lists.
#include "FuzzCheck.h"

#include "scanner/NativeSockDiag.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The address bytes that host text names, as lsof's text reads back; false when it names none.
bool addressOfText(const QString& host, int family, unsigned char* out) {
    const QByteArray text = host.toLatin1();
    if (text == "*") {
        std::memset(out, 0, 16);
        return true;
    }
    if (text.startsWith('[') && text.endsWith(']'))
        return family == AF_INET6 &&
               inet_pton(AF_INET6, text.mid(1, text.size() - 2).constData(), out) == 1;
    if (family == AF_INET6) {
        // A mapped address is printed in its IPv4 form.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(out, mapped, sizeof mapped);
        return inet_pton(AF_INET, text.constData(), out + 12) == 1;
    }
    return inet_pton(AF_INET, text.constData(), out) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The receive buffer is aligned for netlink headers; the fuzzer's bytes need not be.
    std::vector<nlmsghdr> buffer(size / sizeof(nlmsghdr) + 1);
    if (size > 0)
        std::memcpy(buffer.data(), data, size);
    std::vector<vettra::ListeningSocket> sockets;
    vettra::readDiagReply(reinterpret_cast<const char*>(buffer.data()), size, 1, sockets);
    for (const vettra::ListeningSocket& s : sockets) {
        VETTRA_FUZZ_CHECK(s.port != 0 && s.inode != 0 && !s.host.isEmpty());
        unsigned char address[16];
        VETTRA_FUZZ_CHECK(addressOfText(s.host, AF_INET6, address) ||
                          addressOfText(s.host, AF_INET, address));
    }

    // The text of any address reads back as that address (a wildcard as "*").
    if (size >= 17) {
        const int family = data[0] % 2 == 0 ? AF_INET : AF_INET6;
        unsigned char address[16] = {};
        std::memcpy(address, data + 1, 16);
        const QString host = vettra::lsofHostText(family, address);
        VETTRA_FUZZ_CHECK(!host.isEmpty());
        unsigned char back[16] = {};
        VETTRA_FUZZ_CHECK(addressOfText(host, family, back));
        const std::size_t length = family == AF_INET ? 4 : 16;
        const bool wildcard = host == QLatin1String("*");
        static const unsigned char zero[16] = {};
        VETTRA_FUZZ_CHECK(
            wildcard ? (std::memcmp(address, zero, length) == 0 ||
                        (family == AF_INET6 &&
                         std::memcmp(address, "\0\0\0\0\0\0\0\0\0\0\xff\xff\0\0\0\0", 16) == 0))
                     : std::memcmp(address, back, length) == 0);
    }
    return 0;
}
