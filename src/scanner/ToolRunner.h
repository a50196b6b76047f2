#pragma once

#include "scanner/PortProcess.h"
#include "scanner/ScanResult.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace vettra {

// Where the two listing tools may live; the first that exists is run. Never a search of PATH.
inline const QStringList lsofCandidates = {"/usr/sbin/lsof", "/usr/bin/lsof", "/sbin/lsof",
                                           "/bin/lsof"};
inline const QStringList psCandidates = {"/bin/ps", "/usr/bin/ps"};

inline constexpr int toolTimeoutMs = 10000;
// Far above any real listing (lsof prints about 100 bytes a socket): more is a tool gone wrong,
// and reading on would only grow memory.
inline constexpr qsizetype toolOutputLimit = qsizetype(64) << 20;

// How a tool run went.
enum class ToolError {
    None,
    CannotStart, // not an absolute path to something that can be started
    Failed,      // ended by a signal, or a failure status with nothing printed
    TimedOut,    // not finished within the deadline; it was killed
    TooLarge,    // printed more than the limit; it was killed
    NotUtf8,     // its output is not valid UTF-8
};

struct ToolRun {
    std::optional<QString> output; // the whole standard output, when error is None
    ToolError error = ToolError::None;
    int status = 0;          // its exit status, when it exited
    bool wroteError = false; // it wrote anything to its standard error
};

// Runs an executable directly (no shell, no PATH search) with the arguments exactly as given and
// returns its whole standard output decoded as UTF-8. Standard error is drained unread (only
// whether anything came is kept). A tool
// past its deadline or its output limit is killed. A failure status with output is a result
// (lsof reports status 1 both for "nothing matched" and for partial trouble). Every child is
// reaped before returning.
ToolRun runToolChecked(const QString& executable, const QStringList& arguments,
                       int timeoutMs = toolTimeoutMs, qsizetype outputLimit = toolOutputLimit);

// The output of runToolChecked, nothing on any failure.
std::optional<QString> runTool(const QString& executable, const QStringList& arguments,
                               int timeoutMs = toolTimeoutMs);

// The scan failure for a tool run that failed, naming the tool.
ScanFailure toolFailure(ToolError error, const QString& tool);

// The first candidate that is an absolute path to an executable regular file, or an empty string.
QString firstExistingExecutable(const QStringList& candidates);

// lsof's arguments: TCP sockets in the LISTEN state, numeric hosts and ports, warnings off (so
// that anything on its standard error is trouble).
inline const QStringList lsofArguments = {"-w", "-iTCP", "-sTCP:LISTEN", "-n", "-P"};

// The listening TCP sockets as lsof reports them (COMMAND column as the name), or why lsof could
// not tell: missing, failed, timed out, too much output, or output that is not its listing.
// Status 1 is "nothing matched" only when lsof said nothing on its standard error.
ScanResult fetchListeningPorts();

// pid -> process name from `ps -A -o pid=,comm=`, or why ps could not tell. ps lists every
// process, itself too, so nothing usable from it is a failure.
struct ProcessNames {
    QHash<qint64, QString> names;
    std::optional<ScanFailure> failure;
};
ProcessNames fetchProcessNames();

// Whether lsof's output is its listing: nothing at all (no socket matched), or a header line
// that starts with the COMMAND and PID columns.
bool looksLikeLsofListing(const QString& text);

// The name rule for a command text: trailing slashes ignored, then the text after the last slash;
// a text without a slash whole; a lone slash stays a slash.
QString lastPathComponent(QStringView path);

// A process name as it may be shown: C0 and C1 controls, bidirectional controls and line or
// paragraph separators become '?', so a name can neither reorder nor break the text around it.
QString printableName(QStringView name);

// The parse behind fetchProcessNames: one "pid command" pair per line; the name is the command
// text whole (on Linux `comm` is a name, not a path: "a/b" stays "a/b"), shown by printableName,
// and a later line for a pid replaces an earlier one.
QHash<qint64, QString> parseProcessNames(const QString& text);

// New records (new ids) named from the map where it knows the pid; others keep their own name.
PortList applyProcessNames(const PortList& ports, const QHash<qint64, QString>& names);

} // namespace vettra
