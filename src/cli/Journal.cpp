#include "cli/Journal.h"

#include <cstdio>

#ifdef VETTRA_HAVE_SYSTEMD
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#endif

namespace vettra::cli {

namespace {

#ifdef VETTRA_HAVE_SYSTEMD
// sd_journal_print answers success where no journal listens (a container, a system without
// systemd), and the line is then lost: only a journal socket there counts.
bool journalListens() {
    static const bool listens = ::access("/run/systemd/journal/socket", W_OK) == 0;
    return listens;
}
#endif

} // namespace

void journal(const QString& line) {
    const QByteArray text = line.toUtf8();
#ifdef VETTRA_HAVE_SYSTEMD
    if (journalListens() && sd_journal_print(LOG_NOTICE, "%s", text.constData()) == 0)
        return;
#endif
    std::fprintf(stderr, "vettra-cli mcp: %s\n", text.constData());
    std::fflush(stderr);
}

} // namespace vettra::cli
