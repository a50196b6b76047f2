// CPU cost of one scan, side by side: the tool source (lsof + ps), the native source on its
// first scan and in its steady state, and `ss -ltnp` as the reference peer, on a fixture of many
// processes holding many descriptors. The fixture processes die with the benchmark.
//
// Usage: native_scan_cost [--processes N] [--descriptors M] [--listeners L] [--runs R]
#include "scanner/NativePortSource.h"
#include "scanner/ToolPortSource.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Options {
    int processes = 200;
    int descriptors = 200;
    int listeners = 100;
    int runs = 7;
};

double seconds(const timespec& t) {
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// CPU used so far by this process (all threads) and by its reaped children (the tools).
double cpuNow() {
    timespec self{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

double wallNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds(t);
}

struct Sample {
    double cpu;
    double wall;
};

Sample measure(const std::function<void()>& work) {
    const double c = cpuNow();
    const double w = wallNow();
    work();
    return {cpuNow() - c, wallNow() - w};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// ---------------------------------------------------------------------------------------------
// Fixture: process i holds `descriptors` descriptors (files and socket pairs); the first
// `listeners` processes each hold one listening socket on loopback among them.

[[noreturn]] void fixtureChild(pid_t parent, int lifeline, int ready, bool listens, int count) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
    ::dup2(lifeline, 0);
    ::dup2(ready, 1);
    ::close_range(2, ~0U, 0);
    ::prctl(PR_SET_NAME, listens ? "bench-listen" : "bench-idle");
    std::uint16_t port = 0;
    int open = 0;
    if (listens) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length))
            ::_exit(2);
        port = ntohs(a.sin_port);
        ++open;
    }
    while (open + 2 <= count) {
        int pair[2];
        if (open % 4 == 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
            open += 2;
            continue;
        }
        if (::open("/dev/null", O_RDONLY) < 0)
            ::_exit(3);
        ++open;
    }
    if (::write(1, &port, sizeof port) != sizeof port)
        ::_exit(4);
    ::close(1);
    char c;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            ::_exit(0);
    }
}

class Fixture {
public:
    ~Fixture() {
        if (lifeline >= 0)
            ::close(lifeline); // every child ends at end of file on it
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool start(const Options& o) {
        int life[2];
        if (::pipe2(life, O_CLOEXEC) != 0)
            return false;
        lifeline = life[1];
        const pid_t self = ::getpid();
        for (int i = 0; i < o.processes; ++i) {
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0)
                return false;
            pid_t pid = ::fork();
            if (pid == 0)
                fixtureChild(self, life[0], ready[1], i < o.listeners, o.descriptors);
            ::close(ready[1]);
            if (pid < 0) {
                ::close(ready[0]);
                return false;
            }
            pids.push_back(pid);
            std::uint16_t port = 0;
            pollfd p{ready[0], POLLIN, 0};
            bool ok = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &port, sizeof port) == 2;
            ::close(ready[0]);
            if (!ok)
                return false;
            if (port)
                ports.insert(port);
        }
        ::close(life[0]);
        return true;
    }

    std::vector<pid_t> pids;
    std::set<qint64> ports;

private:
    int lifeline = -1;
};

int found(const vettra::PortList& list, const std::set<qint64>& ports) {
    return int(std::count_if(list.begin(), list.end(),
                             [&](const vettra::PortProcess& p) { return ports.count(p.port()); }));
}

bool runSs() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char a0[] = "ss", a1[] = "-ltnp";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/usr/bin/ss", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void row(const char* what, const std::vector<Sample>& samples, const char* note = "") {
    std::vector<double> cpu, wall;
    for (const auto& s : samples) {
        cpu.push_back(s.cpu * 1e3);
        wall.push_back(s.wall * 1e3);
    }
    std::printf("%-26s %4zu %12.3f %12.3f %12.3f  %s\n", what, samples.size(), median(cpu),
                *std::min_element(cpu.begin(), cpu.end()), median(wall), note);
}

double medianCpu(const std::vector<Sample>& samples) {
    std::vector<double> v;
    for (const auto& s : samples)
        v.push_back(s.cpu);
    return median(v);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) {
            std::fprintf(stderr, "bad value for %s\n", argv[i]);
            return 2;
        }
        if (key == "--processes")
            o.processes = value;
        else if (key == "--descriptors")
            o.descriptors = value;
        else if (key == "--listeners")
            o.listeners = value;
        else if (key == "--runs")
            o.runs = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    o.listeners = std::min(o.listeners, o.processes);

    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(o.descriptors) + 16) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(o.descriptors) + 16);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    auto probe = vettra::makeNativePortSource();
    if (!probe) {
        std::fprintf(stderr, "the kernel does not answer sock_diag\n");
        return 1;
    }

    Fixture fixture;
    if (!fixture.start(o)) {
        std::fprintf(stderr, "could not set up the fixture\n");
        return 1;
    }
    std::printf("fixture: %d processes x %d descriptors, %zu listeners\n", o.processes,
                o.descriptors, fixture.ports.size());

    std::vector<Sample> tools, cold, warm, ss;
    int toolFound = 0, coldFound = 0, warmFound = 0;
    for (int r = 0; r < o.runs; ++r) {
        tools.push_back(
            measure([&] { toolFound = found(vettra::ToolPortSource().scan(), fixture.ports); }));
        vettra::NativePortSource fresh;
        cold.push_back(measure([&] { coldFound = found(fresh.scan(), fixture.ports); }));
        if (!runSs()) {
            std::fprintf(stderr, "ss -ltnp failed\n");
            return 1;
        }
        ss.push_back(measure([&] { runSs(); }));
    }
    vettra::NativePortSource steady;
    steady.scan();
    for (int r = 0; r < o.runs * 10; ++r)
        warm.push_back(measure([&] { warmFound = found(steady.scan(), fixture.ports); }));

    std::printf("\n%-26s %4s %12s %12s %12s\n", "one scan by", "runs", "cpu med ms", "cpu min ms",
                "wall med ms");
    row("tool source (lsof + ps)", tools, toolFound == int(fixture.ports.size()) ? "" : "MISSED");
    row("native source, cold", cold, coldFound == int(fixture.ports.size()) ? "" : "MISSED");
    row("native source, warm", warm, warmFound == int(fixture.ports.size()) ? "" : "MISSED");
    row("ss -ltnp", ss);
    const double w = medianCpu(warm);
    std::printf("\ntool / warm native: %.0fx   ss / warm native: %.1fx   passes over /proc in "
                "steady state: %llu\n",
                w > 0 ? medianCpu(tools) / w : 0, w > 0 ? medianCpu(ss) / w : 0,
                static_cast<unsigned long long>(steady.walkCount()));
    return 0;
}
