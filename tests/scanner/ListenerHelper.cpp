// A small process that listens on loopback TCP sockets for the scanner's tests.
// Usage: vettra-test-listener [--ignore-term] [--cwd DIR] [--name NAME] [--uid UID]
//                             [--dumpable 0|1] KIND...
//   --cwd: work in DIR; --name: the kernel's name for the process; --uid: run as UID (from root),
//   which leaves the process non-dumpable (its /proc entries root's) unless --dumpable 1 follows;
//   --dumpable: set whether it may be inspected by its user (PR_SET_DUMPABLE);
//   --workers N: once listening, fork N workers that share the sockets, print "workers PID..."
//   and exit, leaving them to whoever takes them in.
//   --port P: listen on port P rather than on one the kernel picks (v4, v4any, v6, v6any).
//   v4 = 127.0.0.1, v4any = 0.0.0.0, v6 = ::1, v6any = :: (IPv6 only),
//   both = 127.0.0.1 and ::1 on one port; loop+any = 127.0.0.1, then :: on its port;
//   any+loop = ::, then 127.0.0.1 on its port.
// Prints "ports P1 P2 ..." (one port per KIND) on a line, then waits to be signalled.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int listenOn(int family, const char* address, int port) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    if (s.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

int fixedPort = 0;

// Opens one KIND; returns its port or -1.
int openKind(const std::string& kind) {
    if (kind == "v4" || kind == "v4any" || kind == "v6" || kind == "v6any") {
        const bool v4 = kind[1] == '4';
        const bool any = kind.size() > 2;
        const char* address = v4 ? (any ? "0.0.0.0" : "127.0.0.1") : (any ? "::" : "::1");
        const int fd = listenOn(v4 ? AF_INET : AF_INET6, address, fixedPort);
        return fd < 0 ? -1 : boundPort(fd);
    }
    if (kind == "both" || kind == "loop+any" || kind == "any+loop") {
        // The first port is chosen by the kernel; retry if the same port is taken for the second.
        const bool anyFirst = kind == "any+loop";
        const char* second = kind == "both" ? "::1" : "::";
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int first =
                anyFirst ? listenOn(AF_INET6, "::", 0) : listenOn(AF_INET, "127.0.0.1", 0);
            if (first < 0)
                return -1;
            const int port = boundPort(first);
            const int other =
                anyFirst ? listenOn(AF_INET, "127.0.0.1", port) : listenOn(AF_INET6, second, port);
            if (other >= 0)
                return port;
            ::close(first);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::string> kinds;
    int workers = 0;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--ignore-term") == 0) {
            std::signal(SIGTERM, SIG_IGN);
        } else if (std::strcmp(argv[i], "--cwd") == 0 && hasValue) {
            if (::chdir(argv[++i]) != 0)
                return 1;
        } else if (std::strcmp(argv[i], "--name") == 0 && hasValue) {
            ::prctl(PR_SET_NAME, argv[++i]);
        } else if (std::strcmp(argv[i], "--uid") == 0 && hasValue) {
            const auto uid = static_cast<uid_t>(std::stoul(argv[++i]));
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                return 1;
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // a change of user clears it
        } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            fixedPort = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--workers") == 0 && hasValue) {
            workers = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--dumpable") == 0 && hasValue) {
            ::prctl(PR_SET_DUMPABLE, std::strcmp(argv[++i], "1") == 0 ? 1 : 0);
        } else {
            kinds.emplace_back(argv[i]);
        }
    }
    std::string line = "ports";
    for (const std::string& kind : kinds) {
        const int port = openKind(kind);
        if (port < 0) {
            std::fprintf(stderr, "cannot listen (%s): %s\n", kind.c_str(), std::strerror(errno));
            return 1;
        }
        line += " " + std::to_string(port);
    }
    line += "\n";
    if (workers > 0) {
        line += "workers";
        for (int w = 0; w < workers; ++w) {
            const pid_t pid = ::fork();
            if (pid < 0)
                return 1;
            if (pid == 0) {
                // Stands by its own parent's end; standard output is closed, so that the reader
                // sees the end of it once the parent has gone.
                ::close(STDOUT_FILENO);
                for (;;)
                    ::pause();
            }
            line += " " + std::to_string(pid);
        }
        line += "\n";
        return ::write(STDOUT_FILENO, line.data(), line.size()) < 0 ? 1 : 0;
    }
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
        return 1;
    for (;;)
        ::pause();
}
