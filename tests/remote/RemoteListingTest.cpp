/*
 * Checks what is accepted and refused in remote destinations, listings, watch lines and stop
 * answers, and how the ssh that ends a shared connection is left to finish. Most tests hand bytes
 * straight to a parser: framed and stat build a complete listing, and tables of cases state what
 * must come out. The stream test feeds one session in pieces, and the script test runs the real
 * listing script under the local /bin/sh. The last two tests put FakeSsh in the place of ssh and
 * follow it through files in its folder.
 */
#include "remote/RemoteListing.h"
#include "remote/RemoteHost.h"
#include "remote/SshDestination.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vettra {
namespace {

// An accepted text leaves why empty and a refused one fills it. A leading '-' would make ssh read
// the word as an option, and -oProxyCommand names a command to run. Some rows go beyond ASCII: a
// C1 control character, a right-to-left override and a no-break space.
TEST(SshDestinationTest, RefusesWhatSshCouldReadAsAnOptionOrThatBreaksTheText) {
    struct Case {
        QString text;
        bool accepted;
    };
    const Case cases[] = {
        {"dev@box", true},
        {"vm1", true},
        {"user@10.0.0.1", true},
        {"build.example.org", true},
        {"ssh://dev@box:2222", true},
        {"", false},
        {"-oProxyCommand=touch /tmp/owned", false},
        {"-oProxyCommand=sh", false},
        {"-p", false},
        {"dev box", false},
        {"box\t", false},
        {"box\nHost *", false},
        {QStringLiteral("box\u001b[31m"), false},
        {QStringLiteral("box\u0085"), false},
        {QStringLiteral("\u202ebox"), false},
        {QStringLiteral("box\u00a0"), false},
        {QString(256, u'a'), false},
    };
    for (const Case& c : cases) {
        QString why;
        const auto d = SshDestination::check(c.text, &why);
        EXPECT_EQ(d.has_value(), c.accepted) << c.text.toStdString();
        EXPECT_EQ(why.isEmpty(), c.accepted) << c.text.toStdString();
        if (d) {
            EXPECT_EQ(d->text(), c.text);
        }
    }
}

// Of the six entries, b and a are kept in the order first seen. The number 3, the option-like text
// and true each add a problem, while the second b is dropped silently, hence 3 problems and not 4.
TEST(SshDestinationTest, SettingKeepsCheckedStringsOnceInOrder) {
    QStringList problems;
    const auto hosts = destinationsFromSetting(
        {QString("b"), 3, QString("-oProxyCommand=x"), QString("a"), QString("b"), true},
        &problems);
    ASSERT_EQ(hosts.size(), 2);
    EXPECT_EQ(hosts[0].text(), "b");
    EXPECT_EQ(hosts[1].text(), "a");
    EXPECT_EQ(problems.size(), 3);
}

// body and stats must each be empty or end in a newline, as the marker that follows has to start a
// line of its own.
QByteArray framed(const QByteArray& mode, const QByteArray& body, const QByteArray& stats) {
    return "vettra-remote 1\nvettra-remote " + mode + "\n" + body + "vettra-remote stat\n" + stats +
           "vettra-remote end\n";
}

// A stat line: the name between its parentheses may hold spaces and parentheses of its own.
QByteArray stat(qint64 pid, const QByteArray& name, quint64 start) {
    QByteArray line = "s " + QByteArray::number(pid) + " (" + name + ") S 1";
    // Seventeen zeros fill fields 5 to 21, so start lands in field 22, where /proc/PID/stat has
    // the start time. One zero more or fewer would shift it out of place.
    for (int field = 5; field <= 21; ++field)
        line += " 0";
    return line + " " + QByteArray::number(start) + " 1234 56\n";
}

TEST(RemoteListingTest, ReadsEachModeIntoOneSortedRecordPerPort) {
    struct Case {
        const char* name;
        QByteArray output;
        RemoteScan::Mode mode;
    };
    // The name "web) (x" closes a parenthesis early: a reader stopping at the first ")" would take
    // "(x)" for the state and miss the start time.
    const QByteArray stats = stat(41, "web) (x", 9001) + stat(42, "db", 9002);
    const Case cases[] = {
        {"ss",
         framed("ss",
                "t LISTEN 0 4096 0.0.0.0:8080 0.0.0.0:* users:((\"node\",pid=41,fd=3))\n"
                "t LISTEN 0 4096 [::]:8080 [::]:* users:((\"node\",pid=41,fd=4))\n"
                "t LISTEN 0 128 127.0.0.1%lo:5432 0.0.0.0:* users:((\"db\",pid=42,fd=5),"
                "(\"db\",pid=43,fd=5))\n"
                "t LISTEN 0 128 [::1]:22 [::]:*\n",
                stats),
         RemoteScan::Mode::Ss},
        {"proc",
         framed("proc",
                "l 00000000:1F90 111\nl 0100007F:1538 222\n"
                "l 00000000000000000000000001000000:0016 333\np 111 41\np 222 42\n",
                stats),
         RemoteScan::Mode::ProcNet},
        {"cli",
         framed("cli",
                "[\n {\"port\": 8080, \"pid\": 41, \"processName\": \"web\", \"isLocalOnly\": "
                "false},\n {\"port\": 5432, \"pid\": 42, \"processName\": \"db\", \"isLocalOnly\": "
                "true, \"startTime\": 1},\n {\"port\": 22, \"pid\": null, \"processName\": null, "
                "\"isLocalOnly\": true}\n]\n",
                stats),
         RemoteScan::Mode::VettraCli},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteScan scan = parseRemoteListing(c.output);
        ASSERT_FALSE(scan.failure) << scan.failure->toStdString();
        EXPECT_EQ(scan.mode, c.mode);
        ASSERT_EQ(scan.ports.size(), 3);
        EXPECT_EQ(scan.ports[0].port(), 22);
        // Port 22 has no known owner in any of the forms: no users part in ss, no p line for 333
        // in proc, null in cli. That becomes pid 0 without a start time.
        EXPECT_EQ(scan.ports[0].pid(), 0);
        EXPECT_FALSE(scan.ports[0].startTime());
        EXPECT_TRUE(scan.ports[0].isLocalOnly());
        EXPECT_EQ(scan.ports[1].port(), 5432);
        EXPECT_EQ(scan.ports[1].pid(), 42);
        EXPECT_EQ(scan.ports[1].startTime(), 9002u); // the host's stat, not the record's claim
        EXPECT_TRUE(scan.ports[1].isLocalOnly());
        EXPECT_EQ(scan.ports[2].port(), 8080);
        // The ss and cli forms call this process node and web, but the name in its stat line wins.
        EXPECT_EQ(scan.ports[2].processName(), "web) (x");
        EXPECT_EQ(scan.ports[2].startTime(), 9001u);
        EXPECT_FALSE(scan.ports[2].isLocalOnly());
    }
}

// A broken frame, an unknown mode or a cli body that is no array fails the whole listing, while a
// bad line or record inside a good frame costs no more than itself.
TEST(RemoteListingTest, HostileOutputFailsOrIsSkippedAndNamesArePrintable) {
    QByteArray binary;
    // 37 is odd, so its multiples modulo 256 reach every byte value once per 256 steps, newline
    // and zero included.
    for (int i = 0; i < 4096; ++i)
        binary += char((i * 37) & 0xff);
    struct Case {
        const char* name;
        QByteArray output;
        bool fails;
        int ports;
    };
    // In "binary inside" the newlines become spaces, so the junk is one body line and the line
    // after it must still be read. "stat lies" keeps its port although the stat lines are short or
    // malformed. In the last case only the record for port 81 has both a whole-number port and a
    // boolean isLocalOnly; its pid of -3 must not come out negative.
    const Case cases[] = {
        {"nothing", "", true, 0},
        {"no header", "LISTEN 0 1 *:22 *:*\n", true, 0},
        {"cut off", "vettra-remote 1\nvettra-remote ss\nt LISTEN 0 1 *:22 *:*\n", true, 0},
        {"binary", binary, true, 0},
        {"binary inside",
         framed("ss", QByteArray(binary).replace('\n', ' ') + "\nt LISTEN 0 1 *:22 *:*\n",
                binary + "\n"),
         false, 1},
        {"unknown mode", framed("zsh", "", ""), true, 0},
        {"ports out of range",
         framed("ss",
                "t LISTEN 0 1 *:0 *:*\nt LISTEN 0 1 *:65536 *:*\nt LISTEN 0 1 *:-1 *:*\n"
                "t LISTEN 0 1 *:99999999999999999999 *:*\nt LISTEN 0 1 *:22 *:*\n",
                ""),
         false, 1},
        {"stat lies",
         framed("ss", "t LISTEN 0 1 *:22 *:* users:((\"a\",pid=7,fd=1))\n",
                "s 7 (a) S\ns x (a) S 1 2 3\ns 7 a) S 1\n"),
         false, 1},
        {"json not an array", framed("cli", "{\"port\": 22}\n", ""), true, 0},
        {"json records of the wrong types",
         framed("cli",
                "[{\"port\": \"22\", \"isLocalOnly\": true}, {\"port\": 22.5, \"isLocalOnly\": "
                "true}, {\"port\": 80, \"isLocalOnly\": 1}, 7, {\"port\": 81, \"pid\": -3, "
                "\"processName\": 5, \"isLocalOnly\": false}]\n",
                ""),
         false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteScan scan = parseRemoteListing(c.output);
        EXPECT_EQ(scan.failure.has_value(), c.fails);
        EXPECT_EQ(scan.ports.size(), c.ports);
        for (const PortProcess& p : scan.ports) {
            EXPECT_GE(p.pid(), 0);
            if (p.pid() <= 0) {
                EXPECT_FALSE(p.startTime());
            }
        }
    }

    // Names that would move a terminal's cursor, retitle it or reorder the text around them.
    const RemoteScan named =
        parseRemoteListing(framed("ss",
                                  "t LISTEN 0 1 *:22 *:* users:((\"\x1b]0;pwn\x07\",pid=7,fd=1))\n"
                                  "t LISTEN 0 1 *:23 *:* users:((\"x\",pid=8,fd=1))\n",
                                  stat(7,
                                       "\x1b[2J\xe2\x80\xae"
                                       "evil\r",
                                       5)));
    ASSERT_EQ(named.ports.size(), 2);
    for (const PortProcess& p : named.ports)
        for (const QChar ch : p.processName())
            EXPECT_TRUE(ch.isPrint()) << p.processName().toStdString();
    // The stat name replaces the one from users, and its carriage return comes out as '?'.
    EXPECT_TRUE(named.ports[0].processName().endsWith(u"evil?"));
}

// A line gives one event or nothing. The record with just an event and a port shows that missing
// fields are not filled in with defaults.
TEST(RemoteListingTest, WatchLinesAreReadOneEventEachAndAnythingElseIsSkipped) {
    struct Case {
        QByteArray line;
        bool read;
        bool opened;
    };
    const Case cases[] = {
        {R"({"event":"opened","port":3000,"pid":41,"processName":"node","isLocalOnly":false,"startTime":77})",
         true, true},
        {R"({"event":"closed","port":3000,"pid":41,"processName":"node","isLocalOnly":false})",
         true, false},
        {R"({"event":"renamed","port":3000,"pid":41,"processName":"node","isLocalOnly":false})",
         false, false},
        {R"({"event":"opened","port":70000,"pid":41,"processName":"node","isLocalOnly":false})",
         false, false},
        {R"({"event":"opened","port":3000})", false, false},
        {"\x1b]0;pwn\x07", false, false},
        {"{\"event\":\"opened\",\"port\":1,\"isLocalOnly\":true,\"processName\":\"" +
             QByteArray(remoteWatchLineLimit, 'a') + "\"}",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.left(80).toStdString());
        const auto event = parseRemoteWatchLine(c.line);
        ASSERT_EQ(event.has_value(), c.read);
        if (!event)
            continue;
        EXPECT_EQ(event->opened, c.opened);
        EXPECT_EQ(event->record.port(), 3000);
        EXPECT_EQ(event->record.pid(), 41);
        EXPECT_FALSE(event->record.isLocalOnly());
    }
    const auto named = parseRemoteWatchLine(
        R"({"event":"opened","port":22,"pid":9,"processName":"\u001b[2Jx\u202e","isLocalOnly":true,"startTime":5})");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->record.processName(), "?[2Jx?");
    EXPECT_TRUE(named->record.isLocalOnly());
    EXPECT_EQ(named->record.startTime(), 5u);
}

TEST(RemoteListingTest, StopScriptCarriesOnlyNumbersAndItsAnswerIsReadStrictly) {
    const QByteArray script = remoteStopScript(4242, 123456789);
    EXPECT_TRUE(script.startsWith("p=4242 t=123456789\n"));
    EXPECT_EQ(parseRemoteStop("vettra-stop stopped\n"), RemoteStopOutcome::Stopped);
    EXPECT_EQ(parseRemoteStop("vettra-stop forced\n"), RemoteStopOutcome::Forced);
    EXPECT_EQ(parseRemoteStop("vettra-stop replaced\n"), RemoteStopOutcome::Replaced);
    EXPECT_EQ(parseRemoteStop("vettra-stop not-permitted\n"), RemoteStopOutcome::NotPermitted);
    // A greeting line before the answer makes it Unknown, unlike a listing session, where a line
    // before the header is passed over.
    EXPECT_EQ(parseRemoteStop("motd\nvettra-stop stopped\n"), RemoteStopOutcome::Unknown);
    EXPECT_EQ(parseRemoteStop(""), RemoteStopOutcome::Unknown);
}

TEST(RemoteListingTest, ListingsOfOneSessionAreTakenWholeWhereverTheReadsCutThem) {
    const QByteArray one = "vettra-remote 1\nvettra-remote ss\n"
                           "t LISTEN 0 1 0.0.0.0:8080 0.0.0.0:* users:((\"web\",pid=41,fd=3))\n"
                           "vettra-remote stat\n"
                           "s 41 (web) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 777 1 1\n"
                           "vettra-remote end\n";
    QByteArray two = one;
    two.replace("8080", "9090");
    const QByteArray session = "motd line\n" + one + "vettra-remote alive\n" + two;
    // Every cut of the session into two reads gives the same listings, each once.
    for (qsizetype cut = 0; cut <= session.size(); ++cut) {
        RemoteListingStream stream;
        QList<qint64> seen;
        for (const QByteArray& part : {session.left(cut), session.mid(cut)}) {
            // take gives at most one listing per read. At cut 0 the first read is empty and the
            // second holds both listings; the later one must win, so seen may hold 9090 alone.
            if (const auto scan = stream.take(part)) {
                ASSERT_FALSE(scan->failure) << cut;
                ASSERT_EQ(scan->ports.size(), 1) << cut;
                EXPECT_EQ(scan->ports.first().startTime(), 777u) << cut;
                seen.append(scan->ports.first().port());
            }
        }
        ASSERT_FALSE(seen.isEmpty()) << cut;
        EXPECT_EQ(seen.last(), 9090) << cut;
        EXPECT_FALSE(stream.tooLarge);
        EXPECT_TRUE(stream.buffer.isEmpty()) << cut;
    }
    // A listing that never ends, and a line without an end, stop being read at the bound.
    for (const QByteArray& start : {QByteArray("vettra-remote 1\n"), QByteArray("x")}) {
        RemoteListingStream stream;
        EXPECT_FALSE(stream.take(start));
        // The flood has no newline, and the loop stops once the total passes remoteListingLimit,
        // so it ends even if tooLarge is never set.
        const QByteArray flood(64 * 1024, 'y');
        for (qsizetype sent = 0; sent <= remoteListingLimit && !stream.tooLarge;
             sent += flood.size())
            EXPECT_FALSE(stream.take(flood));
        EXPECT_TRUE(stream.tooLarge);
    }
}

TEST(RemoteListingTest, TheSessionScriptListsThisMachineInItsFirstLines) {
    QProcess sh;
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-s")});
    ASSERT_TRUE(sh.waitForStarted());
    // With -s the shell reads its script from standard input; closing the channel after the write
    // tells it that the script is complete.
    sh.write(remoteListingLoopScript());
    sh.closeWriteChannel();
    RemoteListingStream stream;
    std::optional<RemoteScan> scan;
    QDeadlineTimer deadline(30000);
    // Ends at the first listing, at the deadline, or when a second passes without output. Partial
    // reads are kept in stream between rounds.
    while (!scan && !deadline.hasExpired() && sh.waitForReadyRead(1000))
        scan = stream.take(sh.readAllStandardOutput());
    sh.kill();
    sh.waitForFinished();
    ASSERT_TRUE(scan);
    EXPECT_FALSE(scan->failure) << scan->failure.value_or(QString()).toStdString();
    EXPECT_TRUE(scan->mode);
}

// An ssh in a folder of its own that writes its arguments to "calls" and, asked to end a master,
// writes its pid to "asked" and waits until the test writes to the fifo "release".
struct FakeSsh {
    QTemporaryDir dir;
    SshOptions options;
    FakeSsh() {
        // %1 becomes the folder's path throughout the script. The pid goes to asked.new, which is
        // then renamed, so a test that sees "asked" finds it complete and never half written.
        const QString ssh = dir.filePath(QStringLiteral("ssh"));
        QFile f(ssh);
        if (f.open(QIODevice::WriteOnly))
            f.write(QStringLiteral("#!/bin/sh\n"
                                   "echo \"$*\" >> '%1/calls'\n"
                                   "case \" $* \" in *' -O exit '*)\n"
                                   "  echo $$ > '%1/asked.new' && mv '%1/asked.new' '%1/asked'\n"
                                   "  read x < '%1/release'; echo ended > '%1/ended';;\n"
                                   "esac\n")
                        .arg(dir.path())
                        .toUtf8());
        // The file must be closed before it is run: Linux refuses to execute a file that is still
        // open for writing.
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("release"))).constData(), 0600);
        options.executable = ssh;
        options.controlFolder = dir.path();
    }
    QByteArray read(const QString& name) const {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool waitFor(const QString& name) const {
        QDeadlineTimer deadline(20000);
        while (!QFile::exists(dir.filePath(name)) && !deadline.hasExpired())
            QThread::msleep(20);
        return QFile::exists(dir.filePath(name));
    }
};

TEST(RemoteMasterTest, AWatcherThatGoesAsksItsMasterToEndAndNeverWaitsForTheAnswer) {
    FakeSsh ssh;
    { RemoteHostWatcher watcher(*SshDestination::check(QStringLiteral("box")), ssh.options); }
    // The watcher is gone while the ssh that ends its master still waits, untouched.
    ASSERT_TRUE(ssh.waitFor(QStringLiteral("asked")));
    // $$ is the pid of the shell running the script. toInt gives 0 for unreadable text, and kill
    // would take 0 as the test's own process group, hence the check below.
    const pid_t asker = pid_t(ssh.read(QStringLiteral("asked")).trimmed().toInt());
    ASSERT_GT(asker, 0);
    // Signal 0 sends nothing and only asks whether the process exists. This must come before the
    // release, after which the script may end.
    EXPECT_EQ(kill(asker, 0), 0) << "the ssh ending the master was stopped before it answered";
    EXPECT_TRUE(ssh.read(QStringLiteral("calls")).contains("-O exit -- box"))
        << ssh.read(QStringLiteral("calls")).toStdString();
    // Let go, it runs to its end on its own.
    // Opening fails at once while nothing reads: tried until the ssh waits on the fifo.
    const QByteArray fifo = QFile::encodeName(ssh.dir.filePath(QStringLiteral("release")));
    // The script creates "asked" before it opens the fifo, so the reader may still be missing
    // here.
    int release = -1;
    for (QDeadlineTimer deadline(20000); release < 0 && !deadline.hasExpired(); QThread::msleep(20))
        release = open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(release, 0);
    EXPECT_EQ(write(release, "x\n", 2), 2);
    close(release);
    EXPECT_TRUE(ssh.waitFor(QStringLiteral("ended")));
}

// To kill, 0 means the caller's process group, -1 every process it may signal and -4242 the group
// 4242, so none of them may travel as a pid. The refusal must come before ssh is started and leave
// a reason in failure.
TEST(RemoteMasterTest, AStopWithoutAPidOfItsOwnNeverReachesTheHost) {
    FakeSsh ssh;
    const SshDestination box = *SshDestination::check(QStringLiteral("box"));
    for (const qint64 pid : {qint64(0), qint64(-1), qint64(-4242)}) {
        QString failure;
        EXPECT_EQ(stopRemoteProcess(ssh.options, box, pid, 5, &failure),
                  RemoteStopOutcome::Unknown);
        EXPECT_FALSE(failure.isEmpty());
    }
    EXPECT_TRUE(ssh.read(QStringLiteral("calls")).isEmpty())
        << ssh.read(QStringLiteral("calls")).toStdString();
}

} // namespace
} // namespace vettra
