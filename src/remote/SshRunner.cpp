/*
 * Runs ssh without prompts, either to feed a script to a shell on the host or to end a shared
 * master connection. Both build their command line with sshArguments(), so they use the same
 * configuration and the same control path. runRemoteScript() blocks its caller until ssh ends, the
 * time is up or too much output has come, and SshRun::connectionFailure() then turns the result
 * into a short reason, or nothing when the connection itself worked.
 */
#include "remote/SshRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace vettra {

namespace {

constexpr qsizetype errorOutputLimit = 8 * 1024;

QString firstLine(const QByteArray& text) {
    // Trimmed first, so that blank lines at the start do not give an empty result. The text may
    // come from the other machine, so it is cut to 200 characters and what cannot be printed
    // becomes '?'.
    const QString line = QString::fromUtf8(text.trimmed()).section(u'\n', 0, 0).left(200);
    QString shown;
    for (const QChar c : line)
        shown += c.isPrint() ? c : QChar(u'?');
    return shown;
}

} // namespace

SshOptions SshOptions::fromEnvironment() {
    SshOptions options;
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (const QString config = env.value(QStringLiteral("VETTRA_SSH_CONFIG")); !config.isEmpty())
        options.configFile = config;
    const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // The control folder is set only if it exists and both levels could be closed to other users,
    // because whoever reaches a control socket can use its connection. Otherwise it stays unset
    // and each run makes its own connection.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        const QString folder = runtime + QStringLiteral("/vettra/ssh");
        if (QDir().mkpath(folder) &&
            QFile::setPermissions(runtime + QStringLiteral("/vettra"), QFileDevice::ReadOwner |
                                                                           QFileDevice::WriteOwner |
                                                                           QFileDevice::ExeOwner) &&
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner))
            options.controlFolder = folder;
    }
    return options;
}

std::optional<QString> SshRun::connectionFailure() const {
    switch (end) {
    case End::CannotStart:
        return QStringLiteral("ssh could not be started");
    case End::TimedOut:
        return QStringLiteral("timed out");
    case End::TooLarge:
        return QStringLiteral("sent more than any listing holds");
    case End::Exited:
        break;
    }
    // ssh reports its own errors as 255 and otherwise passes on the status of the remote command,
    // so any other status means that the host was reached.
    if (status != 255)
        return std::nullopt;
    const QByteArray e = errorOutput;
    // The known messages are matched in this order, and the first match wins. Unmatched text is
    // shown as its first line.
    if (e.contains("Permission denied") || e.contains("passphrase"))
        return QStringLiteral("needs a key or an agent (ssh runs without prompts)");
    if (e.contains("Host key verification failed"))
        return QStringLiteral("its host key is not known or has changed");
    if (e.contains("Connection refused"))
        return QStringLiteral("connection refused");
    if (e.contains("Could not resolve hostname"))
        return QStringLiteral("unknown host name");
    if (e.contains("timed out"))
        return QStringLiteral("connection timed out");
    const QString line = firstLine(e);
    return line.isEmpty() ? QStringLiteral("ssh failed") : QStringLiteral("ssh: ") + line;
}

QStringList sshArguments(const SshOptions& options, const SshDestination& destination,
                         const QString& remoteCommand) {
    QStringList arguments;
    if (options.configFile)
        arguments << QStringLiteral("-F") << *options.configFile;
    // No terminal, X11 or agent forwarding. BatchMode makes ssh fail where it would ask for a
    // password, as nobody could answer. A link that goes silent is given up after about 15 s,
    // three unanswered probes 5 s apart.
    arguments << QStringLiteral("-T") << QStringLiteral("-x") << QStringLiteral("-a")
              << QStringLiteral("-o") << QStringLiteral("BatchMode=yes") << QStringLiteral("-o")
              << QStringLiteral("ConnectTimeout=%1").arg(options.connectTimeoutSeconds)
              << QStringLiteral("-o") << QStringLiteral("ServerAliveInterval=5")
              << QStringLiteral("-o") << QStringLiteral("ServerAliveCountMax=3")
              << QStringLiteral("-o") << QStringLiteral("LogLevel=ERROR");
    // The first run becomes the master, and later ones to the same host go through its socket
    // without a new login. ssh replaces %C with a hash, which keeps the socket's path short; arg()
    // fills only %1.
    if (options.controlFolder)
        arguments << QStringLiteral("-o") << QStringLiteral("ControlMaster=auto")
                  << QStringLiteral("-o")
                  << QStringLiteral("ControlPath=%1/%C").arg(*options.controlFolder)
                  << QStringLiteral("-o")
                  << QStringLiteral("ControlPersist=%1").arg(options.controlPersistSeconds);
    else
        arguments << QStringLiteral("-o") << QStringLiteral("ControlMaster=no")
                  << QStringLiteral("-o") << QStringLiteral("ControlPath=none");
    // Options must stand before "--". Without a remote command the list ends in exactly these two
    // elements, and endMasterConnection() counts on that.
    arguments << QStringLiteral("--") << destination.text();
    if (!remoteCommand.isEmpty())
        arguments << remoteCommand;
    return arguments;
}

SshRun runRemoteScript(const SshOptions& options, const SshDestination& destination,
                       const QByteArray& script, std::chrono::milliseconds timeout,
                       qsizetype outputLimit) {
    SshRun run;
    QProcess ssh;
    ssh.setProgram(options.executable);
    // The script travels on standard input and not in the command, so the user's login shell has
    // to understand only "exec sh -s".
    ssh.setArguments(sshArguments(options, destination, QStringLiteral("exec sh -s")));
    ssh.setProcessChannelMode(QProcess::SeparateChannels);
    ssh.start(QIODevice::ReadWrite);
    if (!ssh.waitForStarted(5000)) {
        run.end = SshRun::End::CannotStart;
        return run;
    }
    ssh.write(script);
    // The end of input is what lets the remote sh finish. The script itself is sent while the loop
    // below waits.
    ssh.closeWriteChannel();

    QElapsedTimer clock;
    // Started once ssh runs, so the wait of up to 5 s for its start does not count against
    // timeout.
    clock.start();
    auto drain = [&] {
        run.output += ssh.readAllStandardOutput();
        // Errors are read even past the limit and then thrown away, so they do not pile up in the
        // process object.
        const QByteArray e = ssh.readAllStandardError();
        if (run.errorOutput.size() < errorOutputLimit)
            run.errorOutput += e.left(errorOutputLimit - run.errorOutput.size());
    };
    for (;;) {
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0) {
            run.end = SshRun::End::TimedOut;
            break;
        }
        // Waits at most 100 ms at a time, so that the output limit is checked while ssh is still
        // running.
        const bool finished = ssh.waitForFinished(int(std::min<qint64>(left, 100)));
        drain();
        // Comes before the test for the end, so too much output is a failure even if ssh has
        // already exited.
        if (run.output.size() > outputLimit) {
            run.end = SshRun::End::TooLarge;
            break;
        }
        if (finished || ssh.state() == QProcess::NotRunning) {
            drain();
            // ssh ended by a signal failed as ssh.
            run.end = SshRun::End::Exited;
            run.status = ssh.exitStatus() == QProcess::NormalExit ? ssh.exitCode() : 255;
            return run;
        }
    }
    // Reached only after a timeout or too much output; run keeps what was read until then.
    ssh.kill();
    ssh.waitForFinished(2000);
    return run;
}

void endMasterConnection(const SshOptions& options, const SshDestination& destination) {
    // Without a control folder no master was shared, so there is none to end.
    if (!options.controlFolder)
        return;
    QStringList arguments = sshArguments(options, destination, QString());
    // Each insertion lands just before "--": first "-O -- host", then "-O exit -- host".
    arguments.insert(arguments.size() - 2, QStringLiteral("-O"));
    arguments.insert(arguments.size() - 2, QStringLiteral("exit"));
    // Detached: the ssh that asks goes on by itself, also once this process has ended, and the
    // caller (the main thread, when the app quits or a host is removed) never waits for it.
    QProcess ssh;
    ssh.setProgram(options.executable);
    ssh.setArguments(arguments);
    ssh.setStandardInputFile(QProcess::nullDevice());
    ssh.setStandardOutputFile(QProcess::nullDevice());
    ssh.setStandardErrorFile(QProcess::nullDevice());
    ssh.startDetached();
}

} // namespace vettra
