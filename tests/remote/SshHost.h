#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace vettra::test {

// A second machine for the tests: network, pid and mount namespaces of its own, reached from the
// test's namespace over a veth pair at 10.77.0.2, with a real sshd (its own host key, a key made
// for the test, a known_hosts and an ssh configuration file naming it "box") that runs commands
// as root with binFolder() first on its PATH.
class SshHost {
public:
    SshHost();
    ~SshHost();

    // Why the host could not be made; empty once it runs.
    QString start();
    // The sshd stops (its sessions with it) / starts again on the same port.
    void stopSshd();
    QString startSshd();

    // The ssh configuration file that names the host "box" (and "box2", "box3" on other ports
    // of the same sshd) for VETTRA_SSH_CONFIG.
    QString configFile() const;
    // A folder on the host's PATH, before the system's.
    QString binFolder() const;
    // Puts vettra-cli (a link to program) on the host's PATH, or takes it off with an empty path.
    void setVettraCli(const QString& program);

    // Runs command with sh on the host, in its namespaces, and returns what it printed.
    QByteArray run(const QString& command, int timeoutMs = 10000);
    // Starts a listener on the host on 0.0.0.0:port (localOnly: 127.0.0.1), that sets its name
    // to name and, when stubborn, ignores SIGTERM; returns its pid in the host's pid namespace
    // (0 on failure).
    // With wantPid, the host's pid counter is set so that the listener gets that pid.
    qint64 startListener(int port, const QByteArray& name, bool stubborn = false,
                         bool localOnly = false, qint64 wantPid = 0);
    // Whether pid (of the host's pid namespace) still runs (a zombie counts as ended).
    bool isRunning(qint64 pid);
    // The holder of the namespaces, as the test's pid namespace sees it.
    qint64 holderPid() const { return holder; }

private:
    QStringList enter() const;
    QTemporaryDir dir;
    QProcess holderProcess;
    qint64 holder = 0;
    std::unique_ptr<QProcess> sshd;
    std::vector<std::unique_ptr<QProcess>> listeners;
};

} // namespace vettra::test
