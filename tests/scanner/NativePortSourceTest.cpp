// The native source against the tool source and against what the fixture knows, with real
// listeners on loopback held by real processes.
#include "scanner/NativePortSource.h"
#include "Namespaces.h"
#include "TestEnvironment.h"
#include "scanner/LsofParser.h"
#include "scanner/NativeProcesses.h"
#include "scanner/NativeSockDiag.h"
#include "scanner/ToolPortSource.h"
#include "scanner/ToolRunner.h"

#include <QFileInfo>
#include <QProcess>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace vettra;

namespace {

// ---------------------------------------------------------------------------------------------
// Fixture processes: forked from the test, they only make raw system calls, report the ports they
// bound and then wait for their control pipe to close (or for SIGKILL). They die with the test.
// The test runs as the first process of a pid namespace of its own (private-pids.sh), where only
// it hands out pids: a process it starts later, a forked child among them, has the higher pid,
// and lsof lists a shared socket under the lower one.

constexpr int controlFd = 200;
constexpr int reportFd = 201;
constexpr int portFromControl = -2; // the port is written to the control pipe by the test

struct SocketPlan {
    int family = AF_INET;
    const char* address = "127.0.0.1";
    int samePortAs = -1; // index of an earlier socket of the same process, or portFromControl
    int v6only = -1;     // -1 keeps the system's default
    bool freebind = false;
    unsigned scopeId = 0;
    int moveTo = -1; // moved to this descriptor once listening
};

struct ProcessPlan {
    const char* name = "fixture";
    std::vector<SocketPlan> sockets;
    const char* childName = nullptr; // a forked child that shares every socket
    uid_t uid = 0;                   // 0 keeps root
};

struct Prepared {
    sockaddr_storage address{};
    socklen_t length = 0;
};

[[noreturn]] void fail(int code) {
    ::_exit(code);
}

void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(3);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

bool readAll(int fd, void* data, size_t size, int timeoutMs = 20000) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void waitForControlToClose() {
    char c;
    for (;;) {
        ssize_t n = ::read(controlFd, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            ::_exit(0);
    }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void runPlan(const ProcessPlan& plan, const std::vector<Prepared>& prepared,
                          pid_t testPid, int control, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != testPid)
        fail(1);
    if (::dup2(control, controlFd) < 0 || ::dup2(report, reportFd) < 0)
        fail(1);
    // Nothing else of the test stays open here, so that sockets get small predictable numbers and
    // the control pipe's only writer is the test.
    ::close_range(3, controlFd - 1, 0);
    ::close_range(reportFd + 1, ~0U, 0);
    ::prctl(PR_SET_NAME, plan.name);
    if (plan.uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(plan.uid) != 0 || ::setuid(plan.uid) != 0))
        fail(4);
    // A change of user leaves the process undumpable, which a process that user started is not.
    if (plan.uid != 0)
        ::prctl(PR_SET_DUMPABLE, 1);
    std::array<std::uint16_t, 16> ports{};
    for (size_t i = 0; i < plan.sockets.size() && i < ports.size(); ++i) {
        const SocketPlan& s = plan.sockets[i];
        int fd = ::socket(s.family, SOCK_STREAM, 0);
        if (fd < 0)
            fail(5);
        int one = 1;
        if (s.v6only >= 0 &&
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &s.v6only, sizeof s.v6only) != 0)
            fail(5);
        if (s.freebind && ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) != 0)
            fail(5);
        sockaddr_storage address = prepared[i].address;
        std::uint16_t port = 0;
        if (s.samePortAs >= 0)
            port = ports[static_cast<size_t>(s.samePortAs)];
        else if (s.samePortAs == portFromControl && !readAll(controlFd, &port, sizeof port))
            fail(6);
        if (s.family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), prepared[i].length) != 0 ||
            ::listen(fd, 16) != 0)
            fail(7);
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail(7);
        ports[i] =
            ntohs(s.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        if (s.moveTo >= 0) {
            if (::dup2(fd, s.moveTo) < 0)
                fail(8);
            ::close(fd);
        }
        writeAll(reportFd, &ports[i], sizeof ports[i]);
    }
    if (plan.childName) {
        pid_t child = ::fork();
        if (child < 0)
            fail(9);
        if (child == 0) {
            ::close(reportFd);
            ::prctl(PR_SET_NAME, plan.childName);
            waitForControlToClose();
        }
        writeAll(reportFd, &child, sizeof child);
    }
    // SIGUSR1 hands the sockets over to whoever else holds them (a child, a process that took a
    // copy): the process closes its own copies and lives on.
    struct sigaction handOver {};
    handOver.sa_handler = [](int) { ::close_range(3, controlFd - 1, 0); };
    ::sigaction(SIGUSR1, &handOver, nullptr);
    ::close(reportFd);
    waitForControlToClose();
}

void reap(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    // The test is a subreaper, so an orphaned fixture child comes back to it; one that does not
    // (another reaper) is no longer ours to wait for.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

class FixtureProcess {
public:
    FixtureProcess() = default;
    FixtureProcess(const FixtureProcess&) = delete;
    FixtureProcess& operator=(const FixtureProcess&) = delete;
    ~FixtureProcess() {
        stop();
        reap(childPid);
        if (control >= 0)
            ::close(control);
    }

    // Starts the plan; with atPid, only a process that got exactly that pid runs it (the pid is
    // set up through ns_last_pid of the test's own pid namespace; retried, should a thread of the
    // test fork meanwhile).
    bool start(const ProcessPlan& plan, pid_t atPid = 0) {
        std::vector<Prepared> prepared;
        for (const auto& s : plan.sockets) {
            Prepared p;
            if (s.family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&p.address);
                a->sin_family = AF_INET;
                if (inet_pton(AF_INET, s.address, &a->sin_addr) != 1)
                    return false;
                p.length = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&p.address);
                a->sin6_family = AF_INET6;
                a->sin6_scope_id = s.scopeId;
                if (inet_pton(AF_INET6, s.address, &a->sin6_addr) != 1)
                    return false;
                p.length = sizeof *a;
            }
            prepared.push_back(p);
        }
        int controlPipe[2];
        int reportPipe[2];
        if (::pipe2(controlPipe, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
            ::close(controlPipe[0]);
            ::close(controlPipe[1]);
            return false;
        }
        const pid_t self = ::getpid();
        for (int attempt = 0; attempt < (atPid ? 2000 : 1) && pid <= 0; ++attempt) {
            if (atPid && !vettra::test::setLastPid(atPid - 1))
                break;
            pid_t forked = ::fork();
            if (forked == 0) {
                if (atPid && ::getpid() != atPid)
                    ::_exit(0);
                runPlan(plan, prepared, self, controlPipe[0], reportPipe[1]);
            }
            if (forked < 0)
                break;
            if (atPid && forked != atPid)
                reap(forked);
            else
                pid = forked;
        }
        ::close(controlPipe[0]);
        ::close(reportPipe[1]);
        control = controlPipe[1];
        bool ok = pid > 0;
        for (size_t i = 0; ok && i < plan.sockets.size(); ++i) {
            if (plan.sockets[i].samePortAs == portFromControl)
                break; // reported once the test has sent the port
            std::uint16_t port = 0;
            ok = readAll(reportPipe[0], &port, sizeof port) && port != 0;
            ports.push_back(port);
        }
        report = reportPipe[0];
        if (ok && ports.size() == plan.sockets.size())
            ok = finishReport(plan);
        return ok;
    }

    // For a plan whose next socket takes its port from the test (0: any free port).
    bool sendPort(std::uint16_t port, const ProcessPlan& plan) {
        if (::write(control, &port, sizeof port) != sizeof port)
            return false;
        std::uint16_t bound = 0;
        if (!readAll(report, &bound, sizeof bound) || bound == 0 || (port != 0 && bound != port))
            return false;
        ports.push_back(bound);
        return ports.size() < plan.sockets.size() || finishReport(plan);
    }

    void stop() {
        reap(pid);
        pid = -1;
    }
    void stopChild() {
        reap(childPid);
        childPid = -1;
    }

    pid_t pid = -1;
    pid_t childPid = -1;
    std::vector<std::uint16_t> ports;

private:
    bool finishReport(const ProcessPlan& plan) {
        bool ok = true;
        if (plan.childName)
            ok = readAll(report, &childPid, sizeof childPid) && childPid > 0;
        ::close(report);
        report = -1;
        return ok;
    }

    int control = -1;
    int report = -1;
};

// ---------------------------------------------------------------------------------------------

struct Record {
    qint64 pid = 0;
    QString name;
    bool isLocalOnly = false;
    friend bool operator==(const Record&, const Record&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Record& r) {
        return os << "{pid " << r.pid << ", " << r.name.toStdString() << ", "
                  << (r.isLocalOnly ? "local" : "exposed") << "}";
    }
};
using Records = std::map<qint64, Record>; // by port

Records recordsFor(const PortList& list, const std::set<qint64>& ports) {
    Records out;
    for (const auto& p : list)
        if (ports.count(p.port()))
            out[p.port()] = Record{p.pid(), p.processName(), p.isLocalOnly()};
    return out;
}

std::set<qint64> keysOf(const Records& r) {
    std::set<qint64> keys;
    for (const auto& [port, record] : r)
        keys.insert(port);
    return keys;
}

void expectSortedUnique(const PortList& list) {
    for (qsizetype i = 1; i < list.size(); ++i)
        EXPECT_LT(list[i - 1].port(), list[i].port());
}

// Every listening socket of the system with its holders, as one pass over /proc sees them.
std::map<std::uint64_t, std::vector<std::pair<qint64, int>>> holderSnapshot() {
    std::map<std::uint64_t, std::vector<std::pair<qint64, int>>> out;
    std::unordered_set<std::uint64_t> inodes;
    if (const auto sockets = dumpListeningSockets())
        for (const auto& s : *sockets)
            inodes.insert(s.inode);
    for (const auto& [inode, holders] : findSocketHolders(inodes))
        for (const auto& h : holders)
            out[inode].emplace_back(h.pid, h.fd);
    for (auto inode : inodes)
        out.try_emplace(inode);
    return out;
}

// A listening socket on a free loopback port, and that port; -1 on failure.
std::pair<int, qint64> loopbackListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return {-1, 0};
    return {fd, ntohs(a.sin_port)};
}

// The inode of the socket at fd, as the kernel's dump names it.
std::uint64_t socketInodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

std::shared_ptr<NativePortSource> nativeSource() {
    return std::dynamic_pointer_cast<NativePortSource>(makeNativePortSource());
}

// Both ways a kept holder is looked at: through its open /proc files, and by path once there
// are more holders than files may be kept for.
std::vector<std::pair<const char*, std::shared_ptr<NativePortSource>>> bothWays() {
    return {{"through its files", std::make_shared<NativePortSource>()},
            {"by path", std::make_shared<NativePortSource>(0)}};
}

class NativePortSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Orphaned fixture children (a parent killed before its child) come back to the test.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    // Its fixtures count on the order of their pids, and compare with lsof, which walks every
    // process it sees: only the test's own.
    void SetUp() override { VETTRA_REQUIRE_OWN_PIDS(); }
};

} // namespace

TEST(NativeHostText, PrintsAddressesAsLsofDoes) {
    struct Case {
        int family;
        const char* address;
        const char* expected;
    };
    // As lsof 4.95 prints them here: mapped addresses unmapped, no scope id, wildcards as "*".
    const Case cases[] = {
        {AF_INET, "0.0.0.0", "*"},
        {AF_INET, "127.0.0.1", "127.0.0.1"},
        {AF_INET, "192.168.1.20", "192.168.1.20"},
        {AF_INET6, "::", "*"},
        {AF_INET6, "::1", "[::1]"},
        {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
        {AF_INET6, "::ffff:0.0.0.0", "*"},
        {AF_INET6, "::127.0.0.1", "[::127.0.0.1]"},
        {AF_INET6, "fe80::1", "[fe80::1]"},
        {AF_INET6, "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]"},
        {AF_INET, "127.255.3.4", "127.255.3.4"},
        {AF_INET, "128.0.0.1", "128.0.0.1"},
        {AF_INET6, "::ffff:127.8.9.10", "127.8.9.10"},
        {AF_INET6, "::ffff:10.0.0.1", "10.0.0.1"},
    };
    for (const auto& c : cases) {
        unsigned char bytes[16] = {};
        ASSERT_EQ(inet_pton(c.family, c.address, bytes), 1) << c.address;
        const QString text = lsofHostText(c.family, bytes);
        EXPECT_EQ(text.toStdString(), c.expected) << c.address;
        // The scope read off the address is the one the listing's rule gives its text.
        EXPECT_EQ(isLoopbackAddress(c.family, bytes), isLocalOnlyAddress(text)) << c.address;
    }
    unsigned char bytes[16] = {};
    EXPECT_TRUE(lsofHostText(AF_UNIX, bytes).isEmpty());
}

namespace {

// One netlink message of a dump's answer, padded as the kernel pads it; length overrides
// nlmsg_len to make a message that lies about its size.
std::vector<char> diagMessage(std::uint16_t type, std::uint32_t seq,
                              const std::vector<char>& payload = {}, long length = -1) {
    nlmsghdr h{};
    h.nlmsg_len = length >= 0 ? std::uint32_t(length) : NLMSG_LENGTH(payload.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::vector<char> bytes(NLMSG_SPACE(payload.size()));
    std::memcpy(bytes.data(), &h, sizeof h);
    std::copy(payload.begin(), payload.end(), bytes.begin() + NLMSG_HDRLEN);
    return bytes;
}

std::vector<char> listenerPayload(int family, const char* address, quint16 port,
                                  std::uint32_t inode, std::uint8_t state = TCP_LISTEN) {
    inet_diag_msg m{};
    m.idiag_family = std::uint8_t(family);
    m.idiag_state = state;
    m.id.idiag_sport = htons(port);
    m.idiag_uid = 1000;
    m.idiag_inode = inode;
    inet_pton(family, address, m.id.idiag_src);
    std::vector<char> bytes(sizeof m);
    std::memcpy(bytes.data(), &m, sizeof m);
    return bytes;
}

std::vector<char> listener(int family, const char* address, quint16 port, std::uint32_t inode,
                           std::uint8_t state = TCP_LISTEN) {
    return diagMessage(SOCK_DIAG_BY_FAMILY, 7,
                       listenerPayload(family, address, port, inode, state));
}

std::vector<char> joined(std::initializer_list<std::vector<char>> parts) {
    std::vector<char> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

TEST(NativeSockDiagReply, ReadsEachDatagramOfTheAnswer) {
    struct Case {
        const char* what;
        std::vector<char> datagram;
        DiagReply reply;
        std::vector<std::string> sockets; // "host:port"
    };
    const auto v4 = listener(AF_INET, "127.0.0.1", 3000, 11);
    const auto v6 = listener(AF_INET6, "::1", 5173, 12);
    const auto done = diagMessage(NLMSG_DONE, 7, std::vector<char>(4));
    const auto error = diagMessage(NLMSG_ERROR, 7, std::vector<char>(sizeof(nlmsgerr)));
    const Case cases[] = {
        {"sockets, the answer goes on",
         joined({v4, v6}),
         DiagReply::More,
         {"127.0.0.1:3000", "[::1]:5173"}},
        {"sockets, then the end", joined({v4, done, v6}), DiagReply::Done, {"127.0.0.1:3000"}},
        {"an empty datagram", {}, DiagReply::More, {}},
        {"another request's messages are passed over",
         joined({diagMessage(NLMSG_ERROR, 8, std::vector<char>(sizeof(nlmsgerr))), v4}),
         DiagReply::More,
         {"127.0.0.1:3000"}},
        {"an error message", joined({v4, error}), DiagReply::Failed, {"127.0.0.1:3000"}},
        {"a message of another type", diagMessage(NLMSG_NOOP, 7), DiagReply::Failed, {}},
        {"a socket message too short for a socket",
         diagMessage(SOCK_DIAG_BY_FAMILY, 7, std::vector<char>(sizeof(inet_diag_msg) - 4)),
         DiagReply::Failed,
         {}},
        {"a length past the datagram",
         diagMessage(SOCK_DIAG_BY_FAMILY, 7, listenerPayload(AF_INET, "127.0.0.1", 1, 1),
                     NLMSG_LENGTH(sizeof(inet_diag_msg)) + 8),
         DiagReply::Failed,
         {}},
        {"a length shorter than its header",
         diagMessage(NLMSG_DONE, 7, {}, 0),
         DiagReply::Failed,
         {}},
        {"bytes left over after the last message",
         joined({v4, std::vector<char>(8)}),
         DiagReply::Failed,
         {"127.0.0.1:3000"}},
        {"sockets that are not listeners or name no port",
         joined({listener(AF_INET, "127.0.0.1", 3001, 13, TCP_ESTABLISHED),
                 listener(AF_INET, "127.0.0.1", 3002, 0), listener(AF_INET, "127.0.0.1", 0, 14),
                 listener(AF_UNIX, "127.0.0.1", 3003, 15)}),
         DiagReply::More,
         {}},
    };
    for (const Case& c : cases) {
        // Aligned as the receive buffer is.
        std::vector<nlmsghdr> buffer(c.datagram.size() / sizeof(nlmsghdr) + 1);
        if (!c.datagram.empty()) // an empty vector's data() may be null, which memcpy may not take
            std::memcpy(buffer.data(), c.datagram.data(), c.datagram.size());
        std::vector<ListeningSocket> out;
        EXPECT_EQ(
            readDiagReply(reinterpret_cast<const char*>(buffer.data()), c.datagram.size(), 7, out),
            c.reply)
            << c.what;
        std::vector<std::string> read;
        for (const ListeningSocket& s : out) {
            read.push_back(s.host.toStdString() + ":" + std::to_string(s.port));
            EXPECT_EQ(s.uid, 1000u) << c.what;
            EXPECT_NE(s.inode, 0u) << c.what;
        }
        EXPECT_EQ(read, c.sockets) << c.what;
    }
}

TEST(NativeProcessNames, ShowCharactersThatCannotBePrintedAsPs) {
    // The main thread's name is the process's comm.
    char saved[17] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"tab\there", "tab?here"},
        {"csi\xc2\x9b"
         "2J",
         "csi?2J"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"rlo\xe2\x80\xae"
         "gnp.exe",
         "rlo?gnp.exe"},
        {"ls\xe2\x80\xa8x", "ls?x"},
        {"iso\xe2\x81\xa6x", "iso?x"},
        {"a/b", "a/b"},
    };
    for (const auto& [comm, expected] : cases) {
        ASSERT_EQ(::prctl(PR_SET_NAME, comm), 0);
        EXPECT_EQ(processName(::getpid()).value_or("<none>").toStdString(), expected) << comm;
    }
    ::prctl(PR_SET_NAME, saved);
}

TEST(NativeProcessNames, FollowTheNameRuleOfPsNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"node", "node"},
        {"svc/worker", "svc/worker"},
        {"dir/sub/", "dir/sub/"},
        {"/", "/"},
        {"//", "//"},
        {"Some App", "Some App"},
        {" lead ", " lead"},
        {"", ""},
        {"rlo\xe2\x80\xae", "rlo?"},
    };
    for (const auto& [command, expected] : cases) {
        EXPECT_EQ(commandDisplayName(QString::fromUtf8(command)).toStdString(), expected)
            << '"' << command << '"';
        // The same result as the ps parse gives for a line carrying that command.
        const auto parsed = parseProcessNames(QStringLiteral("  42 ") + QString::fromUtf8(command));
        if (parsed.contains(42)) {
            EXPECT_EQ(parsed.value(42).toStdString(), expected) << '"' << command << '"';
        }
    }
}

TEST(NativeProcesses, FindTheSocketsOfAProcessWhereverItsDescriptorsAre) {
    // A child that holds one listening socket at each of the given descriptors and nothing else
    // past standard input and output (its standard error tells the test it is ready): the
    // descriptors are looked up by number while gaps are few, and listed when they are many.
    const int listener = loopbackListener().first;
    ASSERT_GE(listener, 0);
    const std::uint64_t inode = socketInodeOf(listener);

    struct Case {
        const char* what;
        std::vector<int> at;
    };
    const Case cases[] = {
        {"right after the standard ones", {3}},
        {"and past a gap", {3, 40}},
        {"and past many gaps", {3, 300}},
        {"only far up", {500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::dup2(ready[1], 2) < 0 || ::dup2(listener, 1000) < 0)
                ::_exit(1);
            ::close_range(3, 999, 0);
            for (int fd : c.at)
                if (::dup2(1000, fd) < 0)
                    ::_exit(2);
            ::close(1000);
            if (::write(2, "r", 1) != 1)
                ::_exit(3);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        std::vector<HeldSocket> expected;
        for (int fd : c.at)
            expected.push_back({fd, inode});
        std::sort(expected.begin(), expected.end(),
                  [](const HeldSocket& x, const HeldSocket& y) { return x.fd < y.fd; });
        const std::unordered_set<std::uint64_t> wanted{inode};
        const auto count = openDescriptorCount(pid);
        EXPECT_TRUE(started);
        EXPECT_EQ(socketsOfProcess(pid, wanted), expected) << "listed";
        if (count) {
            EXPECT_EQ(*count, qint64(3 + c.at.size()));
            EXPECT_EQ(socketsOfProcess(pid, wanted, count), expected) << "looked up";
            // A count from before a descriptor was closed finds fewer than it looks for.
            EXPECT_EQ(socketsOfProcess(pid, wanted, *count + 1), expected) << "stale count";
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(listener);
}

TEST(NativeProcesses, FindTheirOwnSocketAboveAFreeDescriptor) {
    // A process that reads its own descriptors opens their folder at its lowest free number,
    // which it had not counted: with the socket as its last descriptor and a free number below
    // it, that folder must not stand in for the socket. The child reads itself and says, in its
    // exit status, what it found: 0 the socket, 1 nothing, 2 no count to look up by.
    const int listener = loopbackListener().first;
    ASSERT_GE(listener, 0);
    const std::unordered_set<std::uint64_t> wanted{socketInodeOf(listener)};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard input, output and error, a free 3 and the socket at 4.
        if (::dup2(listener, 1000) < 0)
            ::_exit(3);
        ::close_range(3, 999, 0);
        if (::dup2(1000, 4) != 4)
            ::_exit(3);
        ::close(1000);
        const qint64 self = ::getpid();
        const auto count = openDescriptorCount(self);
        if (!count)
            ::_exit(2);
        const auto held = socketsOfProcess(self, wanted, count);
        ::_exit(held && held->size() == 1 && held->front().fd == 4 ? 0 : 1);
    }
    ::close(listener);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this kernel does not count a process's descriptors";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the socket was not found";
}

TEST(NativeProcesses, ReadOwnStartTimeNameAndSockets) {
    const qint64 self = ::getpid();
    const auto start = processStartTime(self);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(processStartTime(self), start);
    EXPECT_FALSE(processStartTime(0x7ffffff0).has_value());
    EXPECT_FALSE(processName(0x7ffffff0).has_value());

    const auto [fd, port] = loopbackListener();
    ASSERT_GE(fd, 0);

    const auto sockets = dumpListeningSockets();
    ASSERT_TRUE(sockets.has_value());
    std::optional<ListeningSocket> mine;
    for (const auto& s : *sockets)
        if (s.port == port && s.host == QLatin1String("127.0.0.1"))
            mine = s;
    ASSERT_TRUE(mine.has_value());
    const auto holders = findSocketHolders({mine->inode});
    ASSERT_EQ(holders.count(mine->inode), 1u);
    const auto& list = holders.at(mine->inode);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pid, self);
    EXPECT_EQ(list[0].fd, fd);
    EXPECT_TRUE(holdsSocket(list[0], mine->inode));
    ::close(fd);
    EXPECT_FALSE(holdsSocket(list[0], mine->inode));
}

TEST_F(NativePortSourceTest, PublishesWhatTheToolsPublish) {
    auto native = nativeSource();
    ASSERT_TRUE(native) << "the kernel does not answer sock_diag";

    // Scopes and address forms.
    ProcessPlan scopes{"scopes",
                       {
                           {AF_INET, "127.0.0.1"},
                           {AF_INET, "127.0.0.2"},
                           {AF_INET6, "::1", -1, 1},
                           {AF_INET6, "::", -1, 0},               // dual stack
                           {AF_INET6, "::ffff:127.0.0.1", -1, 0}, // lsof prints it as 127.0.0.1
                           {AF_INET6, "fe80::1", -1, 1, true, 1}, // link-local with a scope id
                           {AF_INET, "0.0.0.0"},
                       }};
    // A port is local only when every socket of it is loopback, whatever was created first: the
    // loopback socket of the first port is created first but moved past the wildcard one.
    ProcessPlan order{"fd\torder",
                      {
                          {AF_INET, "127.0.0.1", -1, -1, false, 0, 60},
                          {AF_INET6, "::", 0, 1},
                          {AF_INET, "127.0.0.1"},
                          {AF_INET6, "::", 2, 1},
                      }};
    // A socket shared by a parent and its forked child.
    ProcessPlan shared{"svc/parent", {{AF_INET, "0.0.0.0"}}, "child"};
    ProcessPlan handover{"handover", {{AF_INET, "127.0.0.1"}}, "worker"};
    // Two processes on one port: the lower pid binds last, after the higher one.
    ProcessPlan low{"low", {{AF_INET6, "::", portFromControl, 1}}};
    ProcessPlan high{"high", {{AF_INET, "127.0.0.1"}}};

    FixtureProcess pScopes, pOrder, pShared, pHand;
    ASSERT_TRUE(pScopes.start(scopes));
    ASSERT_TRUE(pOrder.start(order));
    ASSERT_TRUE(pShared.start(shared));
    ASSERT_TRUE(pHand.start(handover));
    // The one started first has the lower pid (the test's own pid namespace).
    FixtureProcess pLow, pHigh;
    ASSERT_TRUE(pLow.start(low));
    ASSERT_TRUE(pHigh.start(high));
    ASSERT_LT(pLow.pid, pHigh.pid);
    ASSERT_TRUE(pLow.sendPort(pHigh.ports[0], low));

    const auto& s = pScopes.ports;
    Records expected = {
        {s[0], {pScopes.pid, "scopes", true}},
        {s[1], {pScopes.pid, "scopes", true}},
        {s[2], {pScopes.pid, "scopes", true}},
        {s[3], {pScopes.pid, "scopes", false}},
        {s[4], {pScopes.pid, "scopes", true}},
        {s[5], {pScopes.pid, "scopes", false}},
        {s[6], {pScopes.pid, "scopes", false}},
        {pOrder.ports[0], {pOrder.pid, "fd?order", false}},
        {pOrder.ports[2], {pOrder.pid, "fd?order", false}},
        {pShared.ports[0], {pShared.pid, "svc/parent", false}},
        {pHand.ports[0], {pHand.pid, "handover", true}},
        {pHigh.ports[0], {pLow.pid, "low", false}},
    };
    const auto ports = keysOf(expected);

    const PortList tools = ToolPortSource().scan();
    const PortList cold = native->scan();
    const PortList warm = native->scan();
    // The tools' records confirm the order lsof prints its lines in (pid, then descriptor).
    EXPECT_EQ(recordsFor(tools, ports), expected);
    EXPECT_EQ(recordsFor(cold, ports), expected);
    EXPECT_EQ(recordsFor(warm, ports), expected);
    expectSortedUnique(cold);

    // Scans that overlap on the pool share the kept map.
    QList<QFuture<PortList>> overlapping;
    for (int i = 0; i < 4; ++i)
        overlapping.append(QtConcurrent::run([native] { return native->scan(); }));
    for (auto& f : overlapping)
        EXPECT_EQ(recordsFor(f.result(), ports), expected);

    // A parent that exits, or that closes its copy, leaves the port to its child; a process that
    // exits takes its ports.
    const std::set<qint64> ended = {pShared.pid, pLow.pid, pScopes.pid};
    ASSERT_EQ(::kill(pHand.pid, SIGUSR1), 0);
    const QString handed = QStringLiteral("/proc/%1/fd/3").arg(pHand.pid);
    for (int i = 0; i < 2000 && QFileInfo::exists(handed); ++i)
        ::usleep(10000);
    ASSERT_FALSE(QFileInfo::exists(handed));
    pShared.stop();
    pLow.stop();
    pScopes.stop();
    Records after = {
        {pOrder.ports[0], {pOrder.pid, "fd?order", false}},
        {pOrder.ports[2], {pOrder.pid, "fd?order", false}},
        {pShared.ports[0], {pShared.childPid, "child", false}},
        {pHand.ports[0], {pHand.childPid, "worker", true}},
        {pHigh.ports[0], {pHigh.pid, "high", true}},
    };
    // The ports freed may be bound again at once by any process of the machine: none of them is
    // listed under a process that ended.
    const PortList toolsAfter = ToolPortSource().scan();
    const PortList nativeAfter = native->scan();
    for (const auto& [source, list] :
         {std::pair{"tools", &toolsAfter}, std::pair{"native", &nativeAfter}}) {
        Records seen = recordsFor(*list, ports);
        for (auto it = seen.begin(); it != seen.end();) {
            if (after.count(it->first)) {
                ++it;
                continue;
            }
            EXPECT_EQ(ended.count(it->second.pid), 0u)
                << source << ": freed port " << it->first << " listed as " << it->second;
            it = seen.erase(it);
        }
        EXPECT_EQ(seen, after) << source;
    }
}

TEST_F(NativePortSourceTest, KeepsTheMapWhileTheListenersStay) {
    auto native = nativeSource();
    ASSERT_TRUE(native);
    FixtureProcess p;
    ASSERT_TRUE(p.start({"steady", {{AF_INET, "127.0.0.1"}}}));
    native->scan();
    // Other tests start and stop listeners meanwhile, and any change calls for a new pass. So the
    // map counts as kept when some scan, between two equal views of the system, made no pass.
    bool sawScanWithoutPass = false;
    for (int attempt = 0; attempt < 100 && !sawScanWithoutPass; ++attempt) {
        const auto before = holderSnapshot();
        const auto walks = native->walkCount();
        const PortList list = native->scan();
        EXPECT_EQ(recordsFor(list, {p.ports[0]}), (Records{{p.ports[0], {p.pid, "steady", true}}}));
        sawScanWithoutPass = native->walkCount() == walks && holderSnapshot() == before;
    }
    EXPECT_TRUE(sawScanWithoutPass) << "every scan of an unchanged system made a pass over /proc";

    // A new listener process is found among the processes the map has not seen, without a pass
    // over all of /proc (unless a listener of some other, older process came up meanwhile).
    bool sawNewcomerWithoutPass = false;
    for (int attempt = 0; attempt < 20 && !sawNewcomerWithoutPass; ++attempt) {
        native->scan();
        FixtureProcess q;
        ASSERT_TRUE(q.start({"newcomer", {{AF_INET6, "::1", -1, 1}}}));
        const auto walks = native->walkCount();
        EXPECT_EQ(recordsFor(native->scan(), {q.ports[0]}),
                  (Records{{q.ports[0], {q.pid, "newcomer", true}}}));
        sawNewcomerWithoutPass = native->walkCount() == walks;
    }
    EXPECT_TRUE(sawNewcomerWithoutPass) << "every new listener process cost a pass over /proc";
}

TEST_F(NativePortSourceTest, FindsListenersThatComeAfterTheMapIsMade) {
    struct Case {
        const char* what;
        ProcessPlan plan;
        bool listensLater; // started before the map is made, opens its last listener after
    };
    const Case cases[] = {
        {"a new process", {"newcomer", {{AF_INET6, "::1", -1, 1}}}, false},
        {"a new process and the child that shares its socket",
         {"forker", {{AF_INET, "0.0.0.0"}}, "forked"},
         false},
        {"a long-lived process that opens its first listener",
         {"late", {{AF_INET, "127.0.0.1", portFromControl}}},
         true},
        {"a long-lived holder that opens another listener",
         {"grows", {{AF_INET, "0.0.0.0"}, {AF_INET, "127.0.0.1", portFromControl}}},
         true},
    };
    for (const auto& c : cases) {
        auto native = nativeSource();
        ASSERT_TRUE(native);
        FixtureProcess p;
        if (c.listensLater) {
            ASSERT_TRUE(p.start(c.plan)) << c.what;
            native->scan();
            ASSERT_TRUE(p.sendPort(0, c.plan)) << c.what;
        } else {
            native->scan();
            ASSERT_TRUE(p.start(c.plan)) << c.what;
        }
        ASSERT_EQ(p.ports.size(), c.plan.sockets.size()) << c.what;
        Records expected;
        for (size_t i = 0; i < p.ports.size(); ++i)
            expected[p.ports[i]] = {p.pid, c.plan.name,
                                    std::strcmp(c.plan.sockets[i].address, "0.0.0.0") != 0};
        const auto ports = keysOf(expected);
        EXPECT_EQ(recordsFor(ToolPortSource().scan(), ports), expected) << c.what;
        EXPECT_EQ(recordsFor(native->scan(), ports), expected) << c.what;
        EXPECT_EQ(recordsFor(native->scan(), ports), expected) << c.what << ", warm";
    }
}

TEST_F(NativePortSourceTest, ListsASocketAThreadOpensUnderItsProcess) {
    auto native = nativeSource();
    ASSERT_TRUE(native) << "the kernel does not answer sock_diag";
    // Another process's listener first, so that this first scan looks for its holder and the
    // next one looks among the pids handed out since, where the thread's own id is.
    FixtureProcess other;
    ASSERT_TRUE(other.start({"other", {{AF_INET, "127.0.0.1"}}}));
    const qint64 otherPort = other.ports[0];
    EXPECT_EQ(recordsFor(native->scan(), {otherPort}).count(otherPort), 1u);

    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    std::thread thread([&] {
        const auto [fd, port] = loopbackListener();
        char c;
        if (::write(ready[1], &port, sizeof port) == sizeof port)
            while (::read(done[0], &c, 1) > 0) {
            }
        ::close(fd);
    });
    qint64 port = 0;
    const bool started = ::read(ready[0], &port, sizeof port) == sizeof port && port > 0;
    const qint64 self = ::getpid();
    const Records records = started ? recordsFor(native->scan(), {port}) : Records{};
    ::close(done[1]); // the thread reads the end of the pipe, and ends
    thread.join();
    for (int fd : {ready[0], ready[1], done[0]})
        ::close(fd);
    ASSERT_TRUE(started);
    ASSERT_EQ(records.count(port), 1u);
    EXPECT_EQ(records.at(port).pid, self) << "listed under the thread's id";
}

TEST_F(NativePortSourceTest, FollowsASocketPassedToAnotherProcess) {
    auto native = nativeSource();
    ASSERT_TRUE(native);
    FixtureProcess sender;
    ASSERT_TRUE(sender.start({"sender", {{AF_INET, "127.0.0.1"}}}));
    const std::uint16_t port = sender.ports[0];
    EXPECT_EQ(recordsFor(native->scan(), {port}), (Records{{port, {sender.pid, "sender", true}}}));

    // This process takes a copy of the socket (fd 3 of the sender), as one that is handed it
    // over a unix socket gets it, and the sender closes its own.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sender.pid, 0));
    const int copy = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 3, 0));
    if (pidfd >= 0)
        ::close(pidfd);
    if (copy < 0)
        GTEST_SKIP() << "cannot take another process's descriptor here: " << std::strerror(errno);
    ASSERT_EQ(::kill(sender.pid, SIGUSR1), 0);
    const QString handed = QStringLiteral("/proc/%1/fd/3").arg(sender.pid);
    for (int i = 0; i < 2000 && QFileInfo::exists(handed); ++i)
        ::usleep(10000);
    ASSERT_FALSE(QFileInfo::exists(handed));

    const Records expected = {{port, {::getpid(), processName(::getpid()).value_or("?"), true}}};
    EXPECT_EQ(recordsFor(ToolPortSource().scan(), {port}), expected);
    EXPECT_EQ(recordsFor(native->scan(), {port}), expected);
    ::close(copy);
    EXPECT_EQ(recordsFor(native->scan(), {port}), Records{});
}

TEST_F(NativePortSourceTest, ShowsTheNameAHolderTakesLater) {
    ASSERT_TRUE(nativeSource()) << "the kernel does not answer sock_diag";
    const auto [fd, port] = loopbackListener();
    ASSERT_GE(fd, 0);
    char saved[16] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
    for (auto& [way, native] : bothWays()) {
        SCOPED_TRACE(way);
        ASSERT_EQ(::prctl(PR_SET_NAME, "before"), 0);
        // Looked at twice before the rename: the first look may open files of this process,
        // which changes its count of descriptors, so the second reads it again. The look after
        // the rename is then a plain one.
        native->scan();
        EXPECT_EQ(recordsFor(native->scan(), {port}),
                  (Records{{port, {::getpid(), "before", true}}}));
        ASSERT_EQ(::prctl(PR_SET_NAME, "after"), 0);
        EXPECT_EQ(recordsFor(native->scan(), {port}),
                  (Records{{port, {::getpid(), "after", true}}}));
    }
    ::prctl(PR_SET_NAME, saved);
    ::close(fd);
}

TEST_F(NativePortSourceTest, NeverTrustsARecycledPid) {
    ASSERT_TRUE(nativeSource()) << "the kernel does not answer sock_diag";
    VETTRA_REQUIRE_CHOOSING_PIDS();
    for (auto& [way, native] : bothWays()) {
        SCOPED_TRACE(way);

        FixtureProcess first;
        ASSERT_TRUE(first.start({"original", {{AF_INET, "127.0.0.1"}}, "heir"}));
        const std::uint16_t kept = first.ports[0];
        const pid_t reused = first.pid;
        EXPECT_EQ(recordsFor(native->scan(), {kept}),
                  (Records{{kept, {reused, "original", true}}}));

        // The pid comes back at once, before the source has seen the old process go: first for a
        // process with no socket at all (so nothing new calls for a pass), then for one that
        // listens.
        const ProcessPlan comers[] = {{"recycled", {}}, {"relisten", {{AF_INET6, "::1", -1, 1}}}};
        first.stop();
        std::unique_ptr<FixtureProcess> previous;
        for (const auto& plan : comers) {
            if (previous)
                previous->stop();
            auto next = std::make_unique<FixtureProcess>();
            ASSERT_TRUE(next->start(plan, reused)) << "could not get pid " << reused << " again";
            ASSERT_EQ(next->pid, reused);
            Records expected = {{kept, {first.childPid, "heir", true}}};
            std::set<qint64> ports = {kept};
            for (auto port : next->ports) {
                expected[port] = {reused, plan.name, true};
                ports.insert(port);
            }
            EXPECT_EQ(recordsFor(ToolPortSource().scan(), ports), expected) << plan.name;
            EXPECT_EQ(recordsFor(native->scan(), ports), expected) << plan.name;
            previous = std::move(next);
        }
    }
}

TEST_F(NativePortSourceTest, ShowsOnlyWhatTheUserMayRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the scan as another user";
    const uid_t nobody = 65534;
    FixtureProcess theirs, mine;
    ASSERT_TRUE(theirs.start({"rootowned", {{AF_INET, "127.0.0.1"}}}));
    ASSERT_TRUE(mine.start({"userowned", {{AF_INET, "127.0.0.1"}}, nullptr, nobody}));
    const std::set<qint64> ports = {theirs.ports[0], mine.ports[0]};
    const Records expected = {{mine.ports[0], {mine.pid, "userowned", true}}};

    // The build folder may be out of that user's reach: run a copy that anyone may run.
    const QString helper = vettra::test::executableForAnyUser(QStringLiteral(VETTRA_NATIVE_SCAN));
    ASSERT_TRUE(QFileInfo(helper).isExecutable());
    for (const char* source : {"tools", "native"}) {
        QProcess scan;
        scan.setChildProcessModifier([nobody] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(99);
        });
        scan.start(helper, {QString::fromLatin1(source)});
        ASSERT_TRUE(scan.waitForFinished(60000)) << source;
        ASSERT_EQ(scan.exitCode(), 0) << source << scan.readAllStandardError().toStdString();
        Records seen;
        for (const QByteArray& line : scan.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() >= 4 && ports.count(f[0].toLongLong()))
                seen[f[0].toLongLong()] = {f[1].toLongLong(), QString::fromUtf8(f[3]), f[2] == "1"};
        }
        // The kernel's table names the owner of the other user's socket; the tools know nothing
        // of it. Neither tells its process.
        Records wanted = expected;
        if (std::strcmp(source, "native") == 0)
            wanted[theirs.ports[0]] = {0, "root", true};
        EXPECT_EQ(seen, wanted) << source;
    }
}
