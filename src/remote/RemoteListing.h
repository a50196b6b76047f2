#pragma once

#include "scanner/PortProcess.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace vettra {

// What one look at a remote host found: its listeners, sorted by port with one record a port, or
// why it could not list them. Everything in it comes from the other machine: names are shown only
// as printableName leaves them, and lines that are not what the script prints are skipped.
struct RemoteScan {
    enum class Mode { VettraCli, Ss, ProcNet };
    std::optional<QString> failure;
    std::optional<Mode> mode;
    PortList ports;
    int skippedLines = 0;
};

// The fixed, read-only POSIX sh script that lists a host's listening TCP sockets: through the
// host's own vettra-cli when it is on its PATH, else `ss -Hltnp`, else /proc/net/tcp and tcp6
// with the socket descriptors of /proc; each with the /proc/PID/stat of every listener, whose
// start time names the process for a later stop.
QByteArray remoteListingScript();

// The listing in a shell function, run again every 2 s in one session and printed only when it
// changed; "vettra-remote alive" every 30 s while nothing changes.
QByteArray remoteListingLoopScript();

// Reads the listings of remoteListingLoopScript() as they come, each bounded as one listing is.
struct RemoteListingStream {
    // The newest whole listing in what has come so far with data, if one ended in it.
    std::optional<RemoteScan> take(QByteArray data);
    // More than remoteListingLimit came without a listing's end: not a listing.
    bool tooLarge = false;
    QByteArray buffer;
};

// The records in what the script printed. Output that does not end with the script's last line
// was cut off and is a failure, as is output that does not begin with its first.
RemoteScan parseRemoteListing(const QByteArray& output);

// One line of the host's `vettra-cli watch --json`: whether the port opened or closed, and its
// record; nothing for a line that is not one (a line longer than remoteWatchLineLimit never is).
struct RemoteWatchEvent {
    bool opened = false;
    PortProcess record;
};
std::optional<RemoteWatchEvent> parseRemoteWatchLine(const QByteArray& line);
constexpr qsizetype remoteWatchLineLimit = 64 * 1024;

// The largest listing taken from a host, and how long it may take.
constexpr qsizetype remoteListingLimit = 4 * 1024 * 1024;

// How a stop on a remote host ended, as the host's own script reports it.
enum class RemoteStopOutcome {
    Stopped,      // it ended after SIGTERM
    Forced,       // it was still there 1.5 s later, the same process, and got SIGKILL
    Replaced,     // the pid no longer names the listed process: nothing was signalled
    NotPermitted, // the host refused the signal
    Unknown,      // the script's answer was missing or not one of these
};

// The fixed sh script that stops pid on the remote side only while /proc/PID/stat still gives
// startTime, checked before SIGTERM and again before SIGKILL 1.5 s later.
QByteArray remoteStopScript(qint64 pid, quint64 startTime);
RemoteStopOutcome parseRemoteStop(const QByteArray& output);

} // namespace vettra
