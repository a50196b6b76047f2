#pragma once

#include "scanner/PortProcess.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace vettra {

// Records from the output of `lsof -iTCP -sTCP:LISTEN -n -P`, in the tool's line order, one per
// port: pid and name of the first line for a port; local only when every line of the port has a
// loopback address (127.0.0.1 with [::] is reachable from the network). Each record carries the
// port's holders: every process listed with a socket of its own on it, in line order, with its
// addresses. Never fails: unusable lines are skipped.
PortList parseLsofOutput(const QString& text);

// True when the host part of an address (e.g. "127.0.0.1", "[::1]", "*") is loopback only.
bool isLocalOnlyAddress(const QString& host);

// An optional single '+' or '-', then one or more ASCII digits and nothing else; the value must
// fit a signed 64-bit integer. Leading zeros are allowed.
std::optional<qint64> parseInteger(QStringView text);

} // namespace vettra
