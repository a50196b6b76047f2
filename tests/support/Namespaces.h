#pragma once
// Whether a test runs in namespaces of its own, as private-pids.sh and private-mounts.sh start it
// (PRIVATE_PIDS, PRIVATE_MOUNTS in tests/CMakeLists.txt). The scripts note the namespaces they
// were started from; a namespace is the test's own only when it is another one. A test that moves
// something the whole namespace shares (the next pid, a tool's path) does so only there.
//
// Header only, without GoogleTest, so that the fixtures' own libraries may use it too.

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vettra::test {

// The namespace of this process of the given kind ("pid", "mnt"), as "pid:[4026531836]".
inline std::string namespaceOf(const char* kind) {
    const std::string path = std::string("/proc/self/ns/") + kind;
    char buffer[64] = {};
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

inline bool inNamespaceOfItsOwn(const char* kind, const char* startedFrom) {
    const char* outer = std::getenv(startedFrom);
    const std::string mine = namespaceOf(kind);
    return outer && *outer && !mine.empty() && mine != outer;
}

inline bool inPidNamespaceOfItsOwn() {
    return inNamespaceOfItsOwn("pid", "VETTRA_TEST_OUTER_PID_NS");
}

inline bool inMountNamespaceOfItsOwn() {
    return inNamespaceOfItsOwn("mnt", "VETTRA_TEST_OUTER_MNT_NS");
}

// Whether this process may choose the next pid of its namespace: only in a pid namespace of its
// own, and only with the privilege (root) that ns_last_pid asks of a writer. It writes back the
// last pid handed out, which changes nothing (the file lets anyone open it for writing, so its
// mode says nothing).
inline bool mayChoosePids() {
    if (!inPidNamespaceOfItsOwn())
        return false;
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    char last[32] = {};
    const ssize_t n = ::read(fd, last, sizeof last - 1);
    const bool ok = n > 0 && ::lseek(fd, 0, SEEK_SET) == 0 && ::write(fd, last, size_t(n)) == n;
    ::close(fd);
    return ok;
}

// Sets the pid the namespace hands out next to last + 1; refuses outside a pid namespace of this
// test's own, where it would move the pids of every process of the machine.
inline bool setLastPid(pid_t last) {
    if (!inPidNamespaceOfItsOwn())
        return false;
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(last);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

} // namespace vettra::test

// In a test body: a test that chooses pids fails where it does not run in a pid namespace of its
// own (started by hand, not through ctest), and skips where it may not choose them there (a user).
#define VETTRA_REQUIRE_CHOOSING_PIDS()                                                             \
    do {                                                                                           \
        if (!::vettra::test::inPidNamespaceOfItsOwn())                                             \
            GTEST_FAIL() << "this test chooses pids, so it runs only in a pid namespace of its "   \
                            "own (ctest starts it in one through tests/support/private-pids.sh)";  \
        if (!::vettra::test::mayChoosePids())                                                      \
            GTEST_SKIP() << "cannot choose the next pid here: ns_last_pid takes writes from "      \
                            "root only";                                                           \
    } while (false)

// In a test body: the same for a test that needs a pid namespace of its own for the order of its
// pids (a parent before its child) or for tools that walk every process.
#define VETTRA_REQUIRE_OWN_PIDS()                                                                  \
    do {                                                                                           \
        if (!::vettra::test::inPidNamespaceOfItsOwn())                                             \
            GTEST_FAIL() << "this test runs only in a pid namespace of its own (ctest starts it "  \
                            "in one through tests/support/private-pids.sh)";                       \
    } while (false)
