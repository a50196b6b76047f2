// The cost of following idle remote hosts: the CPU of a process that runs the local scanner
// alone, then the scanner and three remote hosts (each a watcher with its master connection),
// over the same window; the ssh runs and the masters count. Then the time from a listener
// appearing on a host to the host's state listing it.
//
// Usage (as root, in namespaces of its own, as the tests make them):
//   tests/remote/private-host.sh build/bin/remote_idle_cost [seconds [VETTRA-CLI]]
// With VETTRA-CLI (a vettra-cli to put on the hosts' PATH) the hosts are followed through their
// own watch; without it, through the sh listing every 2 s.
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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
