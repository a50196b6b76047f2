#include "cli/Journal.h"

#include <cstdio>

#ifdef VETTRA_HAVE_SYSTEMD
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace vettra::cli {

void journal(const QString& line) {
    const QByteArray text = line.toUtf8();
#ifdef VETTRA_HAVE_SYSTEMD
    if (sd_journal_print(LOG_NOTICE, "%s", text.constData()) == 0)
        return;
#endif
    std::fprintf(stderr, "vettra-cli mcp: %s\n", text.constData());
    std::fflush(stderr);
}

} // namespace vettra::cli
