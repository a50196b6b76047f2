// vettra-cli watch: what counts as a change, and the real program following real listeners.
#include "ListenerChild.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"

#include "cli/Watch.h"
#include "scanner/ToolRunner.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using vettra::PortList;
using vettra::PortProcess;
using vettra::cli::portChanges;
using vettra::test::ListenerChild;

namespace {

QStringList described(const PortList& ports) {
    QStringList out;
    for (const PortProcess& p : ports)
        out.append(QStringLiteral("%1/%2/%3%4")
                       .arg(p.port())
                       .arg(p.pid())
                       .arg(p.processName(), p.isLocalOnly() ? "" : "/LAN"));
    return out;
}

TEST(WatchChanges, FollowPortsAcrossScans) {
    const PortProcess node(3000, 42, "node", true);
    const PortProcess nodeAgain(3000, 42, "node", true); // a new record of the same listener
    const PortProcess nodeRestarted(3000, 43, "node", true);
    const PortProcess nodeOnLan(3000, 42, "node", false);
    const PortProcess vite(5173, 50, "vite", true);
    struct Case {
        const char* what;
        PortList before;
        PortList after;
        QStringList closed;
        QStringList opened;
    };
    const std::vector<Case> cases = {
        {"first scan", {}, {node, vite}, {}, {"3000/42/node", "5173/50/vite"}},
        {"the same listeners under new records", {node, vite}, {nodeAgain, vite}, {}, {}},
        {"a port closes", {node, vite}, {vite}, {"3000/42/node"}, {}},
        {"everything closes", {node, vite}, {}, {"3000/42/node", "5173/50/vite"}, {}},
        {"a new process holds the port",
         {node},
         {nodeRestarted},
         {"3000/42/node"},
         {"3000/43/node"}},
        {"the listener opens to the network",
         {node},
         {nodeOnLan},
         {"3000/42/node"},
         {"3000/42/node/LAN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto changes = portChanges(c.before, c.after);
        EXPECT_EQ(described(changes.closed), c.closed);
        EXPECT_EQ(described(changes.opened), c.opened);
    }
}

// A running `vettra-cli watch` (or a program that runs one), its output read line by line.
class Watcher {
public:
    explicit Watcher(const QStringList& arguments)
        : Watcher(QStringLiteral(VETTRA_CLI), QStringList{"watch"} + arguments) {}
    Watcher(const QString& program, const QStringList& arguments) {
        process.start(program, arguments);
    }
    ~Watcher() {
        process.kill();
        process.waitForFinished(10000);
    }
    void readLines() {
        while (process.canReadLine())
            seen.append(QString::fromUtf8(process.readLine()).trimmed());
    }
    void readErrors() { errors += QString::fromUtf8(process.readAllStandardError()); }
    // Waits for a line of standard output that satisfies accept; returns it.
    template <typename Accept> std::optional<QString> waitForLine(Accept accept) {
        std::optional<QString> found;
        vettra::test::waitFor(
            [&] {
                const qsizetype from = seen.size();
                readLines();
                for (qsizetype i = from; i < seen.size() && !found; ++i)
                    if (accept(seen[i]))
                        found = seen[i];
                return found.has_value() || process.state() == QProcess::NotRunning;
            },
            60000);
        return found;
    }
    QString transcript() {
        readErrors();
        return seen.join(u'\n') + QStringLiteral("\nstderr:\n") + errors;
    }
    QProcess process;
    QStringList seen;
    QString errors;
};

TEST(CliWatch, ReportsAListenerThatOpensAndCloses) {
    struct Case {
        const char* what;
        QStringList arguments;
        bool json;
    };
    for (const Case& c : {Case{"json, native", {"--source", "native", "--json"}, true},
                          Case{"text, tools", {"--source", "tools"}, false}}) {
        SCOPED_TRACE(c.what);
        Watcher watch(c.arguments);
        ASSERT_TRUE(watch.process.waitForStarted(10000));
        auto child = std::make_unique<ListenerChild>();
        ASSERT_TRUE(child->start({"v4"}));
        const qint64 port = child->ports().first();
        const qint64 pid = child->pid();

        auto opened = watch.waitForLine([&](const QString& line) {
            if (!c.json)
                return line == QStringLiteral("+ :%1 %2 %3")
                                   .arg(port)
                                   .arg(ListenerChild::processName())
                                   .arg(pid);
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            return o.value("event") == QStringLiteral("opened") && o.value("port") == port;
        });
        ASSERT_TRUE(opened) << watch.transcript().toStdString();
        if (c.json) {
            const QJsonObject o = QJsonDocument::fromJson(opened->toUtf8()).object();
            EXPECT_EQ(o.value("pid").toInteger(), pid);
            EXPECT_EQ(o.value("processName").toString(), ListenerChild::processName());
            EXPECT_EQ(o.value("isLocalOnly").toBool(), true);
        }

        child.reset(); // kills the listener
        auto closed = watch.waitForLine([&](const QString& line) {
            if (!c.json)
                return line == QStringLiteral("- :%1").arg(port);
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            return o.value("event") == QStringLiteral("closed") && o.value("port") == port &&
                   o.value("pid").toInteger() == pid;
        });
        ASSERT_TRUE(closed) << watch.transcript().toStdString();
        // Nothing but event lines, and the watch still runs until it is stopped.
        for (const QString& line : watch.seen) {
            if (c.json)
                EXPECT_TRUE(QJsonDocument::fromJson(line.toUtf8()).isObject())
                    << line.toStdString();
            else
                EXPECT_TRUE(line.startsWith("+ :") || line.startsWith("- :")) << line.toStdString();
        }
        EXPECT_EQ(watch.process.state(), QProcess::Running) << watch.transcript().toStdString();
        ::kill(static_cast<pid_t>(watch.process.processId()), SIGINT);
        ASSERT_TRUE(watch.process.waitForFinished(30000));
    }
}

// A status bar that goes away leaves no watch behind: the next change ends it. The reader is
// `head -n 1` at the end of a real pipe; the shell returns once both have ended.
TEST(CliWatch, EndsWhenItsReaderGoesAway) {
    ListenerChild first;
    ASSERT_TRUE(first.start({"v4"}));
    QProcess pipeline;
    // Its own process group, so that a watch left running is stopped with the shell.
    pipeline.setChildProcessModifier([] { ::setpgid(0, 0); });
    pipeline.start(QStringLiteral("bash"),
                   {"-c", "\"$0\" watch --json | head -n 1", QStringLiteral(VETTRA_CLI)});
    ASSERT_TRUE(vettra::test::waitFor([&] { return pipeline.canReadLine(); }, 60000));
    ListenerChild second;
    ASSERT_TRUE(second.start({"v4"}));
    EXPECT_TRUE(pipeline.waitForFinished(60000));
    if (pipeline.state() != QProcess::NotRunning) {
        ::kill(-static_cast<pid_t>(pipeline.processId()), SIGKILL);
        pipeline.waitForFinished(5000);
    }
}

// lsof fails for a while under a running watch: each failed scan says why on standard error,
// the listener it can no longer see is not reported closed, and the watch goes on to report
// the close that really happens once lsof works again. The failing lsof is a script bound over
// the real one in a mount namespace of the watch's own.
TEST(CliWatch, AFailedScanSaysWhyAndClosesNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // The fake is bound only in a mount namespace of the watch's own; where none can be made, the
    // test fails: a skip would let it pass unseen.
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("unshare"), {"-m", "--propagation", "private", "true"}), 0)
        << "cannot make a mount namespace here";
    const QString lsof = vettra::firstExistingExecutable(vettra::lsofCandidates);
    ASSERT_FALSE(lsof.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString realCopy = dir.filePath(QStringLiteral("lsof.real"));
    const QString flag = dir.filePath(QStringLiteral("fail"));
    const QString fake = dir.filePath(QStringLiteral("lsof"));
    ASSERT_TRUE(QFile::copy(lsof, realCopy));
    {
        QFile script(fake);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The flag holds how it fails: "2" (a failure status), "1" (the status lsof also gives
        // when nothing matched, here with a message on standard error).
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "if [ -e '%1' ]; then\n"
                                    "  [ \"$(cat '%1')\" = 1 ] || exit 2\n"
                                    "  echo 'lsof: cannot read /proc' >&2; exit 1\n"
                                    "fi\n"
                                    "exec '%2' \"$@\"\n")
                         .arg(flag, realCopy)
                         .toUtf8());
    }
    const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    ASSERT_TRUE(QFile::setPermissions(fake, exec) && QFile::setPermissions(realCopy, exec));

    auto child = std::make_unique<ListenerChild>();
    ASSERT_TRUE(child->start({"v4"}));
    const qint64 port = child->ports().first();
    Watcher watch(QStringLiteral("unshare"),
                  {"-m", "--propagation", "private", "sh", "-c",
                   "mount --bind \"$1\" \"$2\" && exec \"$3\" watch --source tools", "sh", fake,
                   lsof, QStringLiteral(VETTRA_CLI)});
    const QString openLine =
        QStringLiteral("+ :%1 %2 %3").arg(port).arg(ListenerChild::processName()).arg(child->pid());
    const QString closeLine = QStringLiteral("- :%1").arg(port);
    ASSERT_TRUE(watch.waitForLine([&](const QString& line) { return line == openLine; }))
        << watch.transcript().toStdString();

    for (const QByteArray how : {"2", "1"}) {
        SCOPED_TRACE(how.constData());
        {
            QFile flagFile(flag);
            ASSERT_TRUE(flagFile.open(QIODevice::WriteOnly));
            flagFile.write(how);
        }
        // Two failed scans at least, each with its reason.
        const qsizetype before = watch.errors.count(QStringLiteral("lsof failed"));
        ASSERT_TRUE(vettra::test::waitFor(
            [&] {
                watch.readErrors();
                return watch.errors.count(QStringLiteral("lsof failed")) >= before + 2 ||
                       watch.process.state() == QProcess::NotRunning;
            },
            60000))
            << watch.transcript().toStdString();
        watch.readLines();
        EXPECT_EQ(watch.process.state(), QProcess::Running) << watch.transcript().toStdString();
        EXPECT_FALSE(watch.seen.contains(closeLine)) << watch.transcript().toStdString();
    }

    ASSERT_TRUE(QFile::remove(flag));
    child.reset(); // kills the listener
    ASSERT_TRUE(watch.waitForLine([&](const QString& line) { return line == closeLine; }))
        << watch.transcript().toStdString();
    // Between the open and the close nothing else was said about the port (other listeners of the
    // machine may come and go meanwhile).
    QStringList aboutPort;
    for (const QString& line : watch.seen)
        if (line == closeLine || line.startsWith(QStringLiteral("+ :%1 ").arg(port)))
            aboutPort.append(line);
    EXPECT_EQ(aboutPort, (QStringList{openLine, closeLine})) << watch.transcript().toStdString();
}

} // namespace
