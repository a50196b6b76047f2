// The update feed as the updater reads it from the network.
#include "FuzzCheck.h"

#include "app/UpdateFeed.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto info = vettra::parseUpdateFeed(json, &error);
    if (!info) {
        VETTRA_FUZZ_CHECK(!error.isEmpty()); // a refusal always says why
        return 0;
    }
    // Only an https page on a host, and a version that reads back as the one the feed names.
    VETTRA_FUZZ_CHECK(info->downloadPage.scheme() == QLatin1String("https"));
    VETTRA_FUZZ_CHECK(!info->downloadPage.host().isEmpty());
    const auto version = vettra::parseVersion(info->versionText);
    VETTRA_FUZZ_CHECK(version && *version == info->version && !info->version.isNull());
    return 0;
}
