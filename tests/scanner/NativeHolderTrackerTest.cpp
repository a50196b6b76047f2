// The holders the native source keeps across scans: the check of what they must hold, on states
// broken one way each, and on what real scans of a real listener leave.
#include "scanner/NativeHolderTracker.h"
#include "ListenerChild.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

// Puts brokenInvariant() to the test first, then uses it to judge HolderTracker. A hand-made state
// that passes is spoiled in one place per case, and the wording of the finding shows which rule
// caught it. After that, trackers are updated from real dumps while listeners come and go, and
// each state they leave goes through the same check. A state is judged against the very dump it
// was updated from, since a later dump may list other sockets.
const QString star = QStringLiteral("*");

SocketDump twoSockets() {
    return SocketDump({{10, 8080, star, 0, false}, {11, 8081, star, 0, false}});
}

// A state that keeps every invariant against twoSockets(): one holder of both sockets, with
// its comm held open, a pid seen, an inode unheld.
void fill(HolderState& state) {
    // The holder has to be a running process because its files are really opened, so this process
    // stands in; the budget of 4 leaves room for them.
    state.filesBudget = 4;
    ListenerHolder& holder = state.holders[::getpid()];
    holder.sockets = {{3, 10}, {5, 11}};
    holder.files = ProcessFiles::open(::getpid(), &state.openFiles);
    state.seen.insert(7);
    // Inode 11 is one that twoSockets() lists, as an unheld inode must be.
    state.unheld.insert(11);
}

// A listening socket of this process on a free loopback port; -1 on failure.
int listenOnLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind() lets the kernel pick a free one and two calls in a row do not
    // collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 4) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

struct Break {
    const char* what;
    std::function<void(HolderState&)> apply;
    const char* said; // words of the finding
};

TEST(HolderInvariants, EachBrokenStateIsFoundAndAKeptOneIsNot) {
    const SocketDump dump = twoSockets();
    {
        HolderState kept;
        fill(kept);
        // Without an open file the last two breaks would prove nothing: there would be no count to
        // take one from, and zero files do not exceed a budget of zero.
        ASSERT_TRUE(kept.holders.begin()->second.files.isOpen());
        EXPECT_EQ(brokenInvariant(kept, dump), QString());
    }
    const qint64 self = ::getpid();
    const std::vector<Break> breaks = {
        {"a holder of nothing", [](HolderState& s) { s.holders[42].sockets.clear(); },
         "holds no socket"},
        {"a socket the dump does not list",
         [&](HolderState& s) {
             // Descriptor 9 comes after 3 and 5, so the order still holds and only inode 12, which
             // the dump lacks, is wrong.
             s.holders[self].sockets.push_back({9, 12});
         },
         "does not list"},
        {"descriptors out of order",
         [&](HolderState& s) {
             s.holders[self].sockets = {{5, 11}, {3, 10}};
         },
         "ascending descriptor"},
        {"a descriptor twice",
         [&](HolderState& s) {
             // Both inodes are in the dump; only the repeated 3 is wrong, so the order must be
             // strictly ascending.
             s.holders[self].sockets = {{3, 10}, {3, 11}};
         },
         "ascending descriptor"},
        {"a holder also seen", [&](HolderState& s) { s.seen.insert(self); }, "both a holder"},
        {"an unheld inode gone from the dump", [](HolderState& s) { s.unheld.insert(13); },
         "not in the dump"},
        {"a file not counted", [](HolderState& s) { --s.openFiles; }, "counted as"},
        {"files over the budget", [](HolderState& s) { s.filesBudget = 0; }, "more than"},
    };
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.what);
        // A fresh state for each case keeps one break from hiding behind another.
        HolderState state;
        fill(state);
        b.apply(state);
        const QString found = brokenInvariant(state, dump);
        EXPECT_TRUE(found.contains(QLatin1String(b.said))) << found.toStdString();
    }
}

TEST(HolderTracker, KeepsItsInvariantsAsAListenerComesAndGoes) {
    // However many descriptors its files may take: none, the comm alone, the fd folder too.
    for (const std::size_t budget : {std::size_t(0), std::size_t(1), std::size_t(64)}) {
        SCOPED_TRACE(budget);
        auto child = std::make_unique<ListenerChild>();
        ASSERT_TRUE(child->start({QStringLiteral("v4"), QStringLiteral("both")}));
        const qint64 pid = child->pid();
        HolderTracker tracker(budget);
        // The first scan meets the child as a newcomer; the next two start from a state that
        // already has it as a holder.
        for (int scan = 0; scan < 3; ++scan) {
            SCOPED_TRACE(scan);
            const auto sockets = dumpListeningSockets();
            ASSERT_TRUE(sockets);
            const SocketDump dump(*sockets);
            tracker.update(dump);
            EXPECT_EQ(brokenInvariant(tracker.state(), dump), QString());
            const auto held = tracker.state().holders.find(pid);
            ASSERT_NE(held, tracker.state().holders.end());
            EXPECT_EQ(held->second.sockets.size(), 3U); // v4, and both's two
            EXPECT_EQ(held->second.files.isOpen(), budget > 0);
        }
        // The tracker outlives the child, so the next update has to drop a holder it still keeps.
        child.reset();
        const auto sockets = dumpListeningSockets();
        ASSERT_TRUE(sockets);
        const SocketDump dump(*sockets);
        tracker.update(dump);
        EXPECT_EQ(brokenInvariant(tracker.state(), dump), QString());
        EXPECT_EQ(tracker.state().holders.count(pid), 0U);
        EXPECT_EQ(tracker.state().openFiles, 0U);
    }
}

TEST(HolderTracker, FollowsAHolderThatClosesItsListenersOneByOne) {
    const qint64 self = ::getpid();
    for (const std::size_t budget : {std::size_t(0), std::size_t(64)}) {
        SCOPED_TRACE(budget);
        HolderTracker tracker(budget);
        // How many listening sockets this process holds, as the tracker has it after a scan.
        auto scan = [&]() -> std::size_t {
            const auto sockets = dumpListeningSockets();
            if (!sockets)
                return 99;
            const SocketDump dump(*sockets);
            tracker.update(dump);
            EXPECT_EQ(brokenInvariant(tracker.state(), dump), QString());
            const auto held = tracker.state().holders.find(self);
            return held == tracker.state().holders.end() ? 0 : held->second.sockets.size();
        };
        const int first = listenOnLoopback();
        const int second = listenOnLoopback();
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        EXPECT_EQ(scan(), 2U);
        // Nothing changed since the last scan: the kept holder must neither lose a socket nor gain
        // one twice.
        EXPECT_EQ(scan(), 2U);
        ::close(second);
        EXPECT_EQ(scan(), 1U);
        ::close(first);
        EXPECT_EQ(scan(), 0U);
        // The process still runs without a listener, so it moves from the holders to the seen
        // pids; it may not be in both, nor stay a holder of nothing.
        EXPECT_EQ(tracker.state().seen.count(self), 1U);
        EXPECT_EQ(tracker.state().openFiles, 0U);
    }
}

} // namespace
