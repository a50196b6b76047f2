// Details of real listening processes: work trees, plain and removed folders, work tree files of
// every kind, a folder whose file system never answers, a process that executes another
// program, a reused pid, another user, a systemd unit, containers behind a fake engine API; and
// the text rules on hostile input.
#include "scanner/ProcessDetails.h"
#include "FakeEngine.h"
#include "ListenerChild.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"
#include "scanner/ContainerEngine.h"
#include "scanner/ListenerStop.h"
#include "scanner/NativePortSource.h"
#include "scanner/PlatformSource.h"
#include "scanner/ProcessDetailsCache.h"
#include "scanner/WorkTreeReader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vettra;
using vettra::test::FakeEngine;
using vettra::test::ListenerChild;

namespace {

// Points the engine lookup at one socket for the life of the object.
class EngineHost {
public:
    explicit EngineHost(const QString& socket) {
        qputenv("DOCKER_HOST", "unix://" + QFile::encodeName(socket));
    }
    ~EngineHost() { qunsetenv("DOCKER_HOST"); }
};

// ---- fixtures -------------------------------------------------------------------------------

bool writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// A HEAD replaced the way git replaces it: written beside, then renamed over.
bool replaceHead(const QString& gitDir, const QByteArray& content) {
    const QString lock = gitDir + QStringLiteral("/HEAD.lock");
    return writeFile(lock, content) &&
           ::rename(QFile::encodeName(lock).constData(),
                    QFile::encodeName(gitDir + QStringLiteral("/HEAD")).constData()) == 0;
}

const PortProcess* recordOn(const PortList& ports, int port) {
    for (const PortProcess& p : ports) {
        if (p.port() == port)
            return &p;
    }
    return nullptr;
}

std::shared_ptr<PortSource> nativeSource() {
    return makeNativePortSource();
}

// A cgroup of the name=systemd hierarchy that the test may create and put processes in.
class TestCgroup {
public:
    explicit TestCgroup(const QString& relative) {
        root = QStringLiteral("/sys/fs/cgroup/systemd/vettra-test-%1").arg(::getpid());
        path = root + u'/' + relative;
        ok = ::geteuid() == 0 && QDir().mkpath(path);
    }
    ~TestCgroup() {
        // Removed innermost first, once its processes have ended.
        QString dir = path;
        while (dir.startsWith(root) && dir.size() >= root.size()) {
            ::rmdir(QFile::encodeName(dir).constData());
            dir = QFileInfo(dir).path();
        }
    }
    bool add(pid_t pid) const {
        return ok && writeFile(path + QStringLiteral("/cgroup.procs"), QByteArray::number(pid));
    }
    bool isUsable() const { return ok; }

private:
    QString root;
    QString path;
    bool ok = false;
};

// The records of one port only: a cache fed by it sees no other process of the machine.
class OnePort : public PortSource {
public:
    OnePort(std::shared_ptr<PortSource> from, int only)
        : inner(std::move(from))
        , port(only) {}
    PortList scan() override {
        PortList ports = inner->scan();
        ports.removeIf([this](const PortProcess& p) { return p.port() != port; });
        return ports;
    }

private:
    std::shared_ptr<PortSource> inner;
    int port;
};

// The listing once the folders it started reading have answered, as the app's next scan shows
// them (each listing waits only a moment for them).
PortList settledScan(DetailedPortSource& detailed) {
    const auto since = std::chrono::steady_clock::now();
    PortList ports = detailed.scan();
    if (detailed.cache().waitForReads(since, std::chrono::seconds(60)) !=
        ProcessDetailsCache::Reads::None)
        ports = detailed.scan();
    return ports;
}

// This process is the first of a pid namespace of its own (ctest starts it so, through
// private-pids.sh, which gives it a mount namespace of its own too): the pids it chooses and the
// mounts it makes are nobody else's.
bool inNamespacesOfItsOwn() {
    return ::getppid() == 0;
}

QString procText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// Now, in the clock ticks since boot of the start times in /proc.
quint64 ticksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long hz = ::sysconf(_SC_CLK_TCK);
    return quint64(now.tv_sec) * quint64(hz) + quint64(now.tv_nsec) / quint64(1000000000 / hz);
}

// The children of this process that read the details' folders, started at the tick since or
// later, and have not ended. (Those of the terminal tool come to this process too when it ends,
// as it is the first process of its pid namespace.)
int readerChildren(quint64 since) {
    const QString self = QStringLiteral("vettra-folders");
    int count = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        const QString stat = procText(QStringLiteral("/proc/%1/stat").arg(entry));
        const qsizetype close = stat.lastIndexOf(u')');
        const qsizetype open = stat.indexOf(u'(');
        if (open < 0 || close < 0)
            continue;
        const QStringList rest = stat.mid(close + 2).split(u' ');
        if (rest.size() > 19 && rest[0] != u"Z" && rest[1].toInt() == ::getpid() &&
            rest[19].toULongLong() >= since && stat.mid(open + 1, close - open - 1) == self)
            ++count;
    }
    return count;
}

// A FUSE file system whose root and named folders answer and whose every other request is never
// answered (silent_fs.py): a dead network mount. Ending it fails what waits on it.
class SilentMount {
public:
    SilentMount(const QString& point_, const QStringList& folders)
        : point(point_) {
        QDir().mkpath(point);
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{QStringLiteral(VETTRA_TEST_SOURCE_DIR "/silent_fs.py"), point} +
                         folders);
        mounted = daemon.waitForStarted(30000) &&
                  vettra::test::waitFor(
                      [&] {
                          return daemon.state() != QProcess::Running ||
                                 procText(QStringLiteral("/proc/self/mountinfo"))
                                     .contains(QStringLiteral(" %1 ").arg(point));
                      },
                      30000) &&
                  daemon.state() == QProcess::Running;
    }
    ~SilentMount() {
        daemon.kill();
        daemon.waitForFinished();
        ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    }
    bool isMounted() const { return mounted; }

private:
    QString point;
    QProcess daemon;
    bool mounted = false;
};

const QString containerId =
    QStringLiteral("4f1c0e8a9b2d3c4e5f60718293a4b5c6d7e8f90112233445566778899aabbccd");

} // namespace

// ---- the text rules ----------------------------------------------------------------------------

TEST(ProcessDetailsText, CgroupUnits) {
    const std::vector<std::pair<QByteArray, std::optional<QString>>> cases = {
        {"0::/system.slice/postgresql@15-main.service\n",
         QStringLiteral("postgresql@15-main.service")},
        // Sub-groups of a service belong to it.
        {"0::/system.slice/nginx.service/worker\n", QStringLiteral("nginx.service")},
        // A user's own services count; the user manager itself and the session do not.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/syncthing.service\n",
         QStringLiteral("syncthing.service")},
        {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", std::nullopt},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.gnome.Terminal-1234.scope\n",
         std::nullopt},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "vte-spawn-0f1e2d3c.scope\n",
         std::nullopt},
        // A transient scope made for a command is a unit of its own.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/run-r5b7a.scope\n",
         QStringLiteral("run-r5b7a.scope")},
        // cgroup v1 beside v2: systemd's own hierarchy holds the units.
        {"12:pids:/\n1:name=systemd:/system.slice/cron.service\n0::/\n",
         QStringLiteral("cron.service")},
        {"0::/\n", std::nullopt},
        {"", std::nullopt},
        {"garbage without colons", std::nullopt},
        {"0::/system.slice\n", std::nullopt},
        // A container's scope is the container, not a unit.
        {"0::/system.slice/docker-" + containerId.toLatin1() + ".scope\n", std::nullopt},
        // Characters that cannot be printed do not reach the panel.
        {QByteArray("0::/system.slice/evil\x1b[2Jname.service\n"),
         QStringLiteral("evil?[2Jname.service")},
        {QByteArray("0::/system.slice/two\xe2\x80\xa8lines.service\n"),
         QStringLiteral("two?lines.service")},
    };
    for (const auto& [cgroup, unit] : cases)
        EXPECT_EQ(ProcessDetailsText::unitFromCgroup(cgroup), unit) << cgroup.toStdString();
}

TEST(ProcessDetailsText, ContainerIdsFromCgroups) {
    const QByteArray id = containerId.toLatin1();
    const std::vector<std::pair<QByteArray, std::optional<QString>>> cases = {
        {"0::/system.slice/docker-" + id + ".scope\n", containerId},
        {"0::/docker/" + id + "\n", containerId},
        {"0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + id +
             ".scope/container\n",
         containerId},
        {"0::/system.slice/docker-" + id.left(20) + ".scope\n", std::nullopt},
        {"0::/system.slice/docker-../../etc.scope\n", std::nullopt},
        {"0::/docker/NOT-HEX\n", std::nullopt},
        {"0::/system.slice/docker.service\n", std::nullopt},
    };
    for (const auto& [cgroup, expected] : cases)
        EXPECT_EQ(ProcessDetailsText::containerIdFromCgroup(cgroup), expected)
            << cgroup.toStdString();
}

TEST(ProcessDetailsText, HeadsAndGitFiles) {
    struct Case {
        QByteArray head;
        std::optional<QString> branch;
        std::optional<QString> detachedAt;
    };
    const std::vector<Case> cases = {
        {"ref: refs/heads/main\n", QStringLiteral("main"), std::nullopt},
        {"ref: refs/heads/feature/cart-42", QStringLiteral("feature/cart-42"), std::nullopt},
        {"ref:refs/heads/x\r\n", QStringLiteral("x"), std::nullopt},
        {"ref: refs/remotes/origin/main\n", QStringLiteral("remotes/origin/main"), std::nullopt},
        {"0123456789abcdef0123456789abcdef01234567\n", std::nullopt, QStringLiteral("0123456")},
        {"ref: \n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"not a head at all", std::nullopt, std::nullopt},
        {"0123456789abcdef", std::nullopt, std::nullopt},
        {QByteArray("ref: refs/heads/a\x07"
                    "b\n"),
         QStringLiteral("a?b"), std::nullopt},
        // Nor a line or paragraph separator, nor a bidirectional control, as in process names.
        {QByteArray("ref: refs/heads/a\xe2\x80\xa8"
                    "b\xe2\x80\xa9"
                    "c\xe2\x80\xae"
                    "d\n"),
         QStringLiteral("a?b?c?d"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto head = ProcessDetailsText::parseHead(c.head);
        EXPECT_EQ(head.branch, c.branch) << c.head.toStdString();
        EXPECT_EQ(head.detachedAt, c.detachedAt) << c.head.toStdString();
    }

    const QString tree = QStringLiteral("/home/dev/shop-hotfix");
    EXPECT_EQ(ProcessDetailsText::gitDirFromFile("gitdir: ../shop/.git/worktrees/hotfix\n", tree),
              QStringLiteral("/home/dev/shop/.git/worktrees/hotfix"));
    EXPECT_EQ(ProcessDetailsText::gitDirFromFile("gitdir: /srv/repo/.git/modules/lib", tree),
              QStringLiteral("/srv/repo/.git/modules/lib"));
    EXPECT_EQ(ProcessDetailsText::gitDirFromFile("gitdir:", tree), std::nullopt);
    EXPECT_EQ(ProcessDetailsText::gitDirFromFile("something else", tree), std::nullopt);
}

TEST(ProcessDetailsText, CommandLinesKeepTheirArgumentsApart) {
    EXPECT_EQ(ProcessDetailsText::commandFromCmdline(QByteArray("node\0server.js\0--port\0"
                                                                "3000\0",
                                                                27)),
              (QStringList{"node", "server.js", "--port", "3000"}));
    // An argument with blanks stays one argument; an empty one stays too.
    EXPECT_EQ(ProcessDetailsText::commandFromCmdline(QByteArray("sh\0-c\0echo a b\0\0", 16)),
              (QStringList{"sh", "-c", "echo a b", ""}));
    // A process that rewrote its title without the last NUL.
    EXPECT_EQ(ProcessDetailsText::commandFromCmdline("postgres: checkpointer"),
              (QStringList{"postgres: checkpointer"}));
    EXPECT_TRUE(ProcessDetailsText::commandFromCmdline("").isEmpty());
}

TEST(ContainerEngineReply, ReadsTheStatusAndTheWholeBody) {
    struct Case {
        const char* what;
        QByteArray reply;
        std::optional<int> status; // nothing: not a reply
        QByteArray body;
    };
    const QByteArray ok = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n";
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"a plain body", ok + "\r\n[{\"Id\":1}]\n", 200, "[{\"Id\":1}]\n"},
        {"no body", "HTTP/1.0 204 No Content\r\nServer: Docker\r\n\r\n", 204, ""},
        {"chunks joined, extensions ignored", chunked + "3\r\n[1,\r\n2;name=x\r\n2]\r\n0\r\n\r\n",
         200, "[1,2]"},
        {"the header named in any case",
         "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 200, "[]"},
        {"chunks without their last one", chunked + "2\r\n[]\r\n", std::nullopt, ""},
        {"a chunk longer than what follows", chunked + "10\r\n[]\r\n0\r\n\r\n", std::nullopt, ""},
        {"a chunk size that is not hex", chunked + "zz\r\n[]\r\n0\r\n\r\n", std::nullopt, ""},
        {"a negative chunk size", chunked + "-2\r\n[]\r\n0\r\n\r\n", std::nullopt, ""},
        {"headers without their end", ok + "[]", std::nullopt, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", std::nullopt, ""},
        {"a status that is not a number", "HTTP/1.0 OK\r\n\r\n[]", std::nullopt, ""},
        {"nothing", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto response = ContainerEngine::parseResponse(c.reply);
        ASSERT_EQ(response.has_value(), c.status.has_value()) << c.what;
        if (!response)
            continue;
        EXPECT_EQ(response->status, *c.status) << c.what;
        EXPECT_EQ(response->body.toStdString(), c.body.toStdString()) << c.what;
    }
}

// ---- real processes -------------------------------------------------------------------------

class ProcessDetailsScan : public ::testing::Test {
protected:
    void SetUp() override {
        source = nativeSource();
        if (!source)
            GTEST_SKIP() << "the kernel does not answer sock_diag here";
        ASSERT_TRUE(dir.isValid());
    }
    QString folder(const QString& name) {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }
    const PortProcess* scanFor(DetailedPortSource& detailed, const ListenerChild& child) {
        last = settledScan(detailed);
        return recordOn(last, child.ports().first());
    }

    std::shared_ptr<PortSource> source;
    QTemporaryDir dir;
    PortList last;
};

TEST_F(ProcessDetailsScan, WorkTreesPlainAndRemovedFolders) {
    // A work tree on a named branch, a linked work tree (a .git file) seen from a sub-folder,
    // a detached HEAD, a plain folder and one removed while the process runs.
    const QString shop = folder("shop");
    ASSERT_TRUE(writeFile(shop + "/.git/HEAD", "ref: refs/heads/feature/cart\n"));
    const QString hotfix = folder("shop-hotfix/src/server");
    ASSERT_TRUE(writeFile(shop + "/.git/worktrees/shop-hotfix/HEAD", "ref: refs/heads/hotfix\n"));
    ASSERT_TRUE(writeFile(dir.filePath("shop-hotfix/.git"),
                          "gitdir: ../shop/.git/worktrees/shop-hotfix\n"));
    const QString old = folder("old-release");
    ASSERT_TRUE(writeFile(old + "/.git/HEAD", "89abcdef0123456789abcdef0123456789abcdef\n"));
    const QString plain = folder("plain");
    const QString removed = folder("removed");

    struct Case {
        QString cwd;
        std::optional<QString> project;
        std::optional<QString> branch;
        std::optional<QString> detachedAt;
        bool removeAfterStart = false;
    };
    const std::vector<Case> cases = {
        {shop, QStringLiteral("shop"), QStringLiteral("feature/cart"), std::nullopt},
        {hotfix, QStringLiteral("shop-hotfix"), QStringLiteral("hotfix"), std::nullopt},
        {old, QStringLiteral("old-release"), std::nullopt, QStringLiteral("89abcde")},
        {plain, std::nullopt, std::nullopt, std::nullopt},
        {removed, std::nullopt, std::nullopt, std::nullopt, true},
    };
    std::vector<std::unique_ptr<ListenerChild>> children;
    for (const Case& c : cases) {
        children.push_back(std::make_unique<ListenerChild>());
        ASSERT_TRUE(children.back()->start({"--cwd", c.cwd, "v4"})) << c.cwd.toStdString();
        if (c.removeAfterStart) {
            ASSERT_TRUE(QDir(c.cwd).removeRecursively());
        }
    }

    DetailedPortSource detailed(source);
    const PortList ports = settledScan(detailed);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.cwd.toStdString());
        const PortProcess* record = recordOn(ports, children[i]->ports().first());
        ASSERT_NE(record, nullptr);
        const ProcessDetails* d = record->details();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->cwd, c.cwd);
        EXPECT_EQ(d->isCwdDeleted, c.removeAfterStart);
        EXPECT_EQ(d->project, c.project);
        EXPECT_EQ(d->branch, c.branch);
        EXPECT_EQ(d->detachedAt, c.detachedAt);
        EXPECT_EQ(d->command, (QStringList{ListenerChild::executable(), "--cwd", c.cwd, "v4"}));
        EXPECT_EQ(d->user, QStringLiteral("root"));
        ASSERT_TRUE(d->startedAt.has_value());
        // It started while this test ran, a moment ago.
        EXPECT_LT(std::abs(d->startedAt->secsTo(QDateTime::currentDateTimeUtc())), 120);
        EXPECT_EQ(d->unit, std::nullopt);
        EXPECT_FALSE(d->container.has_value());
        EXPECT_EQ(stopRoute(*record), StopRoute::Process);
    }
}

TEST_F(ProcessDetailsScan, ABranchChangeShowsAtTheNextScanWithoutReadingTheProcessAgain) {
    const QString shop = folder("shop");
    const QString gitDir = shop + "/.git";
    ASSERT_TRUE(writeFile(gitDir + "/HEAD", "ref: refs/heads/main\n"));
    ListenerChild child;
    ASSERT_TRUE(child.start({"--cwd", shop, "v4"}));

    DetailedPortSource detailed(std::make_shared<OnePort>(source, child.ports().first()));
    const PortProcess* record = scanFor(detailed, child);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->details(), nullptr);
    EXPECT_EQ(record->details()->branch, QStringLiteral("main"));
    // A process read within its start tick is read again by the next scans, until one is later.
    auto inspected = detailed.cache().inspectionCount();
    for (int i = 0; i < 1000; ++i) {
        scanFor(detailed, child);
        if (detailed.cache().inspectionCount() == inspected)
            break;
        inspected = detailed.cache().inspectionCount();
    }

    // A checkout while the server runs.
    ASSERT_TRUE(replaceHead(gitDir, "ref: refs/heads/release/2.0\n"));
    record = scanFor(detailed, child);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->details()->branch, QStringLiteral("release/2.0"));
    ASSERT_TRUE(replaceHead(gitDir, "fedcba9876543210fedcba9876543210fedcba98\n"));
    record = scanFor(detailed, child);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->details()->branch, std::nullopt);
    EXPECT_EQ(record->details()->detachedAt, QStringLiteral("fedcba9"));
    // The process itself was read once.
    EXPECT_EQ(detailed.cache().inspectionCount(), inspected);
}

TEST_F(ProcessDetailsScan, AnotherUsersProcessNamesItsOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    ListenerChild child;
    ASSERT_TRUE(child.start({"--uid", "65534", "--cwd", "/", "v4"}));
    DetailedPortSource detailed(source);
    const PortProcess* record = scanFor(detailed, child);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->details(), nullptr);
    EXPECT_EQ(record->details()->user, QStringLiteral("nobody"));
    EXPECT_FALSE(record->details()->isOtherUser); // root may inspect it
}

TEST_F(ProcessDetailsScan, AReusedPidNeverShowsTheEarlierProcessesDetails) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to choose the next pid";
    // Writing ns_last_pid elsewhere would move the pids of every process beside this test.
    ASSERT_TRUE(inNamespacesOfItsOwn())
        << "needs a pid namespace of its own to choose pids in: run it through ctest "
           "(tests/support/private-pids.sh)";
    const QString first = folder("first");
    const QString second = folder("second");
    ASSERT_TRUE(writeFile(first + "/.git/HEAD", "ref: refs/heads/first-branch\n"));
    DetailedPortSource detailed(source);
    auto child = std::make_unique<ListenerChild>();
    ASSERT_TRUE(child->start({"--cwd", first, "v4"}));
    const pid_t pid = child->pid();
    const PortProcess* record = scanFor(detailed, *child);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->details()->project, QStringLiteral("first"));
    child.reset();

    // The next process gets the same pid (others on the machine may take it first: retry).
    std::unique_ptr<ListenerChild> reused;
    for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
        QFile nextPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (!nextPid.open(QIODevice::WriteOnly) || nextPid.write(QByteArray::number(pid - 1)) <= 0)
            GTEST_SKIP() << "ns_last_pid cannot be written here";
        nextPid.close();
        auto candidate = std::make_unique<ListenerChild>();
        ASSERT_TRUE(candidate->start({"--cwd", second, "v4"}));
        if (candidate->pid() == pid)
            reused = std::move(candidate);
    }
    if (!reused)
        GTEST_SKIP() << "pid " << pid << " was taken by another process each time";
    record = scanFor(detailed, *reused);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->pid(), pid);
    ASSERT_NE(record->details(), nullptr);
    EXPECT_EQ(record->details()->cwd, second);
    EXPECT_EQ(record->details()->project, std::nullopt);
    EXPECT_EQ(record->details()->branch, std::nullopt);
}

TEST_F(ProcessDetailsScan, WorkTreeFilesThatAreNoSmallRegularFileLeaveTheBranchUnknownWithWhy) {
    struct Case {
        const char* name; // also its work tree's folder
        std::function<bool(const QString& gitDir)> makeHead;
        std::optional<QString> branch;
        std::optional<QString> why; // branchUnknown
    };
    const QString prefix = QStringLiteral("ref: refs/heads/");
    const QString longest(WorkTreeReader::fileCap - prefix.size() - 1, u'b');
    const std::vector<Case> cases = {
        {"a-FIFO",
         [](const QString& g) { return ::mkfifo(QFile::encodeName(g + "/HEAD"), 0600) == 0; },
         std::nullopt, QStringLiteral("HEAD is not a regular file")},
        {"a-link-to-dev-zero",
         [](const QString& g) {
             return QFile::link(QStringLiteral("/dev/zero"), g + QStringLiteral("/HEAD"));
         },
         std::nullopt, QStringLiteral("HEAD is not a regular file")},
        {"a-folder", [](const QString& g) { return QDir().mkpath(g + QStringLiteral("/HEAD")); },
         std::nullopt, QStringLiteral("HEAD is not a regular file")},
        {"a-10-MB-ref",
         [](const QString& g) {
             return writeFile(g + "/HEAD", "ref: refs/heads/" + QByteArray(10 << 20, 'a') + "\n");
         },
         std::nullopt, QStringLiteral("HEAD is larger than 4096 bytes")},
        {"a-ref-of-the-largest-size",
         [&](const QString& g) {
             return writeFile(g + "/HEAD", (prefix + longest + "\n").toUtf8());
         },
         longest, std::nullopt},
    };
    std::vector<std::unique_ptr<ListenerChild>> children;
    for (const Case& c : cases) {
        const QString tree = folder(QString::fromUtf8(c.name));
        ASSERT_TRUE(QDir().mkpath(tree + "/.git"));
        ASSERT_TRUE(c.makeHead(tree + "/.git")) << c.name;
        children.push_back(std::make_unique<ListenerChild>());
        ASSERT_TRUE(children.back()->start({"--cwd", tree, "v4"})) << c.name;
    }
    // A .git file that is a FIFO makes no work tree; one larger than any git folder's path is a
    // work tree without a branch, and so is a linked work tree whose git folder holds a FIFO for
    // HEAD.
    const QString fifoFile = folder("fifo-dot-git");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoFile + "/.git"), 0600), 0);
    const QString linked = folder("linked");
    ASSERT_TRUE(writeFile(linked + "/.git", "gitdir: ../elsewhere/.git\n"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("elsewhere/.git")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("elsewhere/.git/HEAD")), 0600), 0);
    const QString bigFile = folder("big-dot-git");
    ASSERT_TRUE(writeFile(bigFile + "/.git", "gitdir: " + QByteArray(8192, 'x') + "\n"));
    ListenerChild inFifoFile;
    ASSERT_TRUE(inFifoFile.start({"--cwd", fifoFile, "v4"}));
    ListenerChild inBigFile;
    ASSERT_TRUE(inBigFile.start({"--cwd", bigFile, "v4"}));
    ListenerChild inLinked;
    ASSERT_TRUE(inLinked.start({"--cwd", linked, "v4"}));

    DetailedPortSource detailed(source);
    const PortList ports = settledScan(detailed);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const PortProcess* record = recordOn(ports, children[i]->ports().first());
        ASSERT_TRUE(record && record->details());
        const ProcessDetails* d = record->details();
        EXPECT_EQ(d->project, QString::fromUtf8(c.name));
        EXPECT_EQ(d->branch, c.branch);
        EXPECT_EQ(d->branchUnknown, c.why);
        EXPECT_EQ(d->projectUnknown, std::nullopt);
    }
    const PortProcess* record = recordOn(ports, inFifoFile.ports().first());
    ASSERT_TRUE(record && record->details());
    EXPECT_EQ(record->details()->project, std::nullopt);
    EXPECT_EQ(record->details()->projectUnknown, std::nullopt);
    record = recordOn(ports, inBigFile.ports().first());
    ASSERT_TRUE(record && record->details());
    EXPECT_EQ(record->details()->project, QStringLiteral("big-dot-git"));
    EXPECT_EQ(record->details()->branch, std::nullopt);
    EXPECT_EQ(record->details()->branchUnknown,
              QStringLiteral("its .git file is larger than 4096 bytes"));
    record = recordOn(ports, inLinked.ports().first());
    ASSERT_TRUE(record && record->details());
    EXPECT_EQ(record->details()->project, QStringLiteral("linked"));
    EXPECT_EQ(record->details()->branch, std::nullopt);
    EXPECT_EQ(record->details()->branchUnknown, QStringLiteral("HEAD is not a regular file"));
}

TEST_F(ProcessDetailsScan, AProcessThatExecutesAnotherProgramIsReadAgain) {
    // Binds in a work tree, then, when told, goes to /tmp and becomes /bin/sleep, keeping its
    // socket, its pid and its start time. Only async-signal-safe calls after the fork.
    const QString shop = folder("shop");
    ASSERT_TRUE(writeFile(shop + "/.git/HEAD", "ref: refs/heads/main\n"));
    const QByteArray shopPath = QFile::encodeName(shop);
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::chdir(shopPath.constData()) != 0)
            ::_exit(1);
        const std::uint16_t port = ntohs(address.sin_port);
        char byte = 0;
        if (::write(ready[1], &port, sizeof port) != sizeof port || ::read(go[0], &byte, 1) != 1 ||
            ::chdir("/tmp") != 0)
            ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    struct Ended {
        pid_t pid;
        int go;
        ~Ended() {
            ::close(go);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ended{pid, go[1]};
    std::uint16_t port = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
    ::close(ready[0]);

    DetailedPortSource detailed(std::make_shared<OnePort>(source, port));
    PortList ports = settledScan(detailed);
    const PortProcess* record = recordOn(ports, port);
    ASSERT_TRUE(record && record->details());
    EXPECT_EQ(record->details()->cwd, shop);
    EXPECT_EQ(record->details()->project, QStringLiteral("shop"));
    EXPECT_EQ(record->details()->branch, QStringLiteral("main"));

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    // Once it runs the new program: named, with its arguments laid out.
    ASSERT_TRUE(vettra::test::waitFor(
        [&] {
            return procText(QStringLiteral("/proc/%1/comm").arg(pid)) == u"sleep" &&
                   !procText(QStringLiteral("/proc/%1/cmdline").arg(pid)).isEmpty();
        },
        30000));
    ports = settledScan(detailed);
    record = recordOn(ports, port);
    ASSERT_TRUE(record && record->details());
    EXPECT_EQ(record->pid(), pid);
    EXPECT_EQ(record->processName(), QStringLiteral("sleep"));
    EXPECT_EQ(record->details()->command, (QStringList{"sleep", "600"}));
    EXPECT_EQ(record->details()->cwd, QStringLiteral("/tmp"));
    EXPECT_EQ(record->details()->project, std::nullopt);
    EXPECT_EQ(record->details()->branch, std::nullopt);
}

TEST_F(ProcessDetailsScan, AFolderWhoseFileSystemNeverAnswersHoldsUpNoListingAndNoStop) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a FUSE file system";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "SKIPPED: /dev/fuse is missing here, so no FUSE file system can stand in "
                        "for a dead network mount";
    ASSERT_TRUE(inNamespacesOfItsOwn())
        << "needs a mount namespace of its own to mount in: run it through ctest "
           "(tests/support/private-pids.sh)";
    const QString shop = folder("shop");
    ASSERT_TRUE(writeFile(shop + "/.git/HEAD", "ref: refs/heads/main\n"));
    ListenerChild healthy;
    ASSERT_TRUE(healthy.start({"--cwd", shop, "v4"}));
    ListenerChild bystander;
    ASSERT_TRUE(bystander.start({"--cwd", shop, "v4"}));

    const QString point = dir.filePath("nfs");
    SilentMount mount(point, {"work", "other", "third"});
    ASSERT_TRUE(mount.isMounted()) << "silent_fs.py could not mount (python3-fusepy missing?)";
    ListenerChild inWork;
    ASSERT_TRUE(inWork.start({"--cwd", point + "/work", "v4"}));
    ListenerChild inOther;
    ASSERT_TRUE(inOther.start({"--cwd", point + "/other", "v4"}));
    ListenerChild inThird;
    ASSERT_TRUE(inThird.start({"--cwd", point + "/third", "v4"}));

    // The terminal tool lists everything, the project of the hung folders unknown with why, and
    // ends although its reader of them never will.
    const auto cli = [](const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral(VETTRA_CLI), QStringList{"--source", "native"} + arguments);
        const bool finished = process->waitForFinished(120000);
        return std::make_pair(finished, std::move(process));
    };
    auto [listed, list] = cli({"list", "--wide"});
    ASSERT_TRUE(listed) << "list --wide did not end";
    EXPECT_EQ(list->exitCode(), 0);
    const QString table = QString::fromUtf8(list->readAllStandardOutput());
    const QString notes = QString::fromUtf8(list->readAllStandardError());
    const auto row = [&](const ListenerChild& child) {
        for (const QString& line : table.split(u'\n')) {
            if (line.startsWith(QString::number(child.ports().first()) + u' '))
                return line.simplified().split(u' ');
        }
        return QStringList();
    };
    // PORT PID PROCESS SCOPE USER STARTED (a date and a time) PROJECT BRANCH ...
    ASSERT_GE(row(healthy).size(), 9) << table.toStdString();
    EXPECT_EQ(row(healthy).mid(7, 2), (QStringList{"shop", "main"})) << table.toStdString();
    for (const ListenerChild* hung : {&inWork, &inOther}) {
        ASSERT_GE(row(*hung).size(), 9) << table.toStdString();
        EXPECT_EQ(row(*hung).mid(7, 2), (QStringList{"?", "?"})) << table.toStdString();
        EXPECT_TRUE(notes.contains(QStringLiteral(":%1 (pid %2): project and branch unknown: its "
                                                  "folder's file system does not answer")
                                       .arg(hung->ports().first())
                                       .arg(hung->pid())))
            << notes.toStdString();
    }
    // A stop of another port neither waits for them.
    auto [killed, kill] = cli({"kill", QString::number(bystander.ports().first())});
    ASSERT_TRUE(killed) << "kill did not end";
    EXPECT_EQ(kill->exitCode(), 0) << kill->readAllStandardError().toStdString();
    EXPECT_EQ(bystander.deathSignal(10000), SIGTERM);

    // In the panel's scans: the listing comes, the hung folders' projects unknown; their mount
    // has two readers at most, however many of its folders wait.
    const std::vector<std::pair<const ListenerChild*, QString>> hung = {
        {&inWork, point + "/work"}, {&inOther, point + "/other"}, {&inThird, point + "/third"}};
    {
        const quint64 since = ticksNow();
        DetailedPortSource detailed(source);
        const auto allUnanswered = [&](const PortList& ports) {
            for (const auto& [child, cwd] : hung) {
                const PortProcess* record = recordOn(ports, child->ports().first());
                if (!record || !record->details() ||
                    record->details()->projectUnknown !=
                        QStringLiteral("its folder's file system does not answer"))
                    return false;
            }
            return true;
        };
        PortList ports = detailed.scan();
        for (const auto& [child, cwd] : hung) {
            const PortProcess* record = recordOn(ports, child->ports().first());
            ASSERT_TRUE(record && record->details());
            EXPECT_EQ(record->details()->cwd, cwd);
            EXPECT_FALSE(record->details()->command.isEmpty());
            EXPECT_EQ(record->details()->project, std::nullopt);
            EXPECT_TRUE(record->details()->projectUnknown.has_value());
        }
        ASSERT_TRUE(
            vettra::test::waitFor([&] { return allUnanswered(ports = detailed.scan()); }, 60000));
        // Past the time after which a mount may have a second reader: still two, not three.
        QThread::msleep(2 * 1000 + 500);
        ports = detailed.scan();
        ports = detailed.scan();
        EXPECT_TRUE(allUnanswered(ports));
        EXPECT_EQ(readerChildren(since), 2);
    } // the cache goes without waiting for its readers, stuck in the kernel until the mount ends

    // A work tree beside healthy ones whose HEAD leads into the silent mount holds up only its
    // own details: the folders of its file system read after it still come.
    const QString trap = folder("trap");
    ASSERT_TRUE(QDir().mkpath(trap + "/.git"));
    ASSERT_TRUE(QFile::link(point + "/work/HEAD", trap + "/.git/HEAD"));
    ListenerChild inTrap;
    ASSERT_TRUE(inTrap.start({"--cwd", trap, "v4"}));
    DetailedPortSource detailed(source);
    PortList ports = detailed.scan();
    const PortProcess* record = recordOn(ports, inTrap.ports().first());
    ASSERT_TRUE(record && record->details());
    EXPECT_TRUE(record->details()->projectUnknown.has_value());
    const QString later = folder("later");
    ASSERT_TRUE(writeFile(later + "/.git/HEAD", "ref: refs/heads/late\n"));
    ListenerChild inLater;
    ASSERT_TRUE(inLater.start({"--cwd", later, "v4"}));
    EXPECT_TRUE(vettra::test::waitFor(
        [&] {
            ports = detailed.scan();
            record = recordOn(ports, inLater.ports().first());
            return record && record->details() && record->details()->branch == u"late";
        },
        60000));
    record = recordOn(ports, inTrap.ports().first());
    ASSERT_TRUE(record && record->details());
    EXPECT_EQ(record->details()->project, std::nullopt);
}

// The ends of reflogs that doctor reads: regular files only, the end of a long one, and a git
// folder whose file system never answers costs only its own reflog.
TEST_F(ProcessDetailsScan, ReflogEndsAreReadApartFromAFileSystemThatNeverAnswers) {
    const QString plain = folder("plain/.git");
    ASSERT_TRUE(writeFile(plain + "/logs/HEAD", "one line\n"));
    const QString longer = folder("long/.git");
    QByteArray many;
    while (many.size() <= WorkTreeReader::reflogCap)
        many += "0123456789abcdef0123456789abcdef0123456789 a line of the log\n";
    ASSERT_TRUE(writeFile(longer + "/logs/HEAD", many + "the last line\n"));
    const QString fifo = folder("fifo/.git");
    ASSERT_TRUE(QDir().mkpath(fifo + "/logs"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo + "/logs/HEAD").constData(), 0600), 0);
    QStringList gitDirs{plain, longer, fifo, folder("none/.git")};

    std::optional<SilentMount> mount;
    // As root with FUSE (CI), a git folder on a mount that never answers too.
    if (::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0) {
        ASSERT_TRUE(inNamespacesOfItsOwn()) << "mounts only in a mount namespace of its own";
        mount.emplace(dir.filePath("nfs"), QStringList{"repo"});
        ASSERT_TRUE(mount->isMounted()) << "silent_fs.py could not mount";
        gitDirs.append(dir.filePath("nfs/repo"));
    }
    const QHash<QString, ReflogEnd> ends = readReflogEnds(gitDirs, std::chrono::milliseconds(1500));
    EXPECT_EQ(ends.value(plain).text, QByteArray("one line\n"));
    EXPECT_TRUE(ends.value(plain).isWhole);
    ASSERT_TRUE(ends.contains(longer));
    EXPECT_FALSE(ends.value(longer).isWhole);
    EXPECT_EQ(ends.value(longer).text.size(), WorkTreeReader::reflogCap);
    EXPECT_TRUE(ends.value(longer).text.endsWith("the last line\n"));
    EXPECT_EQ(ends.keys().size(), 2) << "a FIFO, a missing log or a silent mount was read";
}

TEST_F(ProcessDetailsScan, AServiceUnitFromTheProcessesCgroup) {
    TestCgroup cgroup(QStringLiteral("system.slice/postgresql@15-main.service"));
    if (!cgroup.isUsable())
        GTEST_SKIP() << "no writable name=systemd cgroup hierarchy";
    {
        ListenerChild child;
        ASSERT_TRUE(child.start({"v4"}));
        ASSERT_TRUE(cgroup.add(child.pid()));
        DetailedPortSource detailed(source);
        const PortProcess* record = scanFor(detailed, child);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->details()->unit, QStringLiteral("postgresql@15-main.service"));
    }
}

TEST_F(ProcessDetailsScan, ATransientScopeOfTheUsersManager) {
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.isEmpty() || !QFileInfo::exists(runtime + "/systemd/private") ||
        QProcess::execute("systemctl", {"--user", "is-system-running", "--quiet"}) < 0)
        GTEST_SKIP()
            << "no systemd user manager for this user (no $XDG_RUNTIME_DIR/systemd/private)";
    const QString unit = QStringLiteral("vettra-test-%1.scope").arg(::getpid());
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start("systemd-run",
              {"--user", "--scope", "--quiet", "--unit", unit, ListenerChild::executable(), "v4"});
    ASSERT_TRUE(run.waitForReadyRead(20000));
    const QList<QByteArray> words = run.readLine().trimmed().split(' ');
    ASSERT_EQ(words.size(), 2);
    const int port = words[1].toInt();
    DetailedPortSource detailed(source);
    const PortList ports = detailed.scan();
    const PortProcess* record = recordOn(ports, port);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->details()->unit, unit);
    run.kill();
    run.waitForFinished();
}

// ---- containers -------------------------------------------------------------------------------

// A listener stop that signals no process: it runs signalled instead.
ListenerStop signalling(std::function<void()> signalled) {
    return ListenerStop([signalled = std::move(signalled)](qint64, std::optional<quint64>) {
        signalled();
        return Termination::settled(TerminationOutcome::ExitedOnTerm);
    });
}

TEST_F(ProcessDetailsScan, AContainerPortIsNamedByTheEngineAndStoppedThroughIt) {
    ListenerChild proxy;
    ASSERT_TRUE(proxy.start({"--name", "docker-proxy", "v4"}));
    const int port = proxy.ports().first();
    const QByteArray json =
        QStringLiteral(R"([{"Id":"%1","Names":["/shop-web"],"Image":"nginx:1.27",
        "Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":%2,"Type":"tcp"}]},
        {"Id":"%3","Names":["/other"],"Image":"redis","Ports":[]}])")
            .arg(containerId)
            .arg(port)
            .arg(QString(64, u'e'))
            .toUtf8();
    FakeEngine engine(json);
    ASSERT_TRUE(engine.isListening());
    EngineHost host(engine.socket());

    DetailedPortSource detailed(source);
    const PortProcess* record = scanFor(detailed, proxy);
    ASSERT_NE(record, nullptr);
    const ProcessDetails* d = record->details();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isContainerProxy);
    ASSERT_TRUE(d->container.has_value());
    EXPECT_EQ(d->container->name, QStringLiteral("shop-web"));
    EXPECT_EQ(d->container->image, QStringLiteral("nginx:1.27"));
    EXPECT_EQ(d->container->id, containerId);
    ASSERT_EQ(stopRoute(*record), StopRoute::Container);

    // Stopping goes to the engine; the proxy process is never signalled.
    bool terminated = false;
    signalling([&] { terminated = true; }).start(*record);
    ASSERT_TRUE(vettra::test::waitFor([&] { return engine.wasAskedToStop(containerId); }, 20000));
    EXPECT_FALSE(terminated);
    EXPECT_EQ(proxy.waitForExit(300), std::nullopt);
}

// The pid of the one child of pid (the process unshare --fork starts), or -1.
pid_t onlyChildOf(pid_t pid) {
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> pids = children.readAll().trimmed().split(' ');
    bool ok = false;
    const pid_t child = pids.size() == 1 ? pid_t(pids.first().toInt(&ok)) : -1;
    return ok ? child : -1;
}

// A cgroup is named by whoever makes it (a user's own scope may be called docker-ID.scope): a
// listener in one is the container's only when the engine says so, by a published port on the
// listener's address or by the container's own namespaces holding it. Otherwise it is a process
// as any other, stopped as such, and the container is never asked to stop.
TEST_F(ProcessDetailsScan, AListenerInAContainersCgroupIsTheContainersOnlyWhenTheEngineSaysSo) {
    struct Case {
        const char* label;
        const char* ports;    // the container's published ports, %1 the listener's port
        bool ownPidNamespace; // the listener runs in a pid namespace of its own
        const char* statePid; // the container's process as the engine names it: "listener"
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"the cgroup's name alone", "[]", false, nullptr, false},
        {"published on the listener's address",
         R"([{"IP":"127.0.0.1","PrivatePort":5432,"PublicPort":%1,"Type":"tcp"}])", false, nullptr,
         true},
        {"published on another address",
         R"([{"IP":"127.0.0.2","PrivatePort":5432,"PublicPort":%1,"Type":"tcp"}])", false, nullptr,
         false},
        {"the engine names a process of this pid namespace", "[]", false, "1", false},
        {"the container's own pid namespace holds it", "[]", true, "listener", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestCgroup cgroup(QStringLiteral("system.slice/docker-%1.scope").arg(containerId));
        if (!cgroup.isUsable())
            GTEST_SKIP() << "no writable name=systemd cgroup hierarchy";
        ListenerChild child;
        if (c.ownPidNamespace)
            ASSERT_TRUE(
                child.start({"--pid", "--fork", "--kill-child", ListenerChild::executable(), "v4"},
                            QStringLiteral("/usr/bin/unshare")));
        else
            ASSERT_TRUE(child.start({"v4"}));
        const pid_t listener = c.ownPidNamespace ? onlyChildOf(child.pid()) : child.pid();
        ASSERT_GT(listener, 0);
        ASSERT_TRUE(cgroup.add(listener));
        const int port = child.ports().first();
        FakeEngine engine(
            QStringLiteral(R"([{"Id":"%1","Names":["/shop-db"],"Image":"postgres:16","Ports":%2}])")
                .arg(containerId, QString::fromLatin1(c.ports).arg(port))
                .toUtf8());
        if (c.statePid) {
            const QString pid = qstrcmp(c.statePid, "listener") == 0 ? QString::number(listener)
                                                                     : QString(c.statePid);
            engine.setInspection(
                containerId,
                QStringLiteral(R"({"Id":"%1","State":{"Pid":%2}})").arg(containerId, pid).toUtf8());
        }
        EngineHost host(engine.socket());
        DetailedPortSource detailed(source);
        last = detailed.scan();
        const PortProcess* record = recordOn(last, port);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->pid(), listener);
        const ProcessDetails* d = record->details();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->unit, std::nullopt);
        EXPECT_EQ(d->project, std::nullopt); // its folders are the container's
        bool terminated = false;
        signalling([&] { terminated = true; }).start(*record);
        if (c.confirmed) {
            ASSERT_TRUE(d->container);
            EXPECT_EQ(d->container->name, QStringLiteral("shop-db"));
            EXPECT_EQ(d->container->image, QStringLiteral("postgres:16"));
            EXPECT_EQ(stopRoute(*record), StopRoute::Container);
            EXPECT_TRUE(
                vettra::test::waitFor([&] { return engine.wasAskedToStop(containerId); }, 20000));
            EXPECT_FALSE(terminated);
        } else {
            EXPECT_FALSE(d->container && d->container->name) << "named by its cgroup alone";
            EXPECT_EQ(stopRoute(*record), StopRoute::Process);
            EXPECT_TRUE(terminated);
            EXPECT_FALSE(engine.wasAskedToStop(containerId));
        }
    }
}

TEST_F(ProcessDetailsScan, AnEngineThatFailsLeavesTheProxyUnnamedAndUnstoppable) {
    const std::vector<std::pair<const char*, FakeEngine::Mode>> faults = {
        {"hangs", FakeEngine::Mode::Hang},
        {"garbage", FakeEngine::Mode::Garbage},
        {"server error", FakeEngine::Mode::ServerError},
        {"floods", FakeEngine::Mode::Flood},
    };
    ListenerChild proxy;
    ASSERT_TRUE(proxy.start({"--name", "docker-proxy", "v4"}));
    const QByteArray json = QStringLiteral(R"([{"Id":"%1","Names":["/web"],"Image":"nginx",
        "Ports":[{"PublicPort":%2,"Type":"tcp"}]}])")
                                .arg(containerId)
                                .arg(proxy.ports().first())
                                .toUtf8();
    for (const auto& [label, mode] : faults) {
        SCOPED_TRACE(label);
        FakeEngine engine(json, mode);
        EngineHost host(engine.socket());
        DetailedPortSource detailed(source);
        const PortProcess* record = scanFor(detailed, proxy);
        ASSERT_NE(record, nullptr);
        const ProcessDetails* d = record->details();
        ASSERT_NE(d, nullptr);
        // What /proc tells is still there.
        EXPECT_FALSE(d->command.isEmpty());
        EXPECT_TRUE(d->isContainerProxy);
        EXPECT_FALSE(d->container.has_value());
        // Killing the proxy would leave the container running: no stop at all.
        EXPECT_EQ(stopRoute(*record), StopRoute::None);
    }
    // No socket at all.
    EngineHost nowhere(dir.filePath("no-such.sock"));
    DetailedPortSource detailed(source);
    const PortProcess* record = scanFor(detailed, proxy);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(stopRoute(*record), StopRoute::None);
}
