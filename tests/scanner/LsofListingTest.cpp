// What the lsof source makes of a listing that is no longer true when lsof has finished, and of
// an lsof that says it failed with the status it also gives for "nothing matched". The lsof run
// is a script bound over the real one, in the mount namespace of this test's own that its pid
// namespace comes with (see private-pids.sh); the pids it reuses are in that pid namespace.
#include "ListenerChild.h"
#include "TestEnvironment.h"

#include "scanner/ProcessDetailsCache.h"
#include "scanner/ToolPortSource.h"
#include "scanner/ToolRunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

#include <sys/mount.h>
#include <unistd.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

std::string linkText(const QString& path) {
    char buffer[128] = {};
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// This test's own namespace of the kind: another than the one it was started from, as the
// script that starts it names it, or (where it names none) one whose first process it is.
bool inOwnNamespace(const char* kind, const char* outerVariable) {
    const std::string mine = linkText(QStringLiteral("/proc/self/ns/%1").arg(kind));
    const QByteArray outer = qgetenv(outerVariable);
    if (!outer.isEmpty())
        return !mine.empty() && mine != outer.toStdString();
    return ::getpid() == 1;
}

// A script bound over lsof. Its mode file says what it does: "ok" runs the real lsof; "hold"
// runs it, then waits for the test's word before printing what it listed; "status1" exits 1
// with a message on standard error, "silent1" exits 1 with nothing.
class FakeLsof {
public:
    bool install() {
        path = firstExistingExecutable(lsofCandidates);
        if (path.isEmpty() || !dir.isValid() || !QFile::copy(path, file("real")))
            return false;
        QFile script(file("fake"));
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("#!/bin/sh\n"
                     "d='" +
                     QFile::encodeName(dir.path()) +
                     "'\n"
                     "case \"$(cat \"$d/mode\")\" in\n"
                     "  hold) \"$d/real\" \"$@\" > \"$d/listing\"; s=$?\n"
                     "        echo ok > \"$d/mode\"; : > \"$d/listed\"\n"
                     "        while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                     "        cat \"$d/listing\"; exit $s;;\n"
                     "  status1) echo 'lsof: WARNING: can not read /proc' >&2; exit 1;;\n"
                     "  silent1) exit 1;;\n"
                     "esac\n"
                     "exec \"$d/real\" \"$@\"\n");
        script.close();
        setMode("ok");
        QFile::setPermissions(file("fake"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        bound = ::mount(QFile::encodeName(file("fake")).constData(),
                        QFile::encodeName(path).constData(), nullptr, MS_BIND, nullptr) == 0;
        return bound;
    }
    ~FakeLsof() {
        if (bound)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    void setMode(const QByteArray& mode) {
        QFile f(file("mode"));
        if (f.open(QIODevice::WriteOnly))
            f.write(mode + '\n');
    }
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

private:
    QTemporaryDir dir;
    QString path;
    bool bound = false;
};

class LsofListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to bind a fake lsof and to choose pids";
        ASSERT_TRUE(inOwnNamespace("mnt", "VETTRA_TEST_OUTER_MNT_NS") &&
                    inOwnNamespace("pid", "VETTRA_TEST_OUTER_PID_NS"))
            << "runs only in pid and mount namespaces of its own (private-pids.sh)";
        ASSERT_TRUE(lsof.install()) << "could not bind a fake over lsof";
    }
    FakeLsof lsof;
};

struct CliRun {
    int status = -1;
    QString out;
    QString err;
};

CliRun finish(QProcess& p) {
    if (!p.waitForFinished(60000))
        return {};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

// The listener ends while lsof runs and a newcomer gets its pid before lsof has finished: the
// newcomer started after the listing began, so it is not what the listing names. kill signals
// nothing and says the port was free already; the scan names nobody stoppable on it.
TEST_F(LsofListingTest, APidHandedOutWhileLsofRanIsNotTheListedProcess) {
    auto listener = std::make_unique<ListenerChild>();
    ASSERT_TRUE(listener->start({"v4"}));
    const pid_t pid = listener->pid();
    const QString port = QString::number(listener->ports()[0]);

    lsof.setMode("hold");
    QProcess cli;
    cli.start(QStringLiteral(VETTRA_CLI), {"--source", "tools", "kill", port});
    ASSERT_TRUE(vettra::test::waitFor([&] { return QFile::exists(lsof.file("listed")); }, 60000));
    listener.reset(); // ends it and reaps it: its pid is free
    ListenerChild newcomer;
    ASSERT_TRUE(newcomer.startAt(pid, {"v4"})) << "could not hand pid " << pid << " out again";
    ASSERT_TRUE(QFile(lsof.file("go")).open(QIODevice::WriteOnly));

    const CliRun r = finish(cli);
    EXPECT_EQ(r.out, QStringLiteral(":%1 free (the listed process had already ended; nothing was "
                                    "signalled)\n")
                         .arg(port))
        << r.err.toStdString();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(newcomer.waitForExit(300), std::nullopt) << "the newcomer was signalled";
}

// lsof's status 1 is "nothing matched" only when it says nothing: with a message on standard
// error it is a failure, for the source, list and kill alike.
TEST_F(LsofListingTest, StatusOneWithAMessageIsAFailureAndWithoutOneAnEmptyList) {
    ListenerChild listener;
    ASSERT_TRUE(listener.start({"v4"}));
    const QString port = QString::number(listener.ports()[0]);
    const ScanFailure failed{ScanFailure::Reason::CannotRun, QStringLiteral("lsof")};
    for (const char* mode : {"status1", "silent1"}) {
        SCOPED_TRACE(mode);
        const bool fails = qstrcmp(mode, "status1") == 0;
        lsof.setMode(mode);
        const ScanResult result = fetchListeningPorts();
        if (fails) {
            EXPECT_EQ(result.failure(), failed);
        } else {
            EXPECT_TRUE(result.ok());
            EXPECT_TRUE(result.ports().isEmpty());
        }
        QProcess list;
        list.start(QStringLiteral(VETTRA_CLI), {"--source", "tools", "list"});
        const CliRun listed = finish(list);
        EXPECT_EQ(listed.status, fails ? 4 : 0) << listed.err.toStdString();
        EXPECT_EQ(listed.err.contains(failed.text()), fails) << listed.err.toStdString();
        QProcess kill;
        kill.start(QStringLiteral(VETTRA_CLI), {"--source", "tools", "kill", port});
        const CliRun killed = finish(kill);
        EXPECT_EQ(killed.status, fails ? 4 : 3) << killed.out.toStdString();
        EXPECT_EQ(listener.waitForExit(0), std::nullopt) << "signalled from a listing it lacks";
    }
}

// A record the lsof source could not tie to the process that has its pid now comes without a
// start time: the details of that process are another's, and it gets none.
TEST(LsofListing, ARecordWithoutAStartTimeGetsNoDetails) {
    ProcessDetailsCache cache;
    const qint64 self = QCoreApplication::applicationPid(); // a process that surely is there
    const PortList attached =
        cache.attach({PortProcess(40000, self, QStringLiteral("sleep"), true)});
    ASSERT_EQ(attached.size(), 1);
    EXPECT_EQ(attached.first().details(), nullptr);
}
