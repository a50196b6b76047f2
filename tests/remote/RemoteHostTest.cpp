/*
 * Tests the remote listing, watching and stopping of listeners through a real ssh connection to a
 * host the suite sets up itself. One SshHost serves the whole suite, while each test gets its own
 * runtime folder for the ssh master sockets. Some tests call the library, with listRemotePorts,
 * stopRemoteProcess or RemoteHostWatcher, and some run the command line program and read its
 * status and output. Since the host is shared, a test that stops the daemon or covers a tool
 * brings it back.
 */
#include "SshHost.h"
#include "TestEnvironment.h"

#include "remote/RemoteHost.h"
#include "scanner/PortScanner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace vettra {
namespace {

test::SshHost* host = nullptr;

class RemoteHostTest : public ::testing::Test {
protected:
    // FAIL ends only this function. The pointer is set back to null so that SetUp then fails each
    // test in place of using a host that never started.
    static void SetUpTestSuite() {
        host = new test::SshHost;
        const QString why = host->start();
        if (!why.isEmpty()) {
            delete host;
            host = nullptr;
            FAIL() << "the test's ssh host could not be made: " << why.toStdString();
        }
    }
    static void TearDownTestSuite() {
        delete host;
        host = nullptr;
    }
    // Takes away a vettra-cli that an earlier test may have put on the host, since its presence
    // decides which mode a listing uses.
    void SetUp() override {
        ASSERT_NE(host, nullptr);
        host->setVettraCli({});
        ASSERT_TRUE(runtime.isValid());
    }

    // ssh as the app runs it, with master sockets in the test's own runtime folder.
    SshOptions options(int connectTimeout = 5) const {
        SshOptions o;
        o.configFile = host->configFile();
        o.controlFolder = runtime.path();
        o.connectTimeoutSeconds = connectTimeout;
        return o;
    }
    static SshDestination box() { return *SshDestination::check(QStringLiteral("box")); }

    // The status stays -1 when the program crashed or ran out of time, which no normal exit code
    // can be.
    struct Cli {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs the built vettra-cli as a user would, pointed by two environment variables at the
    // test's ssh configuration and runtime folder. On a timeout it is killed and waited for, and
    // what it printed is dropped.
    Cli cli(const QStringList& arguments, int timeoutMs = 60000) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VETTRA_SSH_CONFIG"), host->configFile());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VETTRA_CLI), arguments);
        Cli c;
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return c;
        }
        c.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        c.out = p.readAllStandardOutput();
        c.err = p.readAllStandardError();
        return c;
    }

    QTemporaryDir runtime;
};

// Spins the event loop until done() holds or the deadline passes.
template <typename Done> bool waitUntil(Done done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // done() is tested before the deadline, so a condition met during the last sleep still counts.
    // Work that rests on this thread's event loop goes on in between.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

// Binds a fake over a tool of the host, in its mount namespace only, for as long as it lives.
struct HostFake {
    // The script is put between single quotes in the host's shell, so it can't hold one itself.
    // For /usr/bin/ss the fake is written to /run/fake-ss and mounted over the tool; the real file
    // isn't changed, and unmounting uncovers it again.
    HostFake(const QString& path, const QString& script)
        : target(path) {
        host->run(QStringLiteral("printf '%s\\n' '#!/bin/sh' '%1' > /run/fake-%2 && chmod +x "
                                 "/run/fake-%2 && mount --bind /run/fake-%2 %3")
                      .arg(script, QFileInfo(path).fileName(), path));
    }
    ~HostFake() { host->run(QStringLiteral("umount %1").arg(target)); }
    QString target;
};

TEST_F(RemoteHostTest, ListsTheHostsListenersInEachModeAndNotTheLocalOnes) {
    const qint64 web = host->startListener(7301, "webby");
    // The last argument makes dbby listen for local connections only, which isLocalOnly tells
    // apart below.
    const qint64 db = host->startListener(7302, "dbby", false, true);
    ASSERT_GT(web, 0);
    ASSERT_GT(db, 0);
    // A port of this machine only: never in the host's list.
    QTcpServer local;
    ASSERT_TRUE(local.listen(QHostAddress::LocalHost, 7303));

    struct Case {
        const char* name;
        bool withCli;
        bool withoutSs;
        RemoteScan::Mode mode;
    };
    const Case cases[] = {
        {"vettra-cli on the host's PATH", true, false, RemoteScan::Mode::VettraCli},
        {"ss", false, false, RemoteScan::Mode::Ss},
        {"no ss: /proc/net/tcp", false, true, RemoteScan::Mode::ProcNet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->setVettraCli(c.withCli ? QStringLiteral(VETTRA_CLI) : QString());
        // Empty unless the case hides ss. It is made anew in each round, so the mount goes when
        // the round ends.
        std::optional<HostFake> noSs;
        if (c.withoutSs)
            noSs.emplace(QStringLiteral("/usr/bin/ss"), QStringLiteral("exit 1"));
        const RemoteScan scan = listRemotePorts(options(), box());
        ASSERT_FALSE(scan.failure) << scan.failure->toStdString();
        EXPECT_EQ(scan.mode, c.mode);
        const PortProcess* w = firstRecordFor(scan.ports, 7301);
        const PortProcess* d = firstRecordFor(scan.ports, 7302);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(w->pid(), web);
        EXPECT_EQ(w->processName(), "webby");
        EXPECT_TRUE(w->startTime());
        EXPECT_FALSE(w->isLocalOnly());
        EXPECT_EQ(d->pid(), db);
        EXPECT_TRUE(d->isLocalOnly());
        EXPECT_EQ(firstRecordFor(scan.ports, 7303), nullptr);
        EXPECT_NE(firstRecordFor(scan.ports, 2222), nullptr); // the host's own sshd
    }

    // The command line names the host in every record.
    const Cli list = cli({"--host", "box", "list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err.toStdString();
    // Without this an empty or unreadable list would pass, as the loop would check nothing.
    bool found = false;
    for (const QJsonValue& v : QJsonDocument::fromJson(list.out).array()) {
        EXPECT_EQ(v[QStringLiteral("host")].toString(), "box");
        found = found || v[QStringLiteral("port")].toInt() == 7301;
    }
    EXPECT_TRUE(found) << list.out.toStdString();
}

TEST_F(RemoteHostTest, KillStopsThePoliteForcesTheStubbornAndReportsPerPort) {
    const qint64 polite = host->startListener(7311, "polite");
    // The third argument makes the listener outlast the first, polite request to stop, which is
    // why it is reported as forced and not as stopped.
    const qint64 stubborn = host->startListener(7312, "stubborn", true);
    ASSERT_GT(polite, 0);
    ASSERT_GT(stubborn, 0);

    const Cli kill = cli({"kill", "--host", "box", "7311", "7312"});
    EXPECT_EQ(kill.status, 0) << kill.out.toStdString() << kill.err.toStdString();
    EXPECT_TRUE(
        kill.out.contains(QStringLiteral("box:7311 stopped (polite, pid %1)").arg(polite).toUtf8()))
        << kill.out.toStdString();
    EXPECT_TRUE(kill.out.contains(
        QStringLiteral("box:7312 forced (stubborn, pid %1)").arg(stubborn).toUtf8()))
        << kill.out.toStdString();
    EXPECT_FALSE(host->isRunning(polite));
    EXPECT_FALSE(host->isRunning(stubborn));

    const Cli again = cli({"--host", "box", "kill", "7311"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.out.contains("box:7311 nothing listening")) << again.out.toStdString();
}

TEST_F(RemoteHostTest, AStopOfAListedProcessWhosePidWasHandedOnSignalsNothing) {
    const qint64 first = host->startListener(7321, "first");
    ASSERT_GT(first, 0);
    const RemoteScan listed = listRemotePorts(options(), box());
    ASSERT_FALSE(listed.failure);
    const PortProcess* was = firstRecordFor(listed.ports, 7321);
    ASSERT_NE(was, nullptr);
    ASSERT_TRUE(was->startTime());

    // The listed process ends, and the host gives its pid to a new listener on the same port.
    host->run(QStringLiteral("kill -KILL %1").arg(first));
    ASSERT_TRUE(waitUntil([&] { return !host->isRunning(first); }, 5000));
    const qint64 second = host->startListener(7321, "second", false, false, first);
    ASSERT_EQ(second, first) << "the host did not hand the pid on";

    // The pid now names the second process, but the start time is the first one's. The mismatch is
    // what gives Replaced, and it has to be found before any signal is sent.
    const RemoteStopOutcome outcome =
        stopRemoteProcess(options(), box(), was->pid(), *was->startTime());
    EXPECT_EQ(outcome, RemoteStopOutcome::Replaced);
    EXPECT_TRUE(host->isRunning(second));
}

TEST_F(RemoteHostTest, ASectionSaysTheSshdWentAwayWhileLocalPortsGoOnAndReconnects) {
    // Polled through sh, and streamed through the host's own vettra-cli watch.
    for (const bool withCli : {false, true}) {
        SCOPED_TRACE(withCli ? "vettra-cli watch" : "sh");
        host->setVettraCli(withCli ? QStringLiteral(VETTRA_CLI) : QString());
        // Another port for the second round, because the steady listener of the first may still
        // hold 7331.
        const int port = withCli ? 7332 : 7331;
        ASSERT_GT(host->startListener(port, "steady"), 0);
        RemoteHostWatcher watcher(box(), options());
        PortScanner local;
        // Declared before the subscription that writes to it by reference, so that the
        // subscription ends first when the round does.
        RemoteHostState state;
        const Cancellable s =
            watcher.state().subscribe([&](const RemoteHostState& v) { state = v; });
        watcher.start();
        local.start();
        ASSERT_TRUE(waitUntil(
            [&] {
                return state.connection == RemoteHostState::Connection::Connected &&
                       firstRecordFor(state.ports, port);
            },
            30000));
        EXPECT_EQ(state.mode, withCli ? RemoteScan::Mode::VettraCli : RemoteScan::Mode::Ss);
        // A listener that comes later is seen, and one that ends leaves.
        const qint64 late = host->startListener(port + 10, "late");
        ASSERT_GT(late, 0);
        ASSERT_TRUE(waitUntil([&] { return firstRecordFor(state.ports, port + 10); }, 20000));
        EXPECT_EQ(firstRecordFor(state.ports, port + 10)->pid(), late);
        EXPECT_TRUE(firstRecordFor(state.ports, port + 10)->startTime());
        host->run(QStringLiteral("kill %1").arg(late));
        ASSERT_TRUE(waitUntil([&] { return !firstRecordFor(state.ports, port + 10); }, 20000));

        host->stopSshd();
        ASSERT_TRUE(waitUntil(
            [&] { return state.connection == RemoteHostState::Connection::Failed; }, 30000));
        EXPECT_FALSE(state.reason.isEmpty());
        // The last listing stays beside the reason; the local list goes on meanwhile.
        EXPECT_NE(firstRecordFor(state.ports, port), nullptr);
        // A port opened only now proves that the local scanner is still at work; an older entry
        // could be left from before the connection failed.
        QTcpServer opened;
        ASSERT_TRUE(opened.listen(QHostAddress::LocalHost, 0));
        EXPECT_TRUE(waitUntil(
            [&] { return firstRecordFor(local.ports().value(), opened.serverPort()); }, 20000));
        EXPECT_EQ(state.connection, RemoteHostState::Connection::Failed);

        ASSERT_EQ(host->startSshd(), QString());
        EXPECT_TRUE(waitUntil(
            [&] { return state.connection == RemoteHostState::Connection::Connected; }, 60000))
            << state.reason.toStdString();
    }
}

TEST_F(RemoteHostTest, WatchPrintsTheHostsChangesAndAClosedWatcherEndsItsMaster) {
    // Not run through cli(), which waits for the program to end; watch runs on until it is killed.
    QProcess watch;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VETTRA_SSH_CONFIG"), host->configFile());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    watch.setProcessEnvironment(env);
    watch.start(QStringLiteral(VETTRA_CLI), {"watch", "--host", "box", "--json"});
    QByteArray seen;
    auto waitFor = [&](const QByteArray& text) {
        return waitUntil(
            [&] {
                seen += watch.readAllStandardOutput();
                return seen.contains(text);
            },
            20000);
    };
    // The host's own sshd on 2222 marks the first listing as received. The listener started after
    // it is then a change, reported as opened.
    ASSERT_TRUE(waitFor("\"port\":2222")) << seen.toStdString();
    const qint64 pid = host->startListener(7351, "late");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor("\"port\":7351")) << seen.toStdString();
    for (const QByteArray& line : seen.split('\n')) {
        if (!line.contains("\"port\":7351"))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        EXPECT_EQ(o["event"].toString(), "opened");
        EXPECT_EQ(o["host"].toString(), "box");
        EXPECT_EQ(o["pid"].toInteger(), pid);
    }
    host->run(QStringLiteral("kill %1").arg(pid));
    EXPECT_TRUE(waitFor("{\"event\":\"closed\"")) << seen.toStdString();
    watch.kill();
    watch.waitForFinished();

    // The app's watcher keeps one master for the host, and ends it when it goes.
    QTemporaryDir own;
    SshOptions o = options();
    // A folder of its own, so that sockets left by the command line run above don't count.
    o.controlFolder = own.path();
    {
        RemoteHostWatcher watcher(box(), o);
        RemoteHostState state;
        const Cancellable s =
            watcher.state().subscribe([&](const RemoteHostState& v) { state = v; });
        watcher.start();
        ASSERT_TRUE(waitUntil(
            [&] { return state.connection == RemoteHostState::Connection::Connected; }, 20000));
        // QDir lists sockets under QDir::System, so the one entry is the master's control socket.
        EXPECT_EQ(QDir(own.path()).entryList(QDir::System | QDir::NoDotAndDotDot).size(), 1);
    }
    // The watcher has been destroyed by now; its master may take a moment to leave, so the folder
    // is polled.
    EXPECT_TRUE(waitUntil(
        [&] { return QDir(own.path()).entryList(QDir::System | QDir::NoDotAndDotDot).isEmpty(); },
        5000));
}

TEST_F(RemoteHostTest, AHostThatAcceptsThenStallsFailsAtItsDeadline) {
    // The daemon still has its socket, so the kernel accepts; nothing answers.
    host->run(QStringLiteral("kill -STOP $(cat %1)")
                  .arg(QFileInfo(host->configFile()).dir().filePath("sshd.pid")));
    // Short limits, 2 seconds to connect and 4 for the whole listing, because the test has to wait
    // them out.
    SshOptions o = options(2);
    o.listingTimeout = std::chrono::milliseconds(4000);
    const RemoteScan scan = listRemotePorts(o, box());
    // Resumed before the assertions: one that fails returns at once and would leave the shared
    // sshd stopped for the tests that follow.
    host->run(QStringLiteral("kill -CONT $(cat %1)")
                  .arg(QFileInfo(host->configFile()).dir().filePath("sshd.pid")));
    ASSERT_TRUE(scan.failure);
    EXPECT_TRUE(scan.failure->contains("timed out")) << scan.failure->toStdString();
    EXPECT_TRUE(scan.ports.isEmpty());
}

TEST_F(RemoteHostTest, HostileOutputIsBoundedAndNeverAList) {
    struct Case {
        const char* name;
        QString fake; // what the host's vettra-cli prints
        const char* failure;
    };
    // The backslashes pass through two readers: four in the C++ literal are two in the script, and
    // the shell's double quotes make them one, so printf gets \033 and tr gets \0.
    const Case cases[] = {
        {"huge", "head -c 8000000 /dev/zero | tr \"\\\\0\" x", "more than"},
        {"binary", "head -c 20000 /dev/urandom", "no list"},
        {"escapes", "printf \"\\\\033]0;pwn\\\\007\\\\033[2J\\\\n\"", "no list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile fake(host->binFolder() + QStringLiteral("/vettra-cli"));
        // The file of the round before was left without write permission, so it is removed and not
        // overwritten.
        QFile::remove(fake.fileName());
        ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
        fake.write(("#!/bin/sh\n" + c.fake + "\n").toUtf8());
        fake.close();
        fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        const RemoteScan scan = listRemotePorts(options(), box());
        ASSERT_TRUE(scan.failure);
        EXPECT_TRUE(scan.failure->contains(c.failure)) << scan.failure->toStdString();
    }

    // A listener named to retitle a terminal shows as printable text in the command line's table.
    host->setVettraCli({});
    ASSERT_GT(host->startListener(7341, "\x1b]0;pwn\x07\xff"), 0);
    const Cli list = cli({"--host", "box", "list"});
    ASSERT_EQ(list.status, 0) << list.err.toStdString();
    EXPECT_FALSE(list.out.contains('\x1b'));
    EXPECT_FALSE(list.out.contains('\x07'));
    // The row must still be there: the name is made printable, and the listener isn't left out.
    EXPECT_TRUE(list.out.contains("7341")) << list.out.toStdString();
}

TEST_F(RemoteHostTest, DestinationsThatSshCouldReadAsOptionsNeverReachIt) {
    QTemporaryDir marks;
    // Exists only if the injected ProxyCommand was run, so its absence after the last of these
    // runs covers them all.
    const QString mark = marks.filePath(QStringLiteral("owned"));
    const QString injected = QStringLiteral("-oProxyCommand=touch %1").arg(mark);
    // The option as a separate word and joined with an equals sign, and a second command, since
    // each could take its own way to ssh.
    for (const QStringList& arguments :
         {QStringList{"--host", injected, "list"}, QStringList{"--host=" + injected, "list"},
          QStringList{"--host", injected, "kill", "22"}}) {
        const Cli c = cli(arguments);
        EXPECT_EQ(c.status, 2) << c.err.toStdString();
        EXPECT_TRUE(c.err.contains("refused")) << c.err.toStdString();
    }
    // From the settings file: left out, the others listed.
    QDir().mkpath(test::configHome() + QStringLiteral("/vettra"));
    QFile settings(test::configHome() + QStringLiteral("/vettra/defaults.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // The refused entry comes first, so box is listed only if a bad entry doesn't stop the rest.
    settings.write(
        QJsonDocument(QJsonObject{{"remoteHosts", QJsonArray{injected, "box"}}}).toJson());
    settings.close();
    const Cli all = cli({"--hosts", "list"});
    EXPECT_EQ(all.status, 0) << all.err.toStdString();
    EXPECT_TRUE(all.err.contains("refused")) << all.err.toStdString();
    EXPECT_TRUE(all.out.contains("box")) << all.out.toStdString();
    EXPECT_FALSE(QFile::exists(mark));

    // A host that would need a password says so instead of asking.
    const Cli noKey = cli({"--host", "nokey", "list"});
    // 4 keeps this failure apart from the 2 for a refused destination and the 1 for nothing to
    // stop.
    EXPECT_EQ(noKey.status, 4);
    EXPECT_TRUE(noKey.err.contains("needs a key or an agent")) << noKey.err.toStdString();
}

} // namespace
} // namespace vettra
