// scanner_bench: what the lsof/ps scanner costs on this machine.
//   ParseLsofOutput/10000   parsing a 10 000-line listing
//   BareLsof, BarePs        the tools alone: spawned, output thrown away, reaped
//   RunToolLsof, RunToolPs  the same runs through runTool (pipe, deadline, UTF-8 decoding)
//   PerformScan             one whole scan (both tools, parsing, names, sorting), with 20
//                           loopback listeners of this process among the records
// The scanner's own overhead is PerformScan / (BareLsof + BarePs).
#include "scanner/LsofParser.h"
#include "scanner/ToolPortSource.h"
#include "scanner/ToolRunner.h"

#include <benchmark/benchmark.h>

#include <QFile>

#include <cstdlib>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

QString listing(int lines) {
    QString text = QStringLiteral("COMMAND     PID USER   FD   TYPE  DEVICE SIZE/OFF NODE NAME\n");
    for (int i = 0; i < lines; ++i) {
        const int port = 1 + i % 65535;
        const QString address = i % 3 == 0   ? QStringLiteral("127.0.0.1:%1").arg(port)
                                : i % 3 == 1 ? QStringLiteral("*:%1").arg(port)
                                             : QStringLiteral("[::1]:%1").arg(port);
        text += QStringLiteral("node%1    %2 dev   %3u  IPv4 0x1f2e%1      0t0  TCP %4 (LISTEN)\n")
                    .arg(i % 50)
                    .arg(1000 + i)
                    .arg(20 + i % 100)
                    .arg(address);
    }
    return text;
}

void ParseLsofOutput(benchmark::State& state) {
    const QString text = listing(static_cast<int>(state.range(0)));
    for ([[maybe_unused]] auto _ : state) {
        vettra::PortList ports = vettra::parseLsofOutput(text);
        benchmark::DoNotOptimize(ports);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ParseLsofOutput)->Arg(10000)->Unit(benchmark::kMillisecond);

// Spawns the tool with its output going to /dev/null and waits for it.
void runBare(const QString& executable, const QStringList& arguments) {
    std::vector<QByteArray> storage{QFile::encodeName(executable)};
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

void BareLsof(benchmark::State& state) {
    const QString lsof = vettra::firstExistingExecutable(vettra::lsofCandidates);
    if (lsof.isEmpty())
        state.SkipWithError("no lsof");
    for ([[maybe_unused]] auto _ : state)
        runBare(lsof, {"-iTCP", "-sTCP:LISTEN", "-n", "-P"});
}
BENCHMARK(BareLsof)->Unit(benchmark::kMillisecond)->UseRealTime();

void BarePs(benchmark::State& state) {
    const QString ps = vettra::firstExistingExecutable(vettra::psCandidates);
    if (ps.isEmpty())
        state.SkipWithError("no ps");
    for ([[maybe_unused]] auto _ : state)
        runBare(ps, {"-A", "-o", "pid=,comm="});
}
BENCHMARK(BarePs)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunToolLsof(benchmark::State& state) {
    const QString lsof = vettra::firstExistingExecutable(vettra::lsofCandidates);
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(vettra::runTool(lsof, {"-iTCP", "-sTCP:LISTEN", "-n", "-P"}));
}
BENCHMARK(RunToolLsof)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunToolPs(benchmark::State& state) {
    const QString ps = vettra::firstExistingExecutable(vettra::psCandidates);
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(vettra::runTool(ps, {"-A", "-o", "pid=,comm="}));
}
BENCHMARK(RunToolPs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loopback listeners of this process, so that a scan has records to parse and name.
void listenOnLoopback(int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 4) != 0)
            return;
    }
}

void PerformScan(benchmark::State& state) {
    qsizetype records = 0;
    for ([[maybe_unused]] auto _ : state) {
        vettra::PortList ports = vettra::ToolPortSource::performScan();
        records = ports.size();
        benchmark::DoNotOptimize(ports);
    }
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(PerformScan)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Every tool run sees the same system: these listeners exist from the start.
    listenOnLoopback(20);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
