/*
 * Runs small shell scripts, written into a temporary folder, through runTool and runToolChecked
 * and compares what comes back with the expected output, status and error. The fixture's tool()
 * makes a script, and remainingChildren() looks through /proc for children of the test process, so
 * a run that leaves a child behind, even a zombie, fails its case. The later tests turn to
 * firstExistingExecutable, first with made-up candidate lists and then with the real ones for lsof
 * and ps.
 */
#include "scanner/ToolRunner.h"
#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vettra;

namespace {

class ToolRunnerTest : public ::testing::Test {
protected:
    // A small executable shell script in the temporary folder.
    QString tool(const QString& name, const QByteArray& body,
                 QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner) {
        const QString path = dir.filePath(name);
        QFile f(path);
        // A name may be used again within a test: WriteOnly truncates the earlier script.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body + "\n");
        // Closing flushes QFile's buffer, and Linux refuses to execute a script that is still open
        // for writing.
        f.close();
        f.setPermissions(permissions);
        return path;
    }

    // Children of this test process that still exist (running or zombie).
    static QStringList remainingChildren() {
        QStringList found;
        const QString self = QString::number(::getpid());
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            QFile stat("/proc/" + entry + "/stat");
            // A process can end between the listing and this open; it is passed over then.
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QString text = QString::fromUtf8(stat.readAll());
            // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
            const QStringList fields = text.mid(text.lastIndexOf(u')') + 2).split(u' ');
            // Past the ')' field 0 is the state and field 1 the parent's pid: "42 (a b) Z 7 ..."
            // gives Z and 7, so process 7 finds "42 Z".
            if (fields.size() > 1 && fields[1] == self)
                found << entry + " " + fields[0];
        }
        return found;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(ToolRunnerTest, CollectsStandardOutputOnly) {
    struct Case {
        const char* label;
        QByteArray body;
        QStringList arguments;
        std::optional<QString> expected;
    };
    // Two scripts write more than a Linux pipe holds by default (64 KiB): 4194304 bytes to
    // standard error and 300000 to standard output. A pipe left unread would block them in write.
    // No output is an empty string, while output that cannot be decoded is nullopt.
    const std::vector<Case> cases = {
        {"plain output", "echo hello", {}, "hello\n"},
        {"failure status is ignored", "printf x; exit 3", {}, "x"},
        {"arguments arrive exactly as given",
         "printf '%s\\n' \"$@\"",
         {"a b", "$HOME", "*", ";reboot"},
         "a b\n$HOME\n*\n;reboot\n"},
        {"standard error only", "echo oops >&2", {}, ""},
        {"standard error flood does not stall the tool",
         "head -c 4194304 /dev/zero >&2; echo done",
         {},
         "done\n"},
        {"UTF-8 decoded", "printf 'caf\\303\\251'", {}, QStringLiteral(u"café")},
        {"invalid UTF-8 yields nothing", "printf 'ab\\377\\n'", {}, std::nullopt},
        {"large output read to the end",
         "head -c 300000 /dev/zero | tr '\\0' a",
         {},
         QString(300000, u'a')},
    };
    for (const Case& c : cases) {
        const QString path = tool("t", c.body);
        EXPECT_EQ(runTool(path, c.arguments), c.expected) << c.label;
        EXPECT_EQ(remainingChildren(), QStringList{}) << c.label;
    }
}

// Whether a tool said anything on standard error, and its exit status, are known beside its
// output (lsof's status 1 is "nothing matched" only when it said nothing); a tool that never
// stops writing there is stopped at its deadline like any other.
TEST_F(ToolRunnerTest, KnowsWhetherTheToolWroteToStandardError) {
    struct Case {
        const char* label;
        QByteArray body;
        int status;
        bool wroteError;
    };
    // The third script closes its standard output before it writes the message, so a runner that
    // stops looking when the output ends would miss it.
    const std::vector<Case> cases = {
        {"nothing there", "echo out; exit 1", 1, false},
        {"a message and status 1", "echo 'lsof: WARNING: no /proc' >&2; exit 1", 1, true},
        {"a message after its output ended", "echo out; exec 1>&-; echo late >&2", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun run = runToolChecked(tool("t", c.body), {});
        ASSERT_TRUE(run.output.has_value());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.wroteError, c.wroteError);
    }
    // yes does not end by itself, so the limit of 1000 has to end this run.
    const ToolRun flood = runToolChecked(tool("flood", "yes 'lsof: WARNING' >&2"), {}, 1000);
    EXPECT_EQ(flood.error, ToolError::TimedOut);
    EXPECT_EQ(remainingChildren(), QStringList{});
}

TEST_F(ToolRunnerTest, ToolPastItsDeadlineIsKilledAndReaped) {
    // In the first two scripts exec puts sleep in the shell's place, so the tool itself hangs. In
    // the third the background sleep inherits the output and keeps it open even when the shell is
    // killed, so waiting for the end of output would outlast the deadline.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"never closes its output", "echo partial; exec sleep 600"},
        {"closes its output but keeps running", "echo partial; exec >&-; exec sleep 600"},
        {"a grandchild holds the output", "sleep 5 & wait"},
    };
    for (const auto& [label, body] : cases) {
        const QString path = tool("hang", body);
        EXPECT_EQ(runTool(path, {}, 1000), std::nullopt) << label;
        // The tool itself is reaped; no zombie and no running child is left.
        EXPECT_EQ(remainingChildren(), QStringList{}) << label;
    }
}

TEST_F(ToolRunnerTest, ToolThatCannotStartYieldsNothing) {
    const QString notExecutable = tool("plain", "echo x", QFile::ReadOwner | QFile::WriteOwner);
    // The script exists and is executable, so its relative path is the one reason to refuse it.
    const QString relative = QDir::current().relativeFilePath(tool("rel", "echo x"));
    const std::vector<std::pair<const char*, QString>> cases = {
        {"missing file", dir.filePath("missing")},
        {"not executable", notExecutable},
        {"a directory", dir.path()},
        {"relative path", relative},
        {"bare name that PATH would find", "sh"},
        {"empty path", ""},
    };
    for (const auto& [label, path] : cases)
        EXPECT_EQ(runTool(path, {}), std::nullopt) << label;
}

TEST_F(ToolRunnerTest, RunsTheFirstExistingExecutable) {
    const QString a = tool("a", "true");
    const QString b = tool("b", "true");
    const QString plain = tool("plain", "true", QFile::ReadOwner);
    const QString missing = dir.filePath("missing");
    // The expected path is the first in list order that is an absolute path to an executable file;
    // an empty string means there was none.
    const std::vector<std::tuple<const char*, QStringList, QString>> cases = {
        {"first present wins", {a, b}, a},
        {"missing skipped", {missing, b}, b},
        {"non-executable skipped", {plain, b}, b},
        {"directory skipped", {dir.path(), a}, a},
        {"relative names never searched", {"sh", "ls", b}, b},
        {"none present", {missing, plain}, QString()},
        {"empty list", {}, QString()},
    };
    for (const auto& [label, candidates, expected] : cases)
        EXPECT_EQ(firstExistingExecutable(candidates), expected) << label;
}

TEST(ListingTools, AreFoundOnThisSystem) {
    // The packages the design requires (lsof, procps) put both tools at one of the known paths.
    EXPECT_FALSE(firstExistingExecutable(lsofCandidates).isEmpty());
    EXPECT_FALSE(firstExistingExecutable(psCandidates).isEmpty());
}
