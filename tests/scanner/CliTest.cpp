/*
 * Runs the built vettra-cli as a separate process and checks its exit status and output against
 * real listeners. Typically a test starts a ListenerChild, hands its port to the command, and then
 * asks waitForExit() whether the child ended and by which signal. Tests that need another user
 * drop root's rights in the forked child and are skipped without root; the container tests put a
 * FakeEngine behind DOCKER_HOST. The statuses expected are 0 for success, 1 when a port had no
 * listener, 2 for bad usage, 3 for a port left held and 4 for a failed write.
 */
#include "FakeEngine.h"
#include "ListenerChild.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using vettra::test::ListenerChild;

namespace {

// The status stays -1 unless the command exited by itself in time. No test expects -1, so a hang
// or a crash fails the status check rather than passing for an answer.
struct Result {
    int status = -1;
    QString out;
    QString err;
};

// Runs vettra-cli, as another user when one is given (which needs root).
Result runCli(const QStringList& arguments, std::optional<uid_t> user = std::nullopt,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    if (user) {
        // This runs in the child between fork and exec, so the test itself stays root. The user id
        // must go last: once it is dropped, the process may no longer change its groups. If a step
        // fails, the child leaves with 99 instead of running the command as root.
        process.setChildProcessModifier([uid = *user] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(99);
        });
    }
    // Another user may not reach the build folder; run a copy that anyone may run.
    process.start(user ? vettra::test::executableForAnyUser(QStringLiteral(VETTRA_CLI))
                       : QStringLiteral(VETTRA_CLI),
                  arguments);
    Result r;
    // A run ended by a signal has no exit code of its own to report, so it is treated like a
    // timeout.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

} // namespace

// Two listeners cover both values of isLocalOnly: "v4" is reachable from this machine only,
// "v6any" from elsewhere too. The JSON may hold other listeners of the machine, so the test looks
// up its own two by port.
TEST(Cli, ListJsonHoldsTheRealListenerSortedByPort) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4", "v6any"}));
    // Both sources publish the same records for the same system.
    for (const char* source : {"tools", "native"}) {
        SCOPED_TRACE(source);
        const Result r = runCli({"--source", source, "list", "--json"});
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
        ASSERT_TRUE(doc.isArray()) << error.errorString().toStdString();

        // Ports start at 1, so 0 lets the first one pass. As the comparison is strict, the loop
        // checks for duplicates as well as for order: 80, 80 would fail like 81, 80.
        qint64 previous = 0;
        QHash<qint64, QJsonObject> byPort;
        for (const auto& v : doc.array()) {
            const QJsonObject o = v.toObject();
            // QJsonObject returns its keys sorted, so this list must be alphabetical. It is
            // compared as a whole: a key added to or dropped from the output fails here, and
            // values that are unknown must still be present as null.
            EXPECT_EQ(o.keys(), (QStringList{"branch", "command", "container", "cwd", "holders",
                                             "host", "isLocalOnly", "pid", "port", "processName",
                                             "project", "startTime", "startedAt", "unit", "user"}));
            const qint64 port = o.value("port").toInteger();
            EXPECT_GT(port, previous);
            previous = port;
            byPort.insert(port, o);
        }
        // ports() follows the order of the arguments given to start(), so index 0 is "v4" and
        // index 1 is "v6any".
        const std::vector<std::pair<int, bool>> expected = {{child.ports()[0], true},
                                                            {child.ports()[1], false}};
        for (const auto& [port, local] : expected) {
            ASSERT_TRUE(byPort.contains(port)) << port;
            const QJsonObject o = byPort.value(port);
            EXPECT_EQ(o.value("pid").toInteger(), child.pid());
            EXPECT_EQ(o.value("processName").toString(), ListenerChild::processName());
            EXPECT_EQ(o.value("isLocalOnly").toBool(), local);
        }
    }

    // The table shows the same listener with its scope in words.
    const Result table = runCli({"list"});
    ASSERT_EQ(table.status, 0);
    EXPECT_TRUE(table.out.startsWith("PORT")) << table.out.toStdString();
    // The table has other rows and a heading, so MultilineOption is needed to let ^ and $ match at
    // the ends of a single line.
    const QRegularExpression row(QStringLiteral("^%1\\s+%2\\s+%3\\s+local$")
                                     .arg(child.ports()[0])
                                     .arg(child.pid())
                                     .arg(ListenerChild::processName()),
                                 QRegularExpression::MultilineOption);
    EXPECT_TRUE(row.match(table.out).hasMatch()) << table.out.toStdString();
}

// The child is started in a folder made to look like a git checkout, which gives project and
// branch known values. The JSON is checked first, then the same facts in the wide table.
TEST(Cli, ListShowsTheDetailsOfEachListener) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shop = dir.filePath("shop");
    ASSERT_TRUE(QDir().mkpath(shop + "/.git"));
    QFile head(shop + "/.git/HEAD");
    ASSERT_TRUE(head.open(QIODevice::WriteOnly));
    // A HEAD file alone is enough here; no real repository is made. The slash in the branch name
    // matters: only "refs/heads/" may be cut off, since keeping just the last part would give
    // "cart".
    head.write("ref: refs/heads/feature/cart\n");
    head.close();
    ListenerChild child;
    ASSERT_TRUE(child.start({"--cwd", shop, "v4"}));
    const int port = child.ports()[0];

    const Result json = runCli({"--source", "native", "list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err.toStdString();
    // Stays empty if no entry has the port, and the assertion after the loop then prints the whole
    // output instead of letting every field fail by itself.
    QJsonObject o;
    for (const auto& v : QJsonDocument::fromJson(json.out.toUtf8()).array()) {
        if (v.toObject().value("port").toInteger() == port)
            o = v.toObject();
    }
    ASSERT_FALSE(o.isEmpty()) << json.out.toStdString();
    // The whole argument list is compared, program first, so arguments that were joined, split or
    // lost would show.
    EXPECT_EQ(o.value("command").toArray().toVariantList(),
              QVariantList({ListenerChild::executable(), "--cwd", shop, "v4"}));
    EXPECT_EQ(o.value("cwd").toString(), shop);
    EXPECT_EQ(o.value("project").toString(), QStringLiteral("shop"));
    EXPECT_EQ(o.value("branch").toString(), QStringLiteral("feature/cart"));
    // The child inherits the user of this test, so the expected name holds when the test runs as
    // root.
    EXPECT_EQ(o.value("user").toString(), QStringLiteral("root"));
    // The trailing Z fixes the time as UTC, which is what makes the comparison with
    // currentDateTimeUtc() below independent of the machine's time zone.
    const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    EXPECT_TRUE(iso.match(o.value("startedAt").toString()).hasMatch())
        << o.value("startedAt").toString().toStdString();
    const QDateTime started = QDateTime::fromString(o.value("startedAt").toString(), Qt::ISODate);
    // The child started moments ago. Two minutes either way leave room for a slow machine, yet a
    // time that is off by a whole hour, as with a wrong time zone, still fails.
    EXPECT_LT(std::abs(started.secsTo(QDateTime::currentDateTimeUtc())), 120);
    EXPECT_TRUE(o.value("unit").isNull());
    EXPECT_TRUE(o.value("container").isNull());

    // The wide table: the same details as columns, one line per port.
    const Result wide = runCli({"--source", "native", "list", "--wide"});
    ASSERT_EQ(wide.status, 0) << wide.err.toStdString();
    const QStringList lines = wide.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // Splitting at spaces with empty parts skipped makes the check independent of column widths.
    // It works because each heading is a single word.
    EXPECT_EQ(lines[0].split(' ', Qt::SkipEmptyParts),
              (QStringList{"PORT", "PID", "PROCESS", "SCOPE", "USER", "STARTED", "PROJECT",
                           "BRANCH", "UNIT", "CONTAINER", "CWD", "COMMAND"}));
    // The start time is two words, hence the two \S+ with one space between them, and "-" stands
    // for the missing unit and container. Paths are escaped since a dot in them would match
    // anything. The last arg() call fills %3, %4 and %5 together, so a percent sign in one value
    // is not taken for a placeholder.
    const QRegularExpression row(
        QStringLiteral("^%1\\s+%2\\s+%3\\s+local\\s+root\\s+\\S+ "
                       "\\S+\\s+shop\\s+feature/cart\\s+-\\s+-\\s+%4\\s+%5 --cwd")
            .arg(port)
            .arg(child.pid())
            .arg(QRegularExpression::escape(ListenerChild::processName()),
                 QRegularExpression::escape(shop),
                 QRegularExpression::escape(ListenerChild::executable())),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(row.match(wide.out).hasMatch()) << wide.out.toStdString();
}

// The plain case: SIGTERM is enough. The output is compared as a whole, so a second line or
// another wording fails too.
TEST(Cli, KillStopsAProcessThatExitsOnTerm) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    const QString port = QString::number(child.ports()[0]);
    const Result r = runCli({"kill", port});
    EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral(":%1 stopped (%2, pid %3)\n")
                         .arg(port, ListenerChild::processName())
                         .arg(child.pid()));
    // The command's word is not taken for it: the child's wait status must show a death by
    // SIGTERM, not a normal exit or a SIGKILL.
    const auto status = child.waitForExit(30000);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

// One command line gets two ports with different outcomes. Each must have its own line in the
// output, and the port without a listener makes the status 1 although the other one was dealt
// with.
TEST(Cli, KillForcesAStubbornProcessAndReportsAFreePort) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"--ignore-term", "v4"}));
    // A port nobody listens on: bound once, then released.
    QTcpServer probe;
    // Port 0 lets the system choose a port that is free. Closing the probe then leaves a number on
    // which nothing listens.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString freePort = QString::number(probe.serverPort());
    probe.close();

    const QString port = QString::number(child.ports()[0]);
    const Result r = runCli({"kill", port, freePort});
    EXPECT_EQ(r.status, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral(":%1 forced (").arg(port))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral(":%1 nothing listening").arg(freePort)))
        << r.out.toStdString();
    const auto status = child.waitForExit(30000);
    ASSERT_TRUE(status.has_value());
    // The child ignores SIGTERM, so SIGKILL is the signal that must have ended it; this is what
    // "forced" in the output stands for.
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(Cli, KillReportsAPortHeldOutOfTheUsersSight) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run vettra-cli as another user";
    // 65534 is the usual id of "nobody" on Linux. The child below runs as root, so this user has
    // no right to signal it.
    const uid_t nobody = 65534;
    ListenerChild child; // root's: the other user's sources cannot list it
    ASSERT_TRUE(child.start({"v4"}));
    const QString port = QString::number(child.ports()[0]);
    for (const char* source : {"tools", "native"}) {
        const Result r = runCli({"--source", source, "kill", port}, nobody);
        EXPECT_EQ(r.status, 3) << source << ": " << r.out.toStdString() << r.err.toStdString();
        // Even without a pid the owner must be named, and by name rather than by number. The
        // status is 3, apart from the 1 of a port where nothing listens.
        EXPECT_EQ(r.out, QStringLiteral(":%1 not permitted (held by user root)\n").arg(port))
            << source;
    }
    // A wait of 0 ms only looks: no value means that the child has not ended.
    EXPECT_EQ(child.waitForExit(0), std::nullopt);
}

// Three views of one port, as seen by a user who does not own it: hidden by default, listed by
// --all with nulls where the details would be, and shown in the table with dashes.
TEST(Cli, OtherUsersPortsShowTheirOwnerAndCannotBeKilled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run vettra-cli as another user";
    const uid_t nobody = 65534;
    ListenerChild child; // root's: nobody may not inspect it
    ASSERT_TRUE(child.start({"v4"}));
    const qint64 port = child.ports()[0];
    // An empty object means that the port is not listed at all. That is kept apart from an entry
    // whose fields are null, which the --all part below expects.
    auto entryFor = [port](const Result& r) {
        for (const auto& v : QJsonDocument::fromJson(r.out.toUtf8()).array()) {
            if (v.toObject().value("port").toInteger() == port)
                return v.toObject();
        }
        return QJsonObject();
    };
    const Result mine = runCli({"--source", "native", "list", "--json"}, nobody);
    ASSERT_EQ(mine.status, 0) << mine.err.toStdString();
    EXPECT_TRUE(entryFor(mine).isEmpty()) << "without --all only the user's own ports";

    const Result all = runCli({"--source", "native", "list", "--json", "--all"}, nobody);
    ASSERT_EQ(all.status, 0) << all.err.toStdString();
    const QJsonObject o = entryFor(all);
    ASSERT_FALSE(o.isEmpty()) << all.out.toStdString();
    // What needs a look into the process is null, while the owner and the scope are known without
    // it.
    EXPECT_TRUE(o.value("pid").isNull());
    EXPECT_TRUE(o.value("processName").isNull());
    EXPECT_EQ(o.value("user").toString(), QStringLiteral("root"));
    EXPECT_TRUE(o.value("command").isNull());
    EXPECT_TRUE(o.value("cwd").isNull());
    EXPECT_TRUE(o.value("isLocalOnly").toBool());

    const Result table = runCli({"--source", "native", "list", "--all"}, nobody);
    // With neither pid nor process name, the owner's name takes the place of the process: a row
    // reads like "5000 - root local".
    const QRegularExpression row(QStringLiteral("^%1\\s+-\\s+root\\s+local$").arg(port),
                                 QRegularExpression::MultilineOption);
    EXPECT_TRUE(row.match(table.out).hasMatch()) << table.out.toStdString();
    EXPECT_EQ(child.waitForExit(0), std::nullopt);
}

// A port held by a user's IPv6 listener and by root's IPv4 one: the user's kill stops the
// user's listener and says who holds the port still, by name, from either source.
TEST(Cli, KillOfASharedPortSaysWhoStillHoldsIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run vettra-cli as another user";
    const uid_t nobody = 65534;
    for (const char* source : {"native", "tools"}) {
        SCOPED_TRACE(source);
        ListenerChild mine;
        // Changing the user id makes Linux mark a process as non-dumpable, and its own user may
        // then not inspect it. "--dumpable 1" undoes that, so that this listener counts as one the
        // user can see and stop.
        ASSERT_TRUE(mine.start({"--uid", QString::number(nobody), "--dumpable", "1", "v6"},
                               vettra::test::executableForAnyUser(ListenerChild::executable())));
        const int port = mine.ports()[0];
        QTcpServer roots; // this test's own (root's), on the same port over IPv4
        // IPv4 and IPv6 sockets on different addresses can share a port number, so this bind
        // succeeds while the child holds the same port.
        ASSERT_TRUE(roots.listen(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port)));
        const Result r = runCli({"--source", source, "kill", QString::number(port)}, nobody);
        // The line is about the port, not the process: the user's listener did stop, but as root's
        // remains the port is not free and the status is 3.
        EXPECT_EQ(r.out, QStringLiteral(":%1 still held (by user root)\n").arg(port))
            << r.err.toStdString();
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(mine.waitForExit(20000).has_value()) << "the user's own listener lived";
    }
}

// A listener the user may signal but cannot inspect (non-dumpable, or outside the pid namespace
// of the command) is the user's, not another user's: listed without --all, with its owner and
// no pid, and kill says why it cannot stop it rather than "not permitted".
TEST(Cli, AListenerTheUserMaySignalButNotInspectIsTheirs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run vettra-cli as another user and in a pid namespace";
    const uid_t nobody = 65534;
    // Each case pairs a listener with a way to run the command such that it may signal the process
    // but cannot look into it. An empty wrapper means that runCli() is used, with runAs as the
    // user.
    struct Case {
        const char* label;
        QStringList helper;         // the listener's arguments
        std::optional<uid_t> runAs; // vettra-cli's user
        QStringList wrapper;        // what vettra-cli runs inside
        QString user;
    };
    // In the first case the process hides itself from its own user. In the second, root's command
    // runs in a new pid namespace with its own /proc, in which the listener has no pid at all.
    const std::vector<Case> cases = {
        {"non-dumpable, of the user",
         {"--uid", "65534", "--dumpable", "0", "v4"},
         nobody,
         {},
         QStringLiteral("nobody")},
        {"root's, outside root's own pid namespace",
         {"v4"},
         std::nullopt,
         {"unshare", "--pid", "--fork", "--mount-proc", "--"},
         QStringLiteral("root")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ListenerChild child;
        ASSERT_TRUE(
            child.start(c.helper, vettra::test::executableForAnyUser(ListenerChild::executable())));
        const QString port = QString::number(child.ports()[0]);
        const auto cli = [&](const QStringList& arguments) {
            if (c.wrapper.isEmpty())
                return runCli(arguments, c.runAs);
            QProcess p;
            // The wrapper's first word is the program and the rest come before the command:
            // "unshare --pid --fork --mount-proc -- vettra-cli --source native list". The "--"
            // stops unshare from taking "--source" as its own option.
            p.start(c.wrapper.first(),
                    c.wrapper.mid(1) + QStringList{QStringLiteral(VETTRA_CLI)} + arguments);
            Result r;
            if (p.waitForFinished(60000)) {
                r.status = p.exitCode();
                r.out = QString::fromUtf8(p.readAllStandardOutput());
                r.err = QString::fromUtf8(p.readAllStandardError());
            }
            return r;
        };
        // Run without --all on purpose: the port must count as the user's own although its pid
        // column holds only "-".
        const Result table = cli({"--source", "native", "list"});
        const QRegularExpression row(QStringLiteral("^%1\\s+-\\s+%2\\s+local$").arg(port, c.user),
                                     QRegularExpression::MultilineOption);
        EXPECT_TRUE(row.match(table.out).hasMatch()) << table.out.toStdString();
        for (const char* source : {"native", "tools"}) {
            const Result r = cli({"--source", source, "kill", port});
            // The full sentence is compared because the reason is the point here: it must be the
            // same from both sources, and differ from the "not permitted" given for another user's
            // process.
            EXPECT_EQ(r.out, QStringLiteral(":%1 not stopped (held by a process of user %2 that "
                                            "cannot be inspected from here: it made itself "
                                            "non-dumpable, or runs outside this pid namespace; "
                                            "its pid is unknown and nothing was signalled)\n")
                                 .arg(port, c.user))
                << source << ": " << r.err.toStdString();
            EXPECT_EQ(r.status, 3) << source;
        }
        // The message says that nothing was signalled, and the child still being there confirms
        // it.
        EXPECT_EQ(child.waitForExit(0), std::nullopt);
    }
}

// watch --all shows other users' ports as list --all does: their owner, no pid.
TEST(Cli, WatchAllShowsOtherUsersPorts) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run vettra-cli as another user";
    ListenerChild child; // root's
    ASSERT_TRUE(child.start({"v4"}));
    const QString line = QStringLiteral("+ :%1 root -").arg(child.ports()[0]);
    // watch does not end by itself, so runCli(), which waits for the exit, cannot be used. The
    // user is changed in the same way and order as there.
    QProcess watch;
    watch.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
    });
    watch.start(vettra::test::executableForAnyUser(QStringLiteral(VETTRA_CLI)),
                {"--source", "native", "watch", "--all"});
    // Output arrives in pieces that may break in the middle of a line, so it is gathered and
    // searched as a whole each time. The line must match completely: ":80" would otherwise be
    // found in ":8080".
    QString seen;
    const bool found = vettra::test::waitFor(
        [&] {
            seen += QString::fromUtf8(watch.readAllStandardOutput());
            return seen.split(u'\n').contains(line) || watch.state() == QProcess::NotRunning;
        },
        60000);
    watch.kill();
    watch.waitForFinished(10000);
    // The wait also ends when the command has exited, so found alone does not prove that the line
    // came; the text is searched once more.
    EXPECT_TRUE(found && seen.split(u'\n').contains(line))
        << seen.toStdString() << QString::fromUtf8(watch.readAllStandardError()).toStdString();
}

// A write that fails ends the watch with its reason, as list says it.
TEST(Cli, WatchSaysWhyItCouldNotWrite) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    QProcess watch;
    // /dev/full takes the open but fails each write with ENOSPC, which gives a write error without
    // filling a disk.
    watch.setStandardOutputFile(QStringLiteral("/dev/full"));
    watch.start(QStringLiteral(VETTRA_CLI), {"watch"});
    // The command is expected to end by itself; one that ignored the error would go on watching
    // until this times out.
    ASSERT_TRUE(watch.waitForFinished(60000));
    const QString err = QString::fromUtf8(watch.readAllStandardError());
    EXPECT_EQ(watch.exitCode(), 4);
    // Exactly one: the reason must be there, but not repeated for each further line that fails.
    EXPECT_EQ(err.count(QStringLiteral("could not write the output")), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << err.toStdString();
}

// The child takes the name docker-proxy and so plays the process that holds a container's
// published port. Both cases must leave it without a signal from the command, whether or not the
// engine can be reached.
TEST(Cli, KillStopsAContainerThroughItsEngineAndNeverItsProxy) {
    const QString id(64, u'd');
    struct Case {
        const char* label;
        bool engineAnswers;
        QString out;
        int status;
    };
    for (const Case& c : {Case{"engine answers", true, ":%1 stopped (container shop-web)\n", 0},
                          Case{"no engine", false,
                               ":%1 not permitted (a container's port, held by docker-proxy; its "
                               "engine did not name the container)\n",
                               3}}) {
        SCOPED_TRACE(c.label);
        ListenerChild proxy;
        ASSERT_TRUE(proxy.start({"--name", "docker-proxy", "v4"}));
        const int port = proxy.ports()[0];
        // The engine's list publishes the child's own address and port, and that is what ties the
        // record of the proxy to container shop-web. The id goes in for %1 and the port for %2.
        vettra::test::FakeEngine engine(
            QStringLiteral(R"([{"Id":"%1","Names":["/shop-web"],"Image":"nginx",
                "Ports":[{"IP":"127.0.0.1","PublicPort":%2,"Type":"tcp"}]}])")
                .arg(id)
                .arg(port)
                .toUtf8());
        // The engine answers once it has stopped the container, and with it the proxy.
        engine.onStop = [&proxy](const QByteArray&) {
            ::kill(proxy.pid(), SIGKILL);
            // The engine's answer must not come before the port is free, or the command could
            // still find it held. Waiting here makes sure that the proxy is gone first.
            proxy.waitForExit(20000);
        };
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The fake engine exists in both cases; in the second the command is simply pointed at a
        // socket that does not exist.
        environment.insert("DOCKER_HOST", c.engineAnswers ? "unix://" + engine.socket()
                                                          : QStringLiteral("unix:///nonexistent"));
        const Result r = runCli({"--source", "native", "kill", QString::number(port)}, std::nullopt,
                                environment);
        EXPECT_EQ(r.out, QString(c.out).arg(port)) << r.err.toStdString();
        EXPECT_EQ(r.status, c.status);
        // In the case without an engine no exit is expected, so 300 ms are given for a late signal
        // to show its effect before the child counts as unharmed.
        const auto status = proxy.waitForExit(c.engineAnswers ? 20000 : 300);
        if (c.engineAnswers) {
            ASSERT_TRUE(status.has_value());
            // onStop uses SIGKILL so that the two possible causes can be told apart: a death by
            // SIGTERM would mean that the command had signalled the proxy itself.
            EXPECT_EQ(WTERMSIG(*status), SIGKILL) << "the proxy got no SIGTERM from us";
            const QList<QByteArray> requests = engine.requests();
            // Only the start of the request line is compared, which leaves the query after "/stop"
            // open. Two such requests would fail the test as none would.
            EXPECT_EQ(std::count_if(requests.cbegin(), requests.cend(),
                                    [&](const QByteArray& line) {
                                        return line.startsWith("POST /containers/" + id.toLatin1() +
                                                               "/stop");
                                    }),
                      1);
        } else {
            EXPECT_EQ(status, std::nullopt);
        }
    }
}

// Two containers publish one port number on two addresses: the proxy's record is the
// container whose published address is the proxy's, never the first of that number; and an
// engine that takes its time to stop it is said to be waited for, within a bound.
TEST(Cli, KillStopsTheContainerOfTheProxysAddress) {
    // In the second case the engine accepts the stop but does not finish it, so the command has to
    // give up by itself and say so.
    struct Case {
        const char* label;
        vettra::test::FakeEngine::Mode mode;
        const char* out;
        int status;
    };
    for (const Case& c :
         {Case{"engine answers", vettra::test::FakeEngine::Mode::Answer,
               ":%1 stopped (container shop-api)\n", 0},
          Case{"engine hangs on the stop", vettra::test::FakeEngine::Mode::HangOnStop,
               ":%1 still held (container shop-api; its engine did not stop it)\n", 3}}) {
        SCOPED_TRACE(c.label);
        ListenerChild proxy;
        ASSERT_TRUE(proxy.start({"--name", "docker-proxy", "v4"}));
        const int port = proxy.ports()[0];
        const QString other(64, u'a'), mine(64, u'b');
        vettra::test::FakeEngine engine(
            QStringLiteral(R"([{"Id":"%1","Names":["/shop-web"],"Image":"nginx",
                "Ports":[{"IP":"127.0.0.2","PublicPort":%3,"Type":"tcp"}]},
                {"Id":"%2","Names":["/shop-api"],"Image":"node",
                "Ports":[{"IP":"127.0.0.1","PublicPort":%3,"Type":"tcp"}]}])")
                .arg(other, mine)
                .arg(port)
                .toUtf8(),
            c.mode);
        // The callback refers to proxy, which is declared before the engine and so outlives it.
        engine.onStop = [&proxy](const QByteArray&) {
            ::kill(proxy.pid(), SIGKILL);
            proxy.waitForExit(20000);
        };
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DOCKER_HOST", "unix://" + engine.socket());

        const Result listed =
            runCli({"--source", "native", "list", "--json"}, std::nullopt, environment);
        // Without this flag the test would pass if the port were missing from the list, since the
        // check in the loop would never run.
        bool named = false;
        for (const auto& v : QJsonDocument::fromJson(listed.out.toUtf8()).array()) {
            const QJsonObject o = v.toObject();
            if (o.value("port").toInteger() == port) {
                named = true;
                EXPECT_EQ(o.value("container").toObject().value("name").toString(),
                          QStringLiteral("shop-api"));
            }
        }
        EXPECT_TRUE(named) << listed.out.toStdString();

        const Result r = runCli({"--source", "native", "kill", QString::number(port)}, std::nullopt,
                                environment);
        EXPECT_EQ(r.out, QString::fromLatin1(c.out).arg(port)) << r.err.toStdString();
        EXPECT_EQ(r.status, c.status);
        // The notice goes to standard error, so standard output still holds just the result line
        // compared above. It is expected in both cases, not only when the engine hangs.
        EXPECT_TRUE(r.err.contains(QStringLiteral("stopping container shop-api")))
            << r.err.toStdString();
        // The result line alone could be right while the wrong container was also stopped, so the
        // engine is asked about both ids.
        EXPECT_FALSE(engine.wasAskedToStop(other));
        EXPECT_TRUE(engine.wasAskedToStop(mine));
        if (c.mode == vettra::test::FakeEngine::Mode::HangOnStop) {
            // A hanging engine must not lead the command to fall back on signalling the proxy.
            EXPECT_EQ(proxy.waitForExit(0), std::nullopt) << "the proxy was signalled";
        }
    }
}

// vettra-cli holding the port itself, through a descriptor it was started with: it must not
// signal itself (that ended it with status 143 and no report), and says who holds the port.
TEST(Cli, KillOfAPortTheCliItselfHoldsSaysSo) {
    quint16 port = 0;
    {
        // The inner block closes the probe before the loop starts; while it was open, the bind in
        // the child would fail.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    for (const char* source : {"tools", "native"}) {
        SCOPED_TRACE(source);
        QProcess process;
        // In the child before exec: a listening socket without close-on-exec, so that
        // vettra-cli holds it from its first instruction on, and nothing else does.
        process.setChildProcessModifier([port] {
            // Between fork and exec only plain system calls are made, as Qt objects must not be
            // relied on there. A failed socket() is caught by the test of fd further down, before
            // bind() is tried.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A setup that fails ends with 98, which the check for status 3 below shows instead of
            // a misleading report about the port.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(fd, 4) != 0)
                ::_exit(98);
        });
        process.start(QStringLiteral(VETTRA_CLI),
                      {"--source", source, "kill", QString::number(port)});
        ASSERT_TRUE(process.waitForFinished(60000));
        // If the command had sent itself SIGTERM, QProcess would report a crash rather than a
        // normal exit.
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << "vettra-cli was signalled";
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        EXPECT_EQ(process.exitCode(), 3) << out.toStdString();
        // Only the start is compared, up to the pid, so the rest of the line is left open.
        EXPECT_TRUE(
            out.startsWith(QStringLiteral(":%1 held by the caller (vettra-cli, pid ").arg(port)))
            << out.toStdString();
    }
}

// Several lines name a valid port with a listener before the faulty word. That checks the order of
// work: all arguments have to be judged before the first signal is sent, or the child would be
// stopped for the good port.
TEST(Cli, BadUsageIsStatusTwoAndSignalsNothing) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    const QString port = QString::number(child.ports()[0]);
    // The invalid ports lie on both sides of the range, 0 and 65536 around 1 to 65535. "80x" has a
    // valid number at its start, so reading digits and ignoring the rest is not enough.
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"kill", port, "0"}, "invalid port '0'"},
        {{"kill", port, "65536"}, "invalid port '65536'"},
        {{"kill", "-1", port}, "invalid port '-1'"},
        {{"kill", port, "http"}, "invalid port 'http'"},
        {{"kill", port, ""}, "invalid port ''"},
        {{"kill", port, "80x"}, "invalid port '80x'"},
        {{"kill"}, "needs at least one port"},
        {{"--source", "nonesuch", "kill", port}, "unknown source 'nonesuch'"},
        {{"--source"}, "--source needs a name"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"kill", "--json", port}, "--json applies to list, watch and doctor only"},
        {{"doctor", port}, "doctor takes no arguments"},
        {{"doctor", "--wide"}, "--wide applies to list only"},
        {{"list", "--bogus"}, "unknown option '--bogus'"},
        {{"list", "extra"}, "list takes no arguments"},
        {{"kill", "--wide", port}, "--wide applies to list only"},
        {{"kill", "--all", port}, "--all applies to list and watch only"},
        {{"watch", "--wide"}, "--wide applies to list only"},
        {{"watch", port}, "watch takes no arguments"},
        {{}, "no command given"},
    };
    for (const auto& [arguments, message] : cases) {
        const Result r = runCli(arguments);
        // The joined arguments name the failing line in the messages, since the loop goes on after
        // a failed check.
        const std::string label = arguments.join(' ').toStdString();
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_TRUE(r.err.contains(message)) << label << ": " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << label;
    }
    // The listener named in every one of those command lines got no signal.
    EXPECT_EQ(child.waitForExit(300), std::nullopt);
}

// Asking for help succeeds with status 0 and prints to standard output, unlike a call without a
// command, which is bad usage with status 2.
TEST(Cli, HelpAndVersion) {
    const Result help = runCli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: vettra-cli")) << help.out.toStdString();
    const Result version = runCli({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version is compared with the one compiled into this test, so both must come from the
    // same build settings.
    EXPECT_EQ(version.out, QStringLiteral("vettra-cli %1\n").arg(VETTRA_VERSION));
}
