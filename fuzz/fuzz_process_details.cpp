// What the details of a process are read from: its /proc/PID/cmdline and cgroup texts, and the
// HEAD and .git files of the work tree it runs in (any user's folder).
#include "FuzzCheck.h"
#include "ShownText.h"

#include "scanner/ContainerEngine.h"
#include "scanner/ProcessDetails.h"

#include <QDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vettra::ProcessDetailsText;
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));

    const QStringList command = commandFromCmdline(text);
    VETTRA_FUZZ_CHECK(command.isEmpty() == text.isEmpty());

    // A unit and a container exclude each other; a container id is one an engine may be asked.
    const auto unit = unitFromCgroup(text);
    const auto container = containerIdFromCgroup(text);
    VETTRA_FUZZ_CHECK(!(unit && container));
    if (unit)
        VETTRA_FUZZ_CHECK(isShownText(*unit) && !unit->isEmpty());
    if (container)
        VETTRA_FUZZ_CHECK(vettra::ContainerEngine::isValidId(*container));

    // A branch or a short commit, never both, each fit to be shown.
    const Head head = parseHead(text);
    VETTRA_FUZZ_CHECK(!(head.branch && head.detachedAt));
    if (head.branch)
        VETTRA_FUZZ_CHECK(isShownText(*head.branch) && !head.branch->isEmpty());
    if (head.detachedAt)
        VETTRA_FUZZ_CHECK(head.detachedAt->size() == 7);

    // A .git file's folder is an absolute, clean path.
    const auto gitDir = gitDirFromFile(text, QStringLiteral("/home/user/project"));
    if (gitDir)
        VETTRA_FUZZ_CHECK(QDir::isAbsolutePath(*gitDir) && QDir::cleanPath(*gitDir) == *gitDir);
    return 0;
}
