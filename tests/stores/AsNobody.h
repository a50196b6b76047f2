#pragma once

#include <unistd.h>

namespace vettra::test {

// Drops root for the scope, so that file permissions hold (root reads and writes any file).
// The real ids change too, since access(2), which Qt asks whether a file is writable, checks
// those; root stays the saved id, to come back to.
class AsNobody {
public:
    AsNobody()
        : wasRoot(geteuid() == 0) {
        if (wasRoot)
            ok = setresgid(65534, 65534, 0) == 0 && setresuid(65534, 65534, 0) == 0;
    }
    ~AsNobody() {
        if (wasRoot) {
            [[maybe_unused]] int a = setresuid(0, 0, 0);
            [[maybe_unused]] int b = setresgid(0, 0, 0);
        }
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
    bool ok = true;

private:
    bool wasRoot;
};

} // namespace vettra::test
