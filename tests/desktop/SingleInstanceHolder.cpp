// A Vettra stand-in for the single-instance tests: takes its role on the socket given, says
// which, and with "exhaust" then uses up every descriptor it may open, as a process that leaks
// them ends up.
#include "desktop/SingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
const char* roleName(vettra::SingleInstance::Role role) {
    switch (role) {
    case vettra::SingleInstance::Role::Primary:
        return "primary";
    case vettra::SingleInstance::Role::Secondary:
        return "secondary";
    case vettra::SingleInstance::Role::Alone:
        return "alone";
    case vettra::SingleInstance::Role::Unreachable:
        return "unreachable";
    }
    return "?";
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const bool exhaust = argc > 2 && std::strcmp(argv[2], "exhaust") == 0;
    if (exhaust) {
        // A small limit, so that using it up is quick.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    QCoreApplication app(argc, argv);
    vettra::SingleInstance instance(QString::fromLocal8Bit(argv[1]));
    instance.onShowPanel = [] {
        std::puts("asked");
        std::fflush(stdout);
    };
    std::puts(roleName(instance.start(2000)));
    std::fflush(stdout);
    std::vector<int> spent;
    // A line on standard input gives the descriptors back.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64];
        if (::read(0, line, sizeof line) <= 0)
            input.setEnabled(false);
        for (int fd : spent)
            ::close(fd);
        spent.clear();
        std::puts("released");
        std::fflush(stdout);
    });
    if (exhaust) {
        spent.reserve(1024);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            spent.push_back(fd);
        std::puts("exhausted");
        std::fflush(stdout);
    }
    return app.exec();
}
