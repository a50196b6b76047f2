// What any system's file set behind ToolProcess.h must do, shown with real programs.
#include "platform/ToolProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

using namespace vettra;

namespace vettra {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the enum's namespace;
// failures then show a name in place of raw bytes. The cast is an index into names, whose order
// and length must match the enum's.
void PrintTo(ToolProcessRun::End end, std::ostream* out) {
    const char* names[] = {"Exited", "Crashed", "CannotStart", "TimedOut", "TooLarge"};
    *out << names[static_cast<int>(end)];
}
} // namespace vettra

TEST(ToolProcess, TellsHowTheRunEndedWithWhatItPrinted) {
    using End = ToolProcessRun::End;
    using std::chrono::milliseconds;
    const QString sh = QStringLiteral("/bin/sh");
    // Output is kept for a run that exited or crashed, and is empty for one that went past its
    // limit or deadline, even if something was printed: the sleeping case prints x first. The
    // limit is inclusive: 1000 bytes against 1000 exit normally, 1001 are TooLarge.
    struct Case {
        const char* label;
        QString executable;
        QString script;
        milliseconds deadline;
        qsizetype limit;
        End end;
        int status;
        QByteArray output;
    } cases[] = {
        {"exits with nothing wrong", sh, "echo hi", milliseconds(30000), 1 << 20, End::Exited, 0,
         "hi\n"},
        {"its exit status as it gave it", sh, "printf out; exit 3", milliseconds(30000), 1 << 20,
         End::Exited, 3, "out"},
        {"standard error is not output", sh, "echo oops >&2; printf x", milliseconds(30000),
         1 << 20, End::Exited, 0, "x"},
        {"a crash keeps what came before it", sh, "printf partial; kill -KILL $$",
         milliseconds(30000), 1 << 20, End::Crashed, 0, "partial"},
        {"exactly the limit is still whole", sh, "head -c 1000 /dev/zero | tr '\\0' a",
         milliseconds(30000), 1000, End::Exited, 0, QByteArray(1000, 'a')},
        {"one byte past the limit", sh, "head -c 1001 /dev/zero", milliseconds(30000), 1000,
         End::TooLarge, 0, ""},
        {"a flood past the limit", sh, "exec yes", milliseconds(30000), 4096, End::TooLarge, 0, ""},
        {"still running at the deadline", sh, "printf x; exec sleep 600", milliseconds(300),
         1 << 20, End::TimedOut, 0, ""},
        {"nothing to start", "/nonexistent/tool", "", milliseconds(30000), 1 << 20,
         End::CannotStart, 0, ""},
    };
    for (const Case& c : cases) {
        // Counted from just before each run, so the time earlier cases took doesn't shorten it.
        const auto deadline = std::chrono::steady_clock::now() + c.deadline;
        const ToolProcessRun run =
            runToolProcess(c.executable, {QStringLiteral("-c"), c.script}, deadline, c.limit);
        EXPECT_EQ(run.end, c.end) << c.label;
        // The status is compared only when the program exited by itself; the 0 in the other cases
        // is a filler.
        if (run.end == End::Exited) {
            EXPECT_EQ(run.status, c.status) << c.label;
        }
        EXPECT_EQ(run.output, c.output) << c.label;
    }
}
