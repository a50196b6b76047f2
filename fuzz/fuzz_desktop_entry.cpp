// A desktop file's contents as the index of applications reads them.
#include "FuzzCheck.h"

#include "desktop/DesktopEntries.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray contents(reinterpret_cast<const char*>(data), qsizetype(size));
    const QStringList locales{QStringLiteral("de_AT"), QStringLiteral("de")};
    const auto entry = vettra::parseDesktopEntry(contents, QStringLiteral("/fuzz/app.desktop"),
                                                 QStringLiteral("app.desktop"), locales);
    if (!entry)
        return 0;
    // Only an application with a name is an entry; its program is one word of its Exec.
    VETTRA_FUZZ_CHECK(!entry->name.isEmpty());
    VETTRA_FUZZ_CHECK(entry->program.size() <= entry->exec.size());
    VETTRA_FUZZ_CHECK(!entry->program.contains(u' ') || entry->exec.contains(u'"'));
    return 0;
}
