/*
 * Builds a second Linux machine out of namespaces, so that a test can talk to a real sshd without
 * another computer. start() makes the namespaces, finds the process that holds them, links the two
 * networks, writes keys and configuration and starts the daemon. Commands enter through nsenter,
 * aimed at that holder's pid, so run(), startListener() and isRunning() need a start() that got at
 * least that far. Failures come back as text: a non-empty QString from the start methods, a
 * "(failed)" prefix from commands.
 */
#include "SshHost.h"

#include <QDir>
#include <QFile>
#include <QThread>

namespace vettra::test {

namespace {

// The pid is printed only after listen(), so whoever reads the line knows the port is open and
// SIGTERM already ignored if asked. The name comes as hex, which carries any bytes through the
// command line, and is cut to 15 bytes, the most the kernel keeps.
const char* const listenerProgram = R"PY(
import os, signal, socket, sys, time
port, name, stubborn, address = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
if stubborn:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open("/proc/self/comm", "wb") as comm:
    comm.write(name[:15])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((address, port))
s.listen(16)
print(os.getpid(), flush=True)
while True:
    time.sleep(3600)
)PY";

// A non-zero exit puts "(failed) " before the output, and callers test for that prefix. Standard
// error is merged in, so the text also tells why.
QByteArray runHere(const QString& program, const QStringList& arguments, int timeoutMs = 10000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return "(timed out)";
    }
    return p.exitCode() == 0 ? p.readAll() : "(failed) " + p.readAll();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

SshHost::SshHost() = default;

// The holder goes last because stopSshd() enters the namespaces through it. Killing unshare takes
// its child along (--kill-child), and as that child is pid 1 of its namespace, the kernel then
// ends whatever still runs inside.
SshHost::~SshHost() {
    for (auto& l : listeners) {
        l->kill();
        l->waitForFinished(2000);
    }
    stopSshd();
    holderProcess.kill();
    holderProcess.waitForFinished(2000);
}

QStringList SshHost::enter() const {
    return {QStringLiteral("-t"), QString::number(holder), QStringLiteral("-n"),
            QStringLiteral("-m"), QStringLiteral("-p"),    QStringLiteral("--")};
}

// ssh keeps the first value it finds for an option, so the Port lines of box2 and box3 stand above
// the shared block: box2 gets 2223, while box falls through to 2222.
QString SshHost::configFile() const {
    return dir.filePath(QStringLiteral("ssh_config"));
}

QString SshHost::binFolder() const {
    return dir.filePath(QStringLiteral("bin"));
}

// The old link goes first because QFile::link does not replace an existing name. The folder itself
// is made by start().
void SshHost::setVettraCli(const QString& program) {
    const QString link = binFolder() + QStringLiteral("/vettra-cli");
    QFile::remove(link);
    if (!program.isEmpty())
        QFile::link(program, link);
}

QString SshHost::start() {
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    // The test's own namespace is its own (private-host.sh): only there may it add a link.
    if (readFile(QStringLiteral("/proc/1/comm")).trimmed() == "systemd" ||
        readFile(QStringLiteral("/proc/1/comm")).trimmed() == "init")
        return QStringLiteral("not in a pid namespace of the test's own (run through "
                              "private-host.sh)");
    QDir().mkpath(binFolder());
    holderProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A new pid namespace takes in only children, hence --fork. "ready" ends the && chain, when
    // mounts and loopback are up, and exec lets sleep take over the shell's pid 1, which keeps the
    // namespaces alive.
    holderProcess.start(QStringLiteral("/usr/bin/unshare"),
                        {"--net", "--pid", "--fork", "--mount", "--mount-proc", "--propagation",
                         "private", "--kill-child", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                         // A home of its own: the machine's root profile (and whatever a
                         // session killed in the middle of it leaves there) stays out.
                         "mount -t tmpfs -o mode=700 tmpfs /root && "
                         "ip link set lo up && echo ready && exec sleep 100000"});
    if (!holderProcess.waitForReadyRead(10000))
        return QStringLiteral("the host's namespaces could not be made: ") +
               QString::fromUtf8(holderProcess.readAll());
    // unshare itself stays in the old pid namespace; its child is the one inside, and nsenter
    // needs that pid. A file holding "4321 " gives 4321; an empty one gives 0 and is refused
    // below.
    const QString children = QString::fromLatin1(
        readFile(QStringLiteral("/proc/%1/task/%1/children").arg(holderProcess.processId())));
    holder = children.trimmed().section(u' ', 0, 0).toLongLong();
    if (holder <= 0)
        return QStringLiteral("no holder process");

    const QByteArray link =
        runHere("/usr/sbin/ip", {"link", "add", "vettra0", "type", "veth", "peer", "name",
                                 "vettra1", "netns", QString::number(holder)});
    if (link.startsWith("(failed)"))
        return QString::fromUtf8(link);
    runHere("/usr/sbin/ip", {"addr", "add", "10.77.0.1/30", "dev", "vettra0"});
    runHere("/usr/sbin/ip", {"link", "set", "vettra0", "up"});
    const QByteArray inside = run("ip addr add 10.77.0.2/30 dev vettra1 && ip link set vettra1 up");
    if (inside.startsWith("(failed)"))
        return QString::fromUtf8(inside);

    const QString hostKey = dir.filePath("host_key"), userKey = dir.filePath("id");
    for (const QString& key : {hostKey, userKey}) {
        const QByteArray made =
            runHere("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
        if (made.startsWith("(failed)"))
            return QString::fromUtf8(made);
    }
    writeFile(dir.filePath("authorized_keys"), readFile(userKey + ".pub"));
    QByteArray known;
    // ssh looks up a port other than 22 as "[address]:port", so the one host key needs an entry
    // for each port. The newline that ends the .pub file separates them.
    for (const char* port : {"2222", "2223", "2224"})
        known += QByteArray("[10.77.0.2]:") + port + " " + readFile(hostKey + ".pub");
    writeFile(dir.filePath("known_hosts"), known);
    writeFile(
        dir.filePath("sshd_config"),
        QStringLiteral("ListenAddress 10.77.0.2:2222\nListenAddress 10.77.0.2:2223\n"
                       "ListenAddress 10.77.0.2:2224\n"
                       "HostKey %1\n"
                       "AuthorizedKeysFile %2\n"
                       "PidFile %3\n"
                       "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                       "SetEnv PATH=%4:/usr/sbin:/usr/bin:/sbin:/bin\n"
                       "MaxStartups 100\nMaxSessions 100\n")
            .arg(hostKey, dir.filePath("authorized_keys"), dir.filePath("sshd.pid"), binFolder())
            .toUtf8());
    // box2 and box3 reach the same machine on ports of their own: three hosts to ssh.
    writeFile(configFile(), QStringLiteral("Host box2\n  Port 2223\nHost box3\n  Port 2224\n"
                                           "Host box box2 box3\n  HostName 10.77.0.2\n  Port 2222\n"
                                           "  User root\n  IdentityFile %1\n  IdentitiesOnly yes\n"
                                           "  UserKnownHostsFile %2\n"
                                           "  GlobalKnownHostsFile /dev/null\n"
                                           "  StrictHostKeyChecking yes\n"
                                           "Host nokey\n  HostName 10.77.0.2\n  Port 2222\n"
                                           "  User nobody\n  IdentityFile /dev/null\n"
                                           "  IdentitiesOnly yes\n  UserKnownHostsFile %2\n"
                                           "  GlobalKnownHostsFile /dev/null\n")
                                .arg(userKey, dir.filePath("known_hosts"))
                                .toUtf8());
    return startSshd();
}

// With -D the daemon stays in the foreground, so the QProcess lasts as long as it does and an
// early exit can be seen. The loop sleeps at most 100 times 50 ms, 5 seconds, besides the time its
// commands take.
QString SshHost::startSshd() {
    sshd = std::make_unique<QProcess>();
    sshd->setProcessChannelMode(QProcess::MergedChannels);
    sshd->start(QStringLiteral("/usr/bin/nsenter"),
                enter() +
                    QStringList{"/usr/sbin/sshd", "-D", "-e", "-f", dir.filePath("sshd_config")});
    // Listening once it has written its pid file.
    for (int i = 0; i < 100; ++i) {
        if (!readFile(dir.filePath("sshd.pid")).trimmed().isEmpty() &&
            run("ss -Hltn 'sport = :2222'").contains("2222"))
            return {};
        if (sshd->state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    return QStringLiteral("sshd did not start: ") + QString::fromUtf8(sshd->readAll());
}

// The pids are read and signalled inside the host, where they are valid. Removing the pid file
// matters for a later startSshd(), which would take a left-over one for a sign of readiness.
void SshHost::stopSshd() {
    if (!sshd)
        return;
    // The daemon and every session it serves.
    run(QStringLiteral("p=$(cat %1) && kill $p $(cat /proc/$p/task/$p/children) 2>/dev/null; "
                       "rm -f %1")
            .arg(dir.filePath("sshd.pid")));
    if (!sshd->waitForFinished(5000)) {
        sshd->kill();
        sshd->waitForFinished(2000);
    }
    sshd.reset();
}

QByteArray SshHost::run(const QString& command, int timeoutMs) {
    return runHere(QStringLiteral("/usr/bin/nsenter"),
                   enter() + QStringList{"/bin/sh", "-c", command}, timeoutMs);
}

// The program travels as $0 and its arguments as "$@", so the shell does not parse their text. For
// wantPid 500 the counter is set to 499 and the next process forked, python, gets 500; that is why
// it runs as a child with &.
qint64 SshHost::startListener(int port, const QByteArray& name, bool stubborn, bool localOnly,
                              qint64 wantPid) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The listener is the shell's child, made after the counter is set.
    const QString counter =
        wantPid > 0
            ? QStringLiteral("echo %1 > /proc/sys/kernel/ns_last_pid || exit 1; ").arg(wantPid - 1)
            : QString();
    p->start(QStringLiteral("/usr/bin/nsenter"),
             enter() + QStringList{"/bin/sh", "-c",
                                   counter + "/usr/bin/python3 -c \"$0\" \"$@\" & wait",
                                   listenerProgram, QString::number(port),
                                   QString::fromLatin1(name.toHex()), stubborn ? "1" : "0",
                                   localOnly ? "127.0.0.1" : "0.0.0.0"});
    if (!p->waitForReadyRead(10000))
        return 0;
    const qint64 pid = p->readLine().trimmed().toLongLong();
    listeners.push_back(std::move(p));
    return pid;
}

bool SshHost::isRunning(qint64 pid) {
    const QByteArray stat = run(QStringLiteral("cat /proc/%1/stat").arg(pid));
    if (stat.startsWith("(failed)"))
        return false;
    // The name in parentheses may itself hold ")" or spaces, so the last ")" counts. In "42 (a) b)
    // Z 1" that is index 8, and the state letter stands two further on, at 10.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) != "Z";
}

} // namespace vettra::test
