// The cost of following idle remote hosts: the CPU of a process that runs the local scanner
// alone, then the scanner and three remote hosts (each a watcher with its master connection),
// over the same window; the ssh runs and the masters count. Then the time from a listener
// appearing on a host to the host's state listing it.
//
// Usage (as root, in namespaces of its own, as the tests make them):
//   tests/remote/private-host.sh build/bin/remote_idle_cost [seconds [VETTRA-CLI]]
// With VETTRA-CLI (a vettra-cli to put on the hosts' PATH) the hosts are followed through their
// own watch; without it, through the sh listing every 2 s.
//
// The whole app instead (offscreen, its panel closed): the CPU of a vettra with no remote host,
// then of another with the three, each over the same window after it settled; the app counts
// with the ssh runs it reaped and the masters it made:
//   tests/remote/private-host.sh build/bin/remote_idle_cost --app build/bin/vettra [seconds]
#include "SshHost.h"

#include "remote/RemoteHost.h"
#include "scanner/PortScanner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace vettra;

namespace {

double cpuSeconds(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process and its reaped children (the ssh runs).
double ownCpu() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return cpuSeconds(self) + cpuSeconds(children);
}

// A process's CPU from /proc/PID/stat (utime + stime), in seconds.
double processCpu(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// A process's CPU with that of the children it reaped (withChildren) and of those that still
// run, in seconds: the app with its ssh runs and sessions.
double processTreeCpu(qint64 pid, bool withChildren = true) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15)
        return 0;
    qint64 ticks = 0;
    for (int i = 11; i <= (withChildren ? 14 : 12); ++i)
        ticks += fields[i].toLongLong();
    double seconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    if (!withChildren)
        return seconds;
    const QStringList all = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : all) {
        bool number = false;
        const qint64 child = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile c(QStringLiteral("/proc/%1/stat").arg(child));
        if (!c.open(QIODevice::ReadOnly))
            continue;
        const QByteArray cs = c.readAll();
        const QList<QByteArray> cf = cs.mid(cs.lastIndexOf(')') + 2).split(' ');
        if (cf.size() > 12 && cf[1].toLongLong() == pid)
            seconds += processTreeCpu(child, false);
    }
    return seconds;
}

// The pid of the master for host, as ssh -O check tells it.
qint64 masterPid(const SshOptions& options, const SshDestination& host) {
    QStringList arguments = sshArguments(options, host, QString());
    arguments.insert(arguments.size() - 2, QStringLiteral("-O"));
    arguments.insert(arguments.size() - 2, QStringLiteral("check"));
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    ssh.start(options.executable, arguments);
    ssh.waitForFinished(3000);
    const QByteArray out = ssh.readAll();
    const qsizetype at = out.indexOf("pid=");
    return at < 0 ? 0 : out.mid(at + 4).split(')').first().toLongLong();
}

// Runs the event loop for ms, waiting as the app does between its events.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One vettra app with hosts in its settings: its CPU over seconds, after it settled.
double appCpu(const QString& program, const test::SshHost& host, const QStringList& hosts,
              int seconds) {
    QTemporaryDir home;
    QDir().mkpath(home.filePath(QStringLiteral("config/vettra")));
    QDir().mkpath(home.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile settings(home.filePath(QStringLiteral("config/vettra/defaults.json")));
    if (!settings.open(QIODevice::WriteOnly))
        return -1;
    QByteArray list;
    for (const QString& h : hosts)
        list += (list.isEmpty() ? "\"" : ", \"") + h.toUtf8() + "\"";
    settings.write("{\"didOnboard\": true, \"remoteHosts\": [" + list + "]}\n");
    settings.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VETTRA_SSH_CONFIG"), host.configFile());
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess vettra;
    vettra.setProcessEnvironment(env);
    vettra.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    vettra.setStandardOutputFile(QProcess::nullDevice());
    vettra.start(program, {});
    if (!vettra.waitForStarted())
        return -1;
    spin(8000); // the first scans, the masters connect
    SshOptions options;
    options.configFile = host.configFile();
    options.controlFolder = home.filePath(QStringLiteral("runtime/vettra/ssh"));
    std::vector<qint64> masters;
    double before = processTreeCpu(vettra.processId());
    for (const QString& h : hosts) {
        masters.push_back(masterPid(options, *SshDestination::check(h)));
        before += processCpu(masters.back());
    }
    spin(seconds * 1000);
    double after = processTreeCpu(vettra.processId());
    for (const qint64 pid : masters)
        after += processCpu(pid);
    const int found =
        int(std::count_if(masters.begin(), masters.end(), [](qint64 p) { return p > 0; }));
    if (found != int(hosts.size()))
        std::fprintf(stderr, "remote_idle_cost: %d of %d masters found\n", found,
                     int(hosts.size()));
    if (vettra.state() != QProcess::Running)
        std::fprintf(stderr, "remote_idle_cost: the app ended early\n");
    vettra.terminate();
    if (!vettra.waitForFinished(10000))
        vettra.kill();
    vettra.waitForFinished();
    return after - before;
}

int appMain(const QString& program, int seconds) {
    test::SshHost host;
    if (const QString why = host.start(); !why.isEmpty()) {
        std::fprintf(stderr, "remote_idle_cost: %s\n", qPrintable(why));
        return 1;
    }
    const double none = appCpu(program, host, {}, seconds);
    const double three = appCpu(program, host, {"box", "box2", "box3"}, seconds);
    std::printf("app, window %d s: CPU with no remote host %.3f s (%.2f%%), with three idle hosts "
                "%.3f s (%.2f%%), ratio %.2f\n",
                seconds, none, 100 * none / seconds, three, 100 * three / seconds,
                none > 0 ? three / none : 0.0);
    return none < 0 || three < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 2 && QByteArray(argv[1]) == "--app")
        return appMain(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 30);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    test::SshHost host;
    if (const QString why = host.start(); !why.isEmpty()) {
        std::fprintf(stderr, "remote_idle_cost: %s\n", qPrintable(why));
        return 1;
    }
    if (argc > 2)
        host.setVettraCli(QString::fromLocal8Bit(argv[2]));
    QTemporaryDir runtime;
    SshOptions options;
    options.configFile = host.configFile();
    options.controlFolder = runtime.path();

    PortScanner scanner;
    scanner.start();
    spin(3000);
    double before = ownCpu();
    spin(seconds * 1000);
    const double none = ownCpu() - before;

    std::vector<std::unique_ptr<RemoteHostWatcher>> watchers;
    for (const char* name : {"box", "box2", "box3"}) {
        watchers.push_back(
            std::make_unique<RemoteHostWatcher>(*SshDestination::check(name), options));
        watchers.back()->start();
    }
    spin(5000); // the masters connect
    std::vector<qint64> masters;
    double mastersBefore = 0;
    for (const auto& w : watchers) {
        masters.push_back(masterPid(options, w->destination()));
        mastersBefore += processCpu(masters.back());
    }
    before = ownCpu();
    spin(seconds * 1000);
    double mastersAfter = 0;
    for (const qint64 pid : masters)
        mastersAfter += processCpu(pid);
    const double three = ownCpu() - before + (mastersAfter - mastersBefore);

    std::printf("window %d s: CPU with no remote host %.3f s (%.2f%%), with three idle hosts "
                "%.3f s (%.2f%%), ratio %.2f; masters found %d of 3\n",
                seconds, none, 100 * none / seconds, three, 100 * three / seconds,
                none > 0 ? three / none : 0.0,
                int(std::count_if(masters.begin(), masters.end(), [](qint64 p) { return p > 0; })));

    // From a listener's start on the host to the host's state listing it.
    RemoteHostWatcher& first = *watchers.front();
    std::vector<qint64> delays;
    for (int i = 0; i < 5; ++i) {
        const int port = 7400 + i;
        QElapsedTimer t;
        t.start();
        if (host.startListener(port, "bench") <= 0)
            break;
        QEventLoop loop;
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        const Cancellable listed = first.state().subscribe([&](const RemoteHostState& state) {
            if (firstRecordFor(state.ports, port))
                loop.quit();
        });
        loop.exec();
        delays.push_back(t.elapsed());
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty())
        std::printf("listener to listed: median %lld ms, worst %lld ms over %zu listeners\n",
                    static_cast<long long>(delays[delays.size() / 2]),
                    static_cast<long long>(delays.back()), delays.size());
    return 0;
}
