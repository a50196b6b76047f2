#pragma once

#include <QString>

namespace vettra::cli {

// Writes one line to the systemd journal where this build has it and a journal answers, else to
// standard error.
void journal(const QString& line);

} // namespace vettra::cli
