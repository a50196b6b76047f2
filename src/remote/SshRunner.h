#pragma once

#include "remote/SshDestination.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace vettra {

// How ssh is run: the system's OpenSSH in batch mode (never a prompt), with one master connection
// per destination whose socket lives in a folder of the user's runtime directory.
struct SshOptions {
    QString executable = QStringLiteral("/usr/bin/ssh");
    // An ssh configuration file read instead of ~/.ssh/config (VETTRA_SSH_CONFIG); none: ssh's own.
    std::optional<QString> configFile;
    // Where the master sockets live; none: no master connection is shared.
    std::optional<QString> controlFolder;
    // How long a master stays after its last session, in seconds.
    int controlPersistSeconds = 120;
    int connectTimeoutSeconds = 10;
    // How long one listing may take, and one stop (its 1.5 s wait included).
    std::chrono::milliseconds listingTimeout{15000};
    std::chrono::milliseconds stopTimeout{15000};

    // ssh's own defaults, VETTRA_SSH_CONFIG, and a private folder under XDG_RUNTIME_DIR (made
    // here, mode 0700) for the masters.
    static SshOptions fromEnvironment();
};

// One ssh session that ran a script on the remote side.
struct SshRun {
    enum class End {
        Exited,      // ssh ended; status holds its exit status (255: ssh itself failed)
        CannotStart, // ssh could not be started
        TimedOut,    // still running at the deadline; it was killed
        TooLarge,    // printed more than the limit; it was killed
    };
    End end = End::CannotStart;
    int status = 0;
    QByteArray output;
    QByteArray errorOutput; // the first few kilobytes of what ssh and the script wrote to stderr

    // Why the session did not give its answer, for a person ("needs a key or an agent", "timed
    // out", ...), or nothing when ssh itself ran to the end.
    std::optional<QString> connectionFailure() const;
};

// The arguments of ssh for destination and the remote command, options first, then "--" and the
// destination, so nothing after them is read as an option.
QStringList sshArguments(const SshOptions& options, const SshDestination& destination,
                         const QString& remoteCommand);

// Runs "sh -s" on destination with script on its standard input and reads what it prints, until
// it ends, the deadline passes or more than outputLimit bytes have come. Blocks: call it off the
// main thread.
SshRun runRemoteScript(const SshOptions& options, const SshDestination& destination,
                       const QByteArray& script, std::chrono::milliseconds timeout,
                       qsizetype outputLimit);

// Asks the master connection of destination, if one runs, to end, and returns at once: the ssh
// that asks runs detached and ends the master even after this process has gone.
void endMasterConnection(const SshOptions& options, const SshDestination& destination);

} // namespace vettra
