#pragma once

#include "scanner/PlatformSource.h"
#include "scanner/PortProcess.h"
#include "scanner/PortScanner.h"
#include "scanner/ScanResult.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace vettra::doctor {

// How bad a finding is: an error is what breaks the developer's work now (a client reaching one
// process or the other); a warning is worth a look.
enum class Severity { Warning, Error };

// One thing found about the listeners, with what to do about it.
struct Finding {
    QString check; // "shared-port", "container-and-host", "exposed-database", "deleted-folder",
                   // "other-branch"
    Severity severity = Severity::Warning;
    qint64 port = 0;
    QList<qint64> pids;
    QString text;   // one line: what was found
    QString advice; // one line: what to do
};

// The branch a work tree was on at a time (seconds since the epoch), from the end of its HEAD
// reflog: the branch the first checkout after that time moved away from. Nothing when no checkout
// came after it (the branch has not changed since), or when the end read does not reach back that
// far. A checkout within two seconds after that time counts as before it (a start time is known
// to about a second). A detached HEAD shows as its commit.
std::optional<QString> branchAt(const ReflogEnd& reflog, qint64 seconds);

// The findings about these records (which carry their processes' details and their holders),
// one for each thing found, in port order. reflogs: the end of each git folder's reflog that
// could be read.
QList<Finding> examine(const PortList& ports, const QHash<QString, ReflogEnd>& reflogs);

// What a look at this machine's listeners found, or why the ports could not be listed.
struct Report {
    std::optional<ScanFailure> failure;
    QList<Finding> findings;

    // 0: nothing found, or warnings only; 1: an error was found; 4: the ports were not listed.
    int exitStatus() const;
};

// Lists the ports through source (whose records should carry their details), reads the reflogs of
// their work trees (each waited for at most reflogWait) and examines them.
Report check(PortSource& source,
             std::chrono::milliseconds reflogWait = std::chrono::milliseconds(2000));

// The report as JSON: {ok, error, findings: [{check, severity, port, pids, finding, advice}]}.
QJsonObject toJson(const Report& report);

} // namespace vettra::doctor
