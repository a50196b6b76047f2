#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace vettra {

// One run of an executable with a deadline, before anything is made of what it printed.
struct ToolProcessRun {
    enum class End {
        Exited,      // ended by itself; status holds its exit status
        Crashed,     // ended by a signal
        CannotStart, // could not be started
        TimedOut,    // still running at the deadline; it was killed
        TooLarge,    // printed more than the limit; it was killed
    };
    End end = End::CannotStart;
    int status = 0;
    QByteArray output;       // its whole standard output, once it Exited or Crashed
    bool wroteError = false; // it wrote anything at all to its standard error
};

// Starts executable (an absolute path) directly, with no shell and no PATH search, with the
// arguments exactly as given, and reads its standard output until it ends. Its standard error is
// read only to learn whether it wrote anything there. Once the deadline has passed, or more than
// outputLimit bytes have come, it is killed. Every child is reaped before this returns; one that
// another part of the process reaped first counts as exited with status 0.
ToolProcessRun runToolProcess(const QString& executable, const QStringList& arguments,
                              std::chrono::steady_clock::time_point deadline,
                              qsizetype outputLimit);

} // namespace vettra
