// The tool source and everything above it when lsof or ps go wrong: fakes bound over the real
// tools' paths in a mount namespace of this test's own, in a pid namespace of its own too, so that
// lsof walks only the test's processes (see private-pids.sh).
#include "ListenerChild.h"
#include "Namespaces.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"

#include "scanner/PortScanner.h"
#include "scanner/ToolPortSource.h"
#include "scanner/ToolRunner.h"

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

// The bound for scans and CLI runs. The slow mode sleeps for 600 seconds, so a hanging tool has to
// be given up by the scan's own time limit before this one.
constexpr int generousMs = 60000;

// A script bound over a tool's path. It runs a copy of the real tool, or misbehaves as its mode
// file says.
class FakeTool {
public:
    explicit FakeTool(const QStringList& candidates)
        : path(firstExistingExecutable(candidates)) {}

    // The real tool is copied aside first, because once the bind mount is in place its path leads
    // to the script. The script has the folder's path written into it and finds the copy, the mode
    // and the marker there. False means that no tool was found or that a step failed.
    bool install() {
        if (path.isEmpty() || !dir.isValid())
            return false;
        if (!QFile::copy(path, dir.filePath(QStringLiteral("real"))))
            return false;
        QFile script(dir.filePath(QStringLiteral("fake")));
        if (!script.open(QIODevice::WriteOnly))
            return false;
        const QByteArray d = QFile::encodeName(dir.path());
        // The mode file is read at each run, so a test changes the behaviour without binding
        // again. A mode with no branch, such as ok, falls through to the real copy. once leaves a
        // marker and fails, then falls through while the marker exists. slow and flood use exec,
        // so the long-running command keeps the pid of the started tool. binary prints a heading
        // and then the bytes FF FE, which are not valid UTF-8.
        script.write("#!/bin/sh\n"
                     "d='" +
                     d +
                     "'\n"
                     "case \"$(cat \"$d/mode\")\" in\n"
                     "  once) if [ ! -e \"$d/failed\" ]; then : > \"$d/failed\"; exit 2; fi;;\n"
                     "  fail) exit 2;;\n"
                     "  crash) kill -SEGV $$;;\n"
                     "  slow) exec sleep 600;;\n"
                     "  flood) exec yes 'COMMAND PID USER FD TYPE DEVICE SIZE NODE NAME';;\n"
                     "  garbage) echo 'not what this tool prints'; exit 0;;\n"
                     "  binary) printf 'COMMAND PID\\n\\377\\376\\n'; exit 0;;\n"
                     "esac\n"
                     "exec \"$d/real\" \"$@\"\n");
        script.close();
        setMode("ok");
        if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                   QFile::ReadOther | QFile::ExeOther))
            return false;
        // A bind mount shows the same file at a second path, so later permission changes to the
        // script in the temporary folder show at the tool's path too.
        bound = ::mount(QFile::encodeName(script.fileName()).constData(),
                        QFile::encodeName(path).constData(), nullptr, MS_BIND, nullptr) == 0;
        return bound;
    }
    // Unmounts only what install() bound. MNT_DETACH frees the path at once even if a process
    // still uses the script.
    ~FakeTool() {
        if (bound)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }

    // "ok", "missing" or a mode of the script.
    void setMode(const QByteArray& mode) {
        // Dropping the marker arms once for one more failure.
        QFile::remove(dir.filePath(QStringLiteral("failed")));
        QFile file(dir.filePath(QStringLiteral("mode")));
        if (file.open(QIODevice::WriteOnly))
            file.write(mode == "missing" ? "ok" : mode);
        // Missing: the path holds no executable any more.
        QFile::Permissions run = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther;
        // Even root cannot execute a file with no execute bit at all, so leaving them out works
        // for this test, which runs as root.
        if (mode != "missing")
            run |= QFile::ExeOwner | QFile::ExeOther;
        QFile::setPermissions(dir.filePath(QStringLiteral("fake")), run);
    }

    QString path;

private:
    QTemporaryDir dir;
    bool bound = false;
};

// status stays -1 when the CLI did not finish in time, a value that no exit code takes.
struct CliRun {
    int status = -1;
    QString out;
    QString err;
};

CliRun runCli(const QStringList& arguments) {
    QProcess p;
    p.start(QStringLiteral(VETTRA_CLI),
            QStringList{QStringLiteral("--source"), QStringLiteral("tools")} + arguments);
    if (!p.waitForFinished(generousMs))
        return {};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

bool lists(const PortList& ports, qint64 port) {
    return std::any_of(ports.begin(), ports.end(),
                       [port](const PortProcess& p) { return p.port() == port; });
}

class FaultyToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Bind mounts made here must not reach the rest of the machine, nor the tests running
        // beside this one.
        if (!vettra::test::inMountNamespaceOfItsOwn())
            GTEST_FAIL() << "binds fakes over the tools, so it runs only in a mount namespace of "
                            "its own (ctest starts it in one)";
        VETTRA_REQUIRE_OWN_PIDS();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to bind fake tools over the real ones";
        // The fakes start in ok mode and pass through to the real tools until a test says
        // otherwise. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(lsof.install()) << "could not bind a fake over " << lsof.path.toStdString();
        ASSERT_TRUE(ps.install()) << "could not bind a fake over " << ps.path.toStdString();
        ASSERT_TRUE(listener.start({"v4"}));
    }

public:
    // Public because the case table takes pointers to these members. Destruction runs in reverse:
    // the listener is ended first, then the fakes are unmounted.
    FakeTool lsof{lsofCandidates};
    FakeTool ps{psCandidates};
    ListenerChild listener;
};

} // namespace

// Takes each fault through three levels: a bare source, a PortScanner and the CLI. It has to
// surface as a reason with the tool's name, while the scanner keeps its last good list and the CLI
// signals nothing.
TEST_F(FaultyToolTest, AFailingToolIsAReasonNeverAnEmptyList) {
    using Reason = ScanFailure::Reason;
    struct Case {
        const char* label;
        FakeTool FaultyToolTest::*tool;
        QByteArray mode;
        QString name;
        Reason reason;
    };
    const std::vector<Case> cases = {
        {"lsof missing", &FaultyToolTest::lsof, "missing", "lsof", Reason::ToolMissing},
        {"lsof fails", &FaultyToolTest::lsof, "fail", "lsof", Reason::CannotRun},
        {"lsof crashes", &FaultyToolTest::lsof, "crash", "lsof", Reason::CannotRun},
        {"lsof hangs", &FaultyToolTest::lsof, "slow", "lsof", Reason::TimedOut},
        {"lsof floods", &FaultyToolTest::lsof, "flood", "lsof", Reason::TooLarge},
        {"lsof prints garbage", &FaultyToolTest::lsof, "garbage", "lsof", Reason::BadOutput},
        {"lsof prints bytes", &FaultyToolTest::lsof, "binary", "lsof", Reason::BadOutput},
        {"ps missing", &FaultyToolTest::ps, "missing", "ps", Reason::ToolMissing},
        {"ps fails", &FaultyToolTest::ps, "fail", "ps", Reason::CannotRun},
        {"ps prints garbage", &FaultyToolTest::ps, "garbage", "ps", Reason::BadOutput},
    };
    const qint64 port = listener.ports()[0];
    PortScanner scanner(std::make_shared<ToolPortSource>());
    QList<PortList> published;
    QList<std::optional<ScanFailure>> failures;
    const Cancellable a = scanner.ports().subscribe([&](const PortList& l) { published << l; });
    const Cancellable b =
        scanner.failure().subscribe([&](const std::optional<ScanFailure>& f) { failures << f; });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeTool& tool = this->*c.tool;
        const ScanFailure expected{c.reason, c.name};

        // A good scan first, so that there is a list to keep.
        lsof.setMode("ok");
        ps.setMode("ok");
        scanner.refresh();
        // Waiting for the failure to clear matters too: "lsof fails" and "lsof crashes" both
        // expect CannotRun for lsof, so a failure left from the first would satisfy the second
        // one's wait before its scan had run.
        ASSERT_TRUE(vettra::test::waitFor(
            [&] { return lists(scanner.ports(), port) && !scanner.failure().value(); },
            generousMs));
        const qsizetype listsBefore = published.size();

        tool.setMode(c.mode);
        EXPECT_EQ(ToolPortSource().listPorts().failure(), expected);
        scanner.refresh();
        ASSERT_TRUE(vettra::test::waitFor([&] { return scanner.failure().value() == expected; },
                                          generousMs));
        EXPECT_EQ(published.size(), listsBefore) << "a failed scan published a list";
        EXPECT_TRUE(lists(scanner.ports(), port)) << "the last good list was not kept";

        const CliRun list = runCli({QStringLiteral("list")});
        // All three commands exit with 4 when the ports could not be listed; list and doctor also
        // give the reason on stderr.
        EXPECT_EQ(list.status, 4);
        EXPECT_TRUE(list.err.contains(expected.text())) << list.err.toStdString();
        const CliRun kill = runCli({QStringLiteral("kill"), QString::number(port)});
        EXPECT_EQ(kill.status, 4);
        EXPECT_FALSE(kill.out.contains(QStringLiteral("stopped"))) << kill.out.toStdString();
        // A zero timeout only looks: nullopt means that the listener is still running.
        EXPECT_EQ(listener.waitForExit(0), std::nullopt) << "signalled from a failed listing";
        const CliRun doctor = runCli({QStringLiteral("doctor")});
        EXPECT_EQ(doctor.status, 4);
        EXPECT_TRUE(doctor.err.contains(expected.text())) << doctor.err.toStdString();
        EXPECT_FALSE(doctor.out.contains(QStringLiteral("No problems")))
            << doctor.out.toStdString();
    }
    // mid(1) exempts the first list recorded, which may come from before the first good scan. The
    // later ones, from all the cases together, must hold the port.
    for (const PortList& l : published.mid(1))
        EXPECT_TRUE(lists(l, port)) << "a list without the listener was published";
}

// A tool that fails one run in a while: the scan after it lists again and the failure is
// cleared, and no list in between went without the port (which would announce it anew).
TEST_F(FaultyToolTest, FailingOnceIsForgottenByTheNextScan) {
    const qint64 port = listener.ports()[0];
    PortScanner scanner(std::make_shared<ToolPortSource>());
    QList<PortList> published;
    const Cancellable a = scanner.ports().subscribe([&](const PortList& l) { published << l; });
    scanner.refresh();
    ASSERT_TRUE(vettra::test::waitFor([&] { return lists(scanner.ports(), port); }, generousMs));
    for (int round = 0; round < 3; ++round) {
        // Setting the mode again removes the marker, so each round gets one failing run and then
        // the real tool.
        lsof.setMode("once");
        scanner.refresh();
        ASSERT_TRUE(vettra::test::waitFor([&] { return scanner.failure().value().has_value(); },
                                          generousMs));
        // Taken after the failure is seen, so that only a list from the second scan can end the
        // wait below. That wait relies on the scan publishing even when the ports have not
        // changed.
        const qsizetype before = published.size();
        scanner.refresh();
        ASSERT_TRUE(vettra::test::waitFor([&] { return published.size() > before; }, generousMs));
        // Checked without a wait: the failure has to be gone by the time the new list is out.
        EXPECT_FALSE(scanner.failure().value().has_value());
    }
    for (const PortList& l : published.mid(1))
        EXPECT_TRUE(lists(l, port));
}
