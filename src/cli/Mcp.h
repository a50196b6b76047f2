#pragma once

#include "scanner/PortScanner.h"

#include <QTextStream>

#include <memory>

namespace vettra::cli {

// vettra-cli mcp: a Model Context Protocol server on standard input and output, one JSON-RPC
// message a line, until standard input ends. Returns the exit status.
int serveMcp(std::shared_ptr<PortSource> source, QTextStream& err);

} // namespace vettra::cli
