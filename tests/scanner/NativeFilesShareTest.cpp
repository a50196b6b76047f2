// The native source with every share of descriptors for its holders' /proc files: none, a comm
// for some holders, a comm for all and a fd folder for some, both for all. However the holders
// are looked at, each warm scan lists what a cold look at every process lists, as holders are
// renamed, end, leave a socket to another process or share one with it.
#include "ListenerChild.h"
#include "scanner/NativePortSource.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

using Record = std::tuple<qint64, QString, bool>; // pid, name, local only
using Records = std::map<qint64, Record>;         // by port

Records recordsFor(const PortList& list, const std::set<qint64>& ports) {
    Records out;
    for (const PortProcess& p : list)
        if (ports.count(p.port()))
            out[p.port()] = {p.pid(), p.processName(), p.isLocalOnly()};
    return out;
}

// What a source that has seen nothing before lists: every process read afresh.
Records coldLook(const std::set<qint64>& ports) {
    return recordsFor(NativePortSource(0).scan(), ports);
}

// A descriptor of this process for the listening socket of pid on port; -1 when not taken.
int copyOfSocket(pid_t pid, int port) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    int copy = -1;
    for (int fd = 0; fd < 64 && copy < 0; ++fd) {
        const int taken = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (taken < 0)
            continue;
        sockaddr_in b{};
        socklen_t length = sizeof b;
        if (::getsockname(taken, reinterpret_cast<sockaddr*>(&b), &length) == 0 &&
            b.sin_family == AF_INET && ntohs(b.sin_port) == port)
            copy = taken;
        else
            ::close(taken);
    }
    ::close(pidfd);
    return copy;
}

} // namespace

TEST(NativeFilesShare, EveryShareListsWhatAColdLookLists) {
    if (!makeNativePortSource())
        GTEST_SKIP() << "the kernel does not answer sock_diag";
    char saved[16] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
    // Descriptors for the holders' files: four holders take 0 to 8 of them.
    for (const std::size_t share : {0, 1, 3, 4, 6, 8, 1 << 20}) {
        SCOPED_TRACE(testing::Message() << "share " << share);
        ListenerChild children[3];
        std::set<qint64> ports;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(children[i].start({"--name", QStringLiteral("holder%1").arg(i), "v4"}));
            ports.insert(children[i].ports().at(0));
        }
        ASSERT_EQ(::prctl(PR_SET_NAME, "own-before"), 0);
        const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(own, 4), 0);
        ASSERT_EQ(::getsockname(own, reinterpret_cast<sockaddr*>(&a), &length), 0);
        ports.insert(ntohs(a.sin_port));

        NativePortSource source(share);
        // Scans enough for the files to settle into their share.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(recordsFor(source.scan(), ports), coldLook(ports)) << "settling, " << i;
        ASSERT_EQ(coldLook(ports).size(), 4u);

        ASSERT_EQ(::prctl(PR_SET_NAME, "own-after"), 0);
        const Records renamed = recordsFor(source.scan(), ports);
        EXPECT_EQ(renamed, coldLook(ports));
        EXPECT_EQ(std::get<1>(renamed.at(ntohs(a.sin_port))), QStringLiteral("own-after"));

        // A copy of the first child's socket, then the child ends: this process holds it now.
        const int copy = copyOfSocket(children[0].pid(), children[0].ports().at(0));
        ASSERT_GE(copy, 0) << "could not take the child's socket";
        ::kill(children[0].pid(), SIGKILL);
        ASSERT_TRUE(children[0].waitForExit(10000));
        // The second child ends with its socket.
        ::kill(children[1].pid(), SIGKILL);
        ASSERT_TRUE(children[1].waitForExit(10000));
        const Records after = recordsFor(source.scan(), ports);
        EXPECT_EQ(after, coldLook(ports));
        ASSERT_EQ(after.count(children[0].ports().at(0)), 1u);
        EXPECT_EQ(std::get<0>(after.at(children[0].ports().at(0))), ::getpid());
        EXPECT_EQ(after.count(children[1].ports().at(0)), 0u);
        EXPECT_EQ(recordsFor(source.scan(), ports), coldLook(ports)) << "once more";

        // A copy of the last child's socket while it lives: the lower pid, this process's, is
        // listed for it, as lsof prints that line first.
        const int shared = copyOfSocket(children[2].pid(), children[2].ports().at(0));
        ASSERT_GE(shared, 0) << "could not take the child's socket";
        const Records both = recordsFor(source.scan(), ports);
        EXPECT_EQ(both, coldLook(ports));
        ASSERT_LT(::getpid(), children[2].pid());
        EXPECT_EQ(std::get<0>(both.at(children[2].ports().at(0))), ::getpid());
        ::close(shared);
        EXPECT_EQ(recordsFor(source.scan(), ports), coldLook(ports)) << "given back";
        ::close(copy);
        ::close(own);
    }
    ::prctl(PR_SET_NAME, saved);
}
