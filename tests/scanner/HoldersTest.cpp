// A port held by two processes, one on [::1] and the other on 127.0.0.1, as both sources list it,
// as vettra-cli prints, stops and examines it; and the other checks of doctor on real listeners.
// In a pid namespace of its own (see private-pids.sh), so that only this test's processes are
// seen and stopped.
#include "ListenerChild.h"
#include "Namespaces.h"
#include "TestEnvironment.h"

#include "scanner/NativePortSource.h"
#include "scanner/ToolPortSource.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

struct Result {
    int status = -1;
    QString out;
    QString err;
};

// On a CLI that did not start, ran over a minute or crashed, status stays -1 and both texts are
// empty.
Result runCli(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(VETTRA_CLI), arguments);
    Result r;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// Two listeners on one port: first on ::1, second on 127.0.0.1. The port is the kernel's pick for
// the first; another process may hold it on IPv4 already, so a few are tried.
struct TwoHolders {
    std::unique_ptr<ListenerChild> onV6;
    std::unique_ptr<ListenerChild> onV4;
    int port = 0;

    // secondOptions go to the IPv4 child only. Assigning a new pair destroys the last one, whose
    // destructor kills and reaps the children, so a failed attempt leaves no listener behind. An
    // IPv6 child that will not start ends the search at once, since its port is the kernel's
    // choice and no clash explains the failure.
    bool start(const QStringList& secondOptions = {}) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            onV6 = std::make_unique<ListenerChild>();
            onV4 = std::make_unique<ListenerChild>();
            if (!onV6->start({"v6"}))
                return false;
            port = onV6->ports().value(0);
            // If the kernel gave the first child 40001, the second is told --port 40001; should
            // that fail, both are started afresh.
            if (onV4->start(secondOptions + QStringList{"--port", QString::number(port), "v4"}))
                return true;
        }
        return false;
    }
};

// Searches the array that list --json prints. Text that is not JSON parses to an empty document
// and gives nullopt, just like a port that is not listed.
std::optional<QJsonObject> portObject(const QString& json, int port) {
    for (const QJsonValue& v : QJsonDocument::fromJson(json.toUtf8()).array()) {
        if (v.toObject().value("port").toInteger() == port)
            return v.toObject();
    }
    return std::nullopt;
}

// An empty result can mean no finding or unreadable output, so the tests check the exit status as
// well.
QList<QJsonObject> findingsFor(const QString& json, int port) {
    QList<QJsonObject> found;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(json.toUtf8()).object().value("findings").toArray()) {
        if (v.toObject().value("port").toInteger() == port)
            found.append(v.toObject());
    }
    return found;
}

// The identity comes from the environment, so commits work without any git configuration. when
// sets the committer date, which git also writes into the reflog entry of a checkout. Returns -1
// if git did not finish in time, else its exit code.
int git(const QString& folder, const QStringList& arguments, const QString& when = {}) {
    QProcess p;
    p.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GIT_AUTHOR_NAME", "t");
    env.insert("GIT_AUTHOR_EMAIL", "t@example.org");
    env.insert("GIT_COMMITTER_NAME", "t");
    env.insert("GIT_COMMITTER_EMAIL", "t@example.org");
    if (!when.isEmpty())
        env.insert("GIT_COMMITTER_DATE", when);
    p.setProcessEnvironment(env);
    p.start("git", arguments);
    if (!p.waitForFinished(30000))
        return -1;
    return p.exitCode();
}

} // namespace

// Checks one shared port in two views for each source: the record that the source returns and the
// JSON that the CLI prints from it.
TEST(Holders, BothSourcesListEveryProcessOnThePortAndListJsonPrintsThem) {
    VETTRA_REQUIRE_OWN_PIDS();
    TwoHolders two;
    ASSERT_TRUE(two.start());
    const qint64 v6 = two.onV6->pid(), v4 = two.onV4->pid();
    const qint64 first = std::min(v6, v4);

    // The label doubles as the CLI's --source argument. The native source joins only where
    // makeNativePortSource() gives one.
    std::vector<std::pair<const char*, std::shared_ptr<PortSource>>> sources{
        {"tools", std::make_shared<ToolPortSource>()}};
    if (auto native = makeNativePortSource())
        sources.emplace_back("native", native);
    for (const auto& [name, source] : sources) {
        SCOPED_TRACE(name);
        const ScanResult listed = source->listPorts();
        ASSERT_TRUE(listed.ok());
        const PortProcess* record = firstRecordFor(listed.ports(), two.port);
        ASSERT_NE(record, nullptr);
        // The row keeps its first holder, the lowest pid, and knows of the other one.
        EXPECT_EQ(record->pid(), first);
        // The count leaves out the first holder, so two processes make 1 here and 2 in holders().
        EXPECT_EQ(record->otherHolderCount(), 1);
        ASSERT_EQ(record->holders().size(), 2);
        for (const PortHolder& h : record->holders()) {
            EXPECT_EQ(h.name, ListenerChild::processName());
            EXPECT_TRUE(h.startTime.has_value()) << "a holder that cannot be stopped";
            // Each holder carries only the address it listens on itself, with IPv6 in brackets.
            EXPECT_EQ(h.addresses, QStringList{h.pid == v6 ? "[::1]" : "127.0.0.1"}) << h.pid;
        }
        EXPECT_EQ(record->holders().at(0).pid, first);

        const Result r = runCli({"--source", name, "list", "--json"});
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        const auto o = portObject(r.out, two.port);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->value("pid").toInteger(), first);
        const QJsonArray holders = o->value("holders").toArray();
        ASSERT_EQ(holders.size(), 2) << r.out.toStdString();
        for (const QJsonValue& h : holders) {
            const qint64 pid = h.toObject().value("pid").toInteger();
            EXPECT_TRUE(pid == v6 || pid == v4) << pid;
            EXPECT_EQ(h.toObject().value("name").toString(), ListenerChild::processName());
            EXPECT_EQ(h.toObject().value("addresses").toArray(),
                      QJsonArray{pid == v6 ? "[::1]" : "127.0.0.1"});
        }
    }
}

// Stopping the first holder alone would leave the port held: kill stops both, each through its
// own start time, and says how each went; one ignores SIGTERM and is forced.
TEST(Holders, KillStopsEveryHolderAndReportsEach) {
    VETTRA_REQUIRE_OWN_PIDS();
    for (const char* source : {"tools", "native"}) {
        SCOPED_TRACE(source);
        // A new pair for each source, because the kill ends both children.
        TwoHolders two;
        // Only the IPv4 child gets --ignore-term, which is why its line must say forced and the
        // other's stopped.
        ASSERT_TRUE(two.start({"--ignore-term"}));
        const Result r = runCli({"--source", source, "kill", QString::number(two.port)});
        const QString name = ListenerChild::processName();
        const qint64 v6 = two.onV6->pid(), v4 = two.onV4->pid();
        const QString v6Line =
            QStringLiteral(":%1 stopped (%2, pid %3)\n").arg(two.port).arg(name).arg(v6);
        const QString v4Line =
            QStringLiteral(":%1 forced (%2, pid %3)\n").arg(two.port).arg(name).arg(v4);
        // The lines come in order of pid: with v6 at 21 and v4 at 22 the stopped line is first,
        // and with the pids the other way round the forced one is.
        EXPECT_EQ(r.out, v6 < v4 ? v6Line + v4Line : v4Line + v6Line) << r.err.toStdString();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(two.onV6->waitForExit(20000).has_value());
        EXPECT_TRUE(two.onV4->waitForExit(20000).has_value());
        // The port is listed again through the tools, whichever source the kill used, so the test
        // does not rest on the CLI's own report.
        EXPECT_EQ(firstRecordFor(ToolPortSource().listPorts().ports(), two.port), nullptr);
    }
}

// Doctor only looks, so one pair of listeners serves both sources. An error among the findings
// makes the exit status 1.
TEST(Holders, DoctorFindsAPortHeldTwiceAsAnError) {
    VETTRA_REQUIRE_OWN_PIDS();
    TwoHolders two;
    ASSERT_TRUE(two.start());
    for (const char* source : {"tools", "native"}) {
        SCOPED_TRACE(source);
        const Result text = runCli({"--source", source, "doctor"});
        EXPECT_EQ(text.status, 1) << text.out.toStdString() << text.err.toStdString();
        EXPECT_TRUE(
            text.out.contains(QStringLiteral("error:   :%1 is held by 2 processes").arg(two.port)))
            << text.out.toStdString();
        const Result json = runCli({"--source", source, "doctor", "--json"});
        EXPECT_EQ(json.status, 1);
        const QList<QJsonObject> found = findingsFor(json.out, two.port);
        // One finding for the port, not one for each holder.
        ASSERT_EQ(found.size(), 1) << json.out.toStdString();
        EXPECT_EQ(found[0].value("check").toString(), "shared-port");
        EXPECT_EQ(found[0].value("severity").toString(), "error");
        QList<qint64> pids;
        for (const QJsonValue& pid : found[0].value("pids").toArray())
            pids.append(pid.toInteger());
        // Sorted because the order of the pids in the finding is not part of what is tested.
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(pids, (QList<qint64>{std::min(two.onV6->pid(), two.onV4->pid()),
                                       std::max(two.onV6->pid(), two.onV4->pid())}));
        EXPECT_FALSE(found[0].value("advice").toString().isEmpty());
    }
    // Neither was signalled by looking.
    EXPECT_EQ(two.onV6->waitForExit(0), std::nullopt);
    EXPECT_EQ(two.onV4->waitForExit(0), std::nullopt);
}

// The warnings, each on a listener made for it: a database on all interfaces, a removed working
// folder, a listener started on a branch its work tree has left. Warnings alone are status 0.
TEST(Holders, DoctorWarnsOfEachListenerThatCallsForALook) {
    VETTRA_REQUIRE_OWN_PIDS();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    ListenerChild database;
    // Has the same name as the next listener and differs only in its address, so the address must
    // decide the warning.
    ASSERT_TRUE(database.start({"--name", "redis-server", "v4any"}));
    ListenerChild safeDatabase; // on loopback: nothing to say
    ASSERT_TRUE(safeDatabase.start({"--name", "redis-server", "v4"}));

    const QString gone = dir.filePath("gone");
    ASSERT_TRUE(QDir().mkpath(gone));
    ListenerChild orphan;
    // The folder has to exist while the child starts in it. Removed afterwards, it is still the
    // working directory of the running process but no longer has a path.
    ASSERT_TRUE(orphan.start({"--cwd", gone, "v4"}));
    ASSERT_TRUE(QDir(gone).removeRecursively());

    const QString repo = dir.filePath("shop");
    ASSERT_TRUE(QDir().mkpath(repo));
    ASSERT_EQ(git(repo, {"init", "-q", "-b", "main"}), 0);
    // The empty commit makes main a real branch. Without one, checkout -b would only move the
    // unborn HEAD to feature, and the later checkout of main would fail.
    ASSERT_EQ(git(repo, {"commit", "-q", "--allow-empty", "-m", "one"}), 0);
    ASSERT_EQ(git(repo, {"checkout", "-q", "-b", "feature"}), 0);
    ListenerChild server;
    // Started while feature is checked out, the branch that doctor has to name as the one it began
    // on.
    ASSERT_TRUE(server.start({"--cwd", repo, "v4"}));
    // The checkout back to main is dated after the server's start, whatever the clock's second.
    const QString later = QStringLiteral("@%1 +0000").arg(QDateTime::currentSecsSinceEpoch() + 100);
    // later is in git's raw form, seconds since the epoch and an offset: at second 1000 it reads
    // @1100 +0000. The reflog entry of this checkout carries that time.
    ASSERT_EQ(git(repo, {"checkout", "-q", "main"}, later), 0);

    const QString blog = dir.filePath("blog"); // still on the branch it was started on
    ASSERT_TRUE(QDir().mkpath(blog));
    ASSERT_EQ(git(blog, {"init", "-q", "-b", "main"}), 0);
    ASSERT_EQ(git(blog, {"commit", "-q", "--allow-empty", "-m", "one"}), 0);
    ListenerChild steady;
    ASSERT_TRUE(steady.start({"--cwd", blog, "v4"}));

    // All the listeners are up during both runs, so each warning must also land on the right port.
    for (const char* source : {"tools", "native"}) {
        SCOPED_TRACE(source);
        const Result r = runCli({"--source", source, "doctor", "--json"});
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        // Gathers the check names for one port and, on the way, requires each finding to be a
        // warning with advice. An empty list means that doctor had nothing to say about the port.
        const auto checks = [&](int port) {
            QStringList names;
            for (const QJsonObject& f : findingsFor(r.out, port)) {
                names.append(f.value("check").toString());
                EXPECT_EQ(f.value("severity").toString(), "warning");
                EXPECT_FALSE(f.value("advice").toString().isEmpty());
            }
            return names;
        };
        // The whole list is compared, so an additional, unexpected warning for the port fails too.
        EXPECT_EQ(checks(database.ports()[0]), QStringList{"exposed-database"})
            << r.out.toStdString();
        EXPECT_EQ(checks(safeDatabase.ports()[0]), QStringList());
        EXPECT_EQ(checks(orphan.ports()[0]), QStringList{"deleted-folder"});
        EXPECT_EQ(checks(server.ports()[0]), QStringList{"other-branch"});
        EXPECT_EQ(checks(steady.ports()[0]), QStringList()) << r.out.toStdString();
        // shop is the last part of the work tree's path, which the finding uses as its name.
        for (const QJsonObject& f : findingsFor(r.out, server.ports()[0]))
            EXPECT_TRUE(
                f.value("finding").toString().contains("started on feature; shop is on main"))
                << f.value("finding").toString().toStdString();
    }
}
