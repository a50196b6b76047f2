#pragma once

#include "scanner/PortProcess.h"

#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

namespace vettra::cli {

// Exit statuses of vettra-cli.
enum Status {
    Ok = 0,         // every named port is free afterwards (or the list was printed)
    NoListener = 1, // some named port had nothing listening on it
    Usage = 2,      // bad command line; nothing was signalled
    StillHeld = 3,  // some named port is still held afterwards
    Failed = 4,     // the ports could not be listed (or checked afterwards), or the output
                    // could not be written
};

// One record as list --json and watch --json print it.
QJsonObject portJson(const PortProcess& p);

// Says on err that the output could not be written, with the reason when error (an errno value)
// tells one; once for the life of the process, however often it is called.
void reportWriteFailure(QTextStream& err, int error);

// Runs vettra-cli with its arguments (without the program name); returns the exit status.
int run(const QStringList& arguments, QTextStream& out, QTextStream& err);

} // namespace vettra::cli
