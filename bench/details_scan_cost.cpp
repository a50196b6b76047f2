// CPU cost of one scan with listener details beside the same scan without them: L listening
// processes, each in a folder of its own (half of them git work trees), read by the native
// source; details cold (a new cache: every process inspected) and warm (the steady state).
// The fixture processes die with the benchmark.
//
// Usage: details_scan_cost [--listeners L] [--runs R]
#include "LoopbackListener.h"
#include "scanner/NativePortSource.h"
#include "scanner/ProcessDetailsCache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// A child that listens on loopback in folder, reports its port, and waits for end of file.
[[noreturn]] void listener(pid_t parent, int lifeline, int ready, const std::string& folder) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent || ::chdir(folder.c_str()) != 0)
        ::_exit(1);
    ::dup2(lifeline, 0);
    ::dup2(ready, 1);
    ::close_range(2, ~0U, 0);
    ::prctl(PR_SET_NAME, "bench-details");
    const std::uint16_t port = vettra::bench::listenOnLoopback();
    if (port == 0)
        ::_exit(2);
    if (::write(1, &port, sizeof port) != sizeof port)
        ::_exit(3);
    ::close(1);
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            ::_exit(0);
    }
}

} // namespace

int main(int argc, char** argv) {
    int listeners = 100;
    int runs = 21;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--listeners") == 0)
            listeners = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    QTemporaryDir dir;
    int life[2];
    if (!dir.isValid() || ::pipe2(life, O_CLOEXEC) != 0)
        return 1;
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    for (int i = 0; i < listeners; ++i) {
        const QString folder = dir.filePath(QStringLiteral("project-%1/src").arg(i));
        QDir().mkpath(folder);
        if (i % 2 == 0) {
            QDir().mkpath(dir.filePath(QStringLiteral("project-%1/.git").arg(i)));
            QFile head(dir.filePath(QStringLiteral("project-%1/.git/HEAD").arg(i)));
            if (!head.open(QIODevice::WriteOnly) || head.write("ref: refs/heads/main\n") <= 0)
                return 1;
        }
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return 1;
        const pid_t pid = ::fork();
        if (pid == 0)
            listener(self, life[0], ready[1], folder.toStdString());
        ::close(ready[1]);
        if (pid < 0)
            return 1;
        pids.push_back(pid);
        std::uint16_t port = 0;
        pollfd p{ready[0], POLLIN, 0};
        const bool ok = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &port, sizeof port) == 2;
        ::close(ready[0]);
        if (!ok)
            return 1;
    }
    ::close(life[0]);

    auto native = vettra::makeNativePortSource();
    if (!native) {
        std::fprintf(stderr, "the kernel does not answer sock_diag here\n");
        return 1;
    }
    native->scan(); // the pass over /proc that every variant shares

    // Plain and warm scans alternate, so that both meet the same machine; cold ones apart.
    std::vector<double> plain, cold, warm;
    qsizetype listed = 0;
    vettra::DetailedPortSource detailed(native);
    detailed.scan();
    for (int r = 0; r < runs; ++r) {
        double t = cpuNow();
        listed = native->scan().size();
        plain.push_back(cpuNow() - t);
        t = cpuNow();
        detailed.scan();
        warm.push_back(cpuNow() - t);
    }
    for (int r = 0; r < runs; ++r) {
        vettra::ProcessDetailsCache fresh;
        const double t = cpuNow();
        fresh.attach(native->scan());
        cold.push_back(cpuNow() - t);
    }

    ::close(life[1]);
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const double base = median(plain);
    std::printf("listeners %d (listed %lld), runs %d, CPU per scan (median):\n", listeners,
                static_cast<long long>(listed), runs);
    std::printf("  scan without details  %8.3f ms\n", base * 1e3);
    std::printf("  with details, cold    %8.3f ms  (%.2fx)\n", median(cold) * 1e3,
                median(cold) / base);
    std::printf("  with details, warm    %8.3f ms  (%+.1f %%)\n", median(warm) * 1e3,
                (median(warm) / base - 1) * 100);
    return 0;
}
