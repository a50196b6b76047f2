// Prints one source's records, "port pid local name" per line, for tests that scan as another
// user. Usage: native_scan tools|native
#include "scanner/NativePortSource.h"
#include "scanner/ToolPortSource.h"

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    std::shared_ptr<vettra::PortSource> source;
    if (argc == 2 && std::strcmp(argv[1], "tools") == 0)
        source = std::make_shared<vettra::ToolPortSource>();
    else if (argc == 2 && std::strcmp(argv[1], "native") == 0)
        source = vettra::makeNativePortSource();
    if (!source) {
        std::fprintf(stderr, "usage: native_scan tools|native (native needs sock_diag)\n");
        return 2;
    }
    for (const auto& p : source->scan())
        std::printf("%lld %lld %d %s\n", static_cast<long long>(p.port()),
                    static_cast<long long>(p.pid()), p.isLocalOnly() ? 1 : 0,
                    p.processName().toUtf8().constData());
    return 0;
}
