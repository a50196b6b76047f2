#pragma once

#include "scanner/PortProcess.h"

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

// Runs an executable directly (no shell, no PATH search) with the arguments exactly as given and
// returns its whole standard output decoded as UTF-8. Standard error goes to /dev/null. Returns
// nothing when the tool cannot be started, its output is not valid UTF-8, or it has not finished
// within timeoutMs; a tool past its deadline is killed. Every child is reaped before returning.
std::optional<QString> runTool(const QString& executable, const QStringList& arguments,
                               int timeoutMs = toolTimeoutMs);

// The first candidate that is an absolute path to an executable regular file, or an empty string.
QString firstExistingExecutable(const QStringList& candidates);

// The listening TCP sockets as lsof reports them (COMMAND column as the name); empty when lsof
// cannot run.
PortList fetchListeningPorts();

// pid -> process name from `ps -A -o pid=,comm=`; empty when ps cannot run.
QHash<qint64, QString> fetchProcessNames();

// The name rule for a command text: trailing slashes ignored, then the text after the last slash;
// a text without a slash whole; a lone slash stays a slash.
QString lastPathComponent(QStringView path);

// The parse behind fetchProcessNames: one "pid command" pair per line; the name is the last path
// component of the command, and a later line for a pid replaces an earlier one.
QHash<qint64, QString> parseProcessNames(const QString& text);

// New records (new ids) named from the map where it knows the pid; others keep their own name.
PortList applyProcessNames(const PortList& ports, const QHash<qint64, QString>& names);

} // namespace vettra
