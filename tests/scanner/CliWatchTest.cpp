// vettra-cli watch: what counts as a change, and the real program following real listeners.
#include "ListenerChild.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"

#include "cli/Watch.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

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

// A running `vettra-cli watch`, its output read line by line.
class Watcher {
public:
    explicit Watcher(const QStringList& arguments) {
        process.start(QStringLiteral(VETTRA_CLI), QStringList{"watch"} + arguments);
    }
    ~Watcher() {
        process.kill();
        process.waitForFinished(10000);
    }
    // Waits for a line of standard output that satisfies accept; returns it.
    template <typename Accept> std::optional<QString> waitForLine(Accept accept) {
        std::optional<QString> found;
        vettra::test::waitFor(
            [&] {
                while (process.canReadLine()) {
                    const QString line = QString::fromUtf8(process.readLine()).trimmed();
                    seen.append(line);
                    if (!found && accept(line))
                        found = line;
                }
                return found.has_value() || process.state() == QProcess::NotRunning;
            },
            60000);
        return found;
    }
    QString transcript() {
        return seen.join(u'\n') + QStringLiteral("\nstderr:\n") +
               QString::fromUtf8(process.readAllStandardError());
    }
    QProcess process;
    QStringList seen;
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

} // namespace
