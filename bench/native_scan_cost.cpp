// CPU cost of one scan, side by side: the tool source (lsof + ps), the native source on its
// first scan and in its steady state, the kernel's socket dump alone (the floor of any native
// scan) and `ss -ltnp` as the reference peer, on a fixture of many processes holding many
// descriptors. The fixture processes die with the benchmark.
//
// Usage: native_scan_cost [--processes N] [--descriptors M] [--listeners L] [--per-process K]
//                         [--runs R] [--churn C] [--churn-descriptors D] [--no-peers] [--hold]
//                         [--churn-ms I] [--warm W]
//   --listeners L     listening sockets in all, K to a process (so ceil(L / K) processes listen)
//   --churn C         also C scans that each follow the start of a new listener process (each
//                     lives for two scans), beside as many scans of the unchanged fixture; each
//                     new process holds D descriptors (default: as many as the others)
//   --warm W          W warm scans (and as many dumps) instead of ten a run, e.g. to profile them
//   --no-peers        leave out the tool source and ss (slow on large fixtures)
//   --hold            only set up the fixture, print "ready" and keep it until stdin closes; with
//                     --churn-ms, start a new listener process every I ms (for app benchmarks)
// Run it in `unshare --net --pid --fork --mount-proc` so that only the fixture counts.
#include "LoopbackListener.h"
#include "platform/OpenFileLimit.h"
#include "scanner/NativePortSource.h"
#include "scanner/NativeSockDiag.h"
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
    int perProcess = 1;
    int runs = 7;
    int churn = 0;
    bool hold = false;
    bool peers = true;
    int churnMs = 0;
    int churnDescriptors = 0;
    int warm = 0; // warm scans; 0: ten a run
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

// Started as `native_scan_cost --fixture-child PARENT LISTENS COUNT` with the lifeline as its
// standard input and the ready pipe as its standard output.
[[noreturn]] void fixtureChild(pid_t parent, int listens, int count) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
    ::close_range(2, ~0U, 0);
    ::prctl(PR_SET_NAME, listens ? "bench-listen" : "bench-idle");
    std::uint16_t ports[256] = {};
    int open = 0;
    for (int i = 0; i < listens && i < 256; ++i) {
        ports[i] = vettra::bench::listenOnLoopback();
        if (ports[i] == 0)
            ::_exit(2);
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
    const int reported = std::max(1, std::min(listens, 256));
    if (::write(1, ports, sizeof ports[0] * size_t(reported)) !=
        ssize_t(sizeof ports[0]) * reported)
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
        if (lifelineRead >= 0)
            ::close(lifelineRead);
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
        lifelineRead = life[0];
        int left = o.listeners;
        for (int i = 0; i < o.processes; ++i) {
            const int listens = std::min(left, o.perProcess);
            left -= listens;
            if (spawn(listens, o.descriptors) <= 0)
                return false;
        }
        return true;
    }

    // One more process with `listens` listening sockets among `count` descriptors; its pid.
    pid_t spawn(int listens, int count) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        // Spawned, not forked: a fork would make the benchmark's next scan pay for copying the
        // pages it writes, which no scan of a real machine does.
        const std::string parent = std::to_string(::getpid());
        const std::string listensText = std::to_string(listens);
        const std::string countText = std::to_string(std::max(count, listens));
        char name[] = "native_scan_cost";
        char flag[] = "--fixture-child";
        char* argv[] = {name,
                        flag,
                        const_cast<char*>(parent.c_str()),
                        const_cast<char*>(listensText.c_str()),
                        const_cast<char*>(countText.c_str()),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, lifelineRead, 0);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        pid_t pid = -1;
        if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (pid < 0) {
            ::close(ready[0]);
            return -1;
        }
        pids.push_back(pid);
        const int reported = std::max(1, std::min(listens, 256));
        std::vector<std::uint16_t> got(size_t(reported), 0);
        size_t have = 0;
        const size_t want = got.size() * sizeof got[0];
        while (have < want) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1)
                break;
            ssize_t n = ::read(ready[0], reinterpret_cast<char*>(got.data()) + have, want - have);
            if (n <= 0)
                break;
            have += size_t(n);
        }
        ::close(ready[0]);
        if (have != want)
            return -1;
        for (auto port : got)
            if (port)
                ports.insert(port);
        return pid;
    }

    void end(pid_t pid) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::erase(pids, pid);
    }

    std::vector<pid_t> pids;
    std::set<qint64> ports;

private:
    int lifeline = -1;
    int lifelineRead = -1;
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
    v.reserve(samples.size());
    for (const auto& s : samples)
        v.push_back(s.cpu);
    return median(v);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--fixture-child") == 0)
        fixtureChild(pid_t(std::atoll(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--hold" || key == "--no-peers") {
            (key == "--hold" ? o.hold : o.peers) = key == "--hold";
            continue;
        }
        const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : -1;
        ++i;
        if (value < 0 || (value == 0 && key != "--churn" && key != "--churn-ms")) {
            std::fprintf(stderr, "bad value for %s\n", key.c_str());
            return 2;
        }
        if (key == "--processes")
            o.processes = value;
        else if (key == "--descriptors")
            o.descriptors = value;
        else if (key == "--listeners")
            o.listeners = value;
        else if (key == "--per-process" && value <= 256)
            o.perProcess = value;
        else if (key == "--runs")
            o.runs = value;
        else if (key == "--churn")
            o.churn = value;
        else if (key == "--churn-ms")
            o.churnMs = value;
        else if (key == "--churn-descriptors")
            o.churnDescriptors = value;
        else if (key == "--warm")
            o.warm = value;
        else {
            std::fprintf(stderr, "unknown option or bad value: %s\n", key.c_str());
            return 2;
        }
    }
    if (o.churnDescriptors == 0)
        o.churnDescriptors = o.descriptors;
    // Enough processes to hold every listener (a per-process count of 0 is refused above).
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
    o.processes = std::max(o.processes, (o.listeners + o.perProcess - 1) / o.perProcess);

    // As Vettra and vettra-cli do at start (the fixture's processes inherit it too).
    const auto softLimit = vettra::raiseOpenFileLimit();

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
    std::printf("fixture: %d processes x %d descriptors, %zu listening sockets (%d a process); "
                "descriptor limit %llu\n",
                o.processes, o.descriptors, fixture.ports.size(), o.perProcess,
                static_cast<unsigned long long>(softLimit.value_or(0)));

    if (o.hold) {
        std::printf("ready\n");
        std::fflush(stdout);
        // Keep the fixture (and churn) until stdin closes.
        std::vector<pid_t> churned;
        for (;;) {
            pollfd in{0, POLLIN, 0};
            const int r = ::poll(&in, 1, o.churnMs > 0 ? o.churnMs : -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r != 0) {
                char c;
                if (::read(0, &c, 1) <= 0)
                    return 0;
                continue;
            }
            churned.push_back(fixture.spawn(1, o.churnDescriptors));
            if (churned.size() > 2) {
                fixture.end(churned.front());
                churned.erase(churned.begin());
            }
        }
    }

    std::vector<Sample> tools, cold, warm, ss, dump;
    int toolFound = 0, coldFound = 0, warmFound = 0;
    for (int r = 0; r < o.runs; ++r) {
        vettra::NativePortSource fresh;
        vettra::PortList list;
        cold.push_back(measure([&] { list = fresh.scan(); }));
        coldFound = found(list, fixture.ports);
        if (!o.peers)
            continue;
        tools.push_back(
            measure([&] { toolFound = found(vettra::ToolPortSource().scan(), fixture.ports); }));
        if (!runSs()) {
            std::fprintf(stderr, "ss -ltnp failed\n");
            return 1;
        }
        ss.push_back(measure([&] { runSs(); }));
    }
    vettra::NativePortSource steady;
    steady.scan();
    size_t dumped = 0;
    for (int r = 0; r < (o.warm > 0 ? o.warm : o.runs * 10); ++r) {
        // The check of the list is no part of the scan.
        vettra::PortList list;
        warm.push_back(measure([&] { list = steady.scan(); }));
        warmFound = found(list, fixture.ports);
        dump.push_back(measure([&] {
            const auto sockets = vettra::dumpListeningSockets();
            dumped = sockets ? sockets->size() : 0;
        }));
    }

    std::printf("\n%-26s %4s %12s %12s %12s\n", "one scan by", "runs", "cpu med ms", "cpu min ms",
                "wall med ms");
    if (o.peers)
        row("tool source (lsof + ps)", tools,
            toolFound == int(fixture.ports.size()) ? "" : "MISSED");
    row("native source, cold", cold, coldFound == int(fixture.ports.size()) ? "" : "MISSED");
    row("native source, warm", warm, warmFound == int(fixture.ports.size()) ? "" : "MISSED");
    row("socket dump alone", dump, dumped >= fixture.ports.size() ? "" : "MISSED");
    if (o.peers)
        row("ss -ltnp", ss);
    const double w = medianCpu(warm);
    if (o.peers)
        std::printf("\ntool / warm native: %.0fx   ss / warm native: %.1fx",
                    w > 0 ? medianCpu(tools) / w : 0, w > 0 ? medianCpu(ss) / w : 0);
    std::printf("\nwarm native / dump: %.2fx   passes over /proc in steady state: %llu\n",
                medianCpu(dump) > 0 ? w / medianCpu(dump) : 0,
                static_cast<unsigned long long>(steady.walkCount()));

    if (o.churn > 0) {
        // Each churn scan follows the start of one new listener process; every process started
        // lives for two scans. The steady scans see the same fixture without it.
        std::vector<Sample> calm, churn;
        int calmFound = 0;
        const int fixed = int(fixture.ports.size()); // before the churn adds its own
        bool churnMissed = false;
        for (int r = 0; r < o.churn; ++r) {
            vettra::PortList list;
            calm.push_back(measure([&] { list = steady.scan(); }));
            calmFound = found(list, fixture.ports);
        }
        std::vector<pid_t> churned;
        const auto walksBefore = steady.walkCount();
        for (int r = 0; r < o.churn; ++r) {
            const pid_t pid = fixture.spawn(1, o.churnDescriptors);
            if (pid <= 0) {
                std::fprintf(stderr, "could not start a churn process\n");
                return 1;
            }
            churned.push_back(pid);
            if (churned.size() > 2) {
                fixture.end(churned.front());
                churned.erase(churned.begin());
            }
            vettra::PortList list;
            churn.push_back(measure([&] { list = steady.scan(); }));
            const bool listed = std::any_of(list.begin(), list.end(),
                                            [&](const auto& p) { return p.pid() == pid; });
            churnMissed = churnMissed || !listed;
        }
        std::printf("\n%-26s %4s %12s %12s %12s\n", "warm scan", "runs", "cpu med ms", "cpu min ms",
                    "wall med ms");
        row("steady", calm, calmFound == fixed ? "" : "MISSED");
        row("a new listener process", churn, churnMissed ? "MISSED" : "");
        const double c = medianCpu(calm);
        std::printf(
            "\nchurn (new processes with %d descriptors) / steady: %.2fx   passes over /proc "
            "during churn: %llu of %d scans\n",
            o.churnDescriptors, c > 0 ? medianCpu(churn) / c : 0,
            static_cast<unsigned long long>(steady.walkCount() - walksBefore), o.churn);
    }
    return 0;
}
