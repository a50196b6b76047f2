/*
 * Lists, stops and follows listening ports on other machines, with the same port records, exit
 * statuses and JSON fields as the local commands. The host options first become a list of checked
 * destinations, and each command then works from remote scans of those. Listing asks the hosts in
 * parallel and prints one merged result. Killing compares a listing from before the stop requests
 * with one from after, while watching prints the differences between successive states of one
 * host. Results go to out and problems to err, so piped output holds records only.
 */
#include "cli/RemoteCli.h"

#include "cli/Cli.h"
#include "cli/Watch.h"
#include "remote/RemoteHost.h"
#include "stores/Defaults.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>

namespace vettra::cli {

namespace {

// An empty list stands for each way of finding nothing: no settings file, no values or no such
// setting. Problems are told on err but do not by themselves end the command, so the destinations
// that were accepted are still used.
QList<SshDestination> configuredHosts(QTextStream& err) {
    const auto path = Defaults::knownStandardFilePath();
    if (!path)
        return {};
    QString problem;
    const auto values = Defaults::peek(*path, &problem);
    if (!problem.isEmpty())
        err << "vettra-cli: settings not read: " << problem << "\n";
    if (!values)
        return {};
    QStringList problems;
    const auto stored = Settings::remoteHosts.from(values->value(Settings::remoteHosts.name));
    const QList<SshDestination> hosts =
        destinationsFromSetting(stored.value_or(QVariantList{}), &problems);
    for (const QString& p : problems)
        err << "vettra-cli: " << p << "\n";
    return hosts;
}

QJsonObject remoteJson(const PortProcess& p, const SshDestination& host) {
    QJsonObject o = portJson(p);
    o.insert("host", host.text());
    return o;
}

QString scopeText(const PortProcess& p) {
    return p.isLocalOnly() ? QStringLiteral("local") : QStringLiteral("LAN");
}

QString pidText(const PortProcess& p) {
    // A pid of zero or less means the host did not tell which process holds the port.
    return p.pid() > 0 ? QString::number(p.pid()) : QStringLiteral("-");
}

QString nameText(const PortProcess& p) {
    return p.processName().isEmpty() ? QStringLiteral("-") : p.processName();
}

} // namespace

// Hosts from the setting come first, then those given by --host. One refused --host gives up the
// whole list, so no command runs on part of what was asked. With neither option the result is an
// empty list, not nullopt.
std::optional<QList<SshDestination>> remoteDestinations(const RemoteOptions& options,
                                                        QTextStream& err) {
    QList<SshDestination> hosts;
    if (options.allHosts) {
        hosts = configuredHosts(err);
        if (hosts.isEmpty()) {
            err << "vettra-cli: --hosts: no remote hosts are set (\"remoteHosts\" in the "
                   "settings)\n";
            return std::nullopt;
        }
    }
    for (const QString& text : options.hosts) {
        QString why;
        const auto host = SshDestination::check(text, &why);
        if (!host) {
            err << "vettra-cli: --host refused: " << why << "\n";
            return std::nullopt;
        }
        // A host named twice, or by both options, is contacted once.
        if (!hosts.contains(*host))
            hosts.append(*host);
    }
    return hosts;
}

int listRemote(const QList<SshDestination>& hosts, bool json, QTextStream& out, QTextStream& err) {
    const SshOptions options = SshOptions::fromEnvironment();
    // Every host at once: a slow one costs its own time, not the sum.
    QList<QFuture<RemoteScan>> scans;
    // The lambda copies the options and the host, so a running scan refers to none of this
    // function's variables.
    for (const SshDestination& host : hosts)
        scans.append(QtConcurrent::run([options, host] { return listRemotePorts(options, host); }));

    int status = Ok;
    QJsonArray array;
    QList<QStringList> rows{{"HOST", "PORT", "PID", "PROCESS", "SCOPE"}};
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        // Waits for this host's scan. Taking the results by index keeps the output in the order of
        // the hosts, whichever answers first.
        const RemoteScan scan = scans[i].result();
        if (scan.failure) {
            // A host that fails adds no rows and the others are still listed, but the exit status
            // tells that the result is incomplete.
            err << "vettra-cli: " << hosts[i].text()
                << ": could not list the ports: " << *scan.failure << "\n";
            status = Failed;
            continue;
        }
        for (const PortProcess& p : scan.ports) {
            if (json)
                array.append(remoteJson(p, hosts[i]));
            else
                rows.append({hosts[i].text(), QString::number(p.port()), pidText(p), nameText(p),
                             scopeText(p)});
        }
    }
    if (json) {
        out << QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
        return status;
    }
    // The header is a row too, so there is a first row even without ports, and no column is
    // narrower than its title.
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (const QStringList& row : rows) {
        QString line;
        // Two spaces part the columns: with 65535 as the longest port the width is 5, so each cell
        // is padded to 7 and "PORT" gets three spaces. The last column is not padded, which avoids
        // trailing blanks.
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        out << line << "\n";
    }
    return status;
}

// Works in steps: check every port text, list, ask for the stops, list again, report. A bad port
// therefore ends the command before the host is contacted.
int killRemote(const SshDestination& host, const QStringList& portTexts, QTextStream& out,
               QTextStream& err) {
    if (portTexts.isEmpty()) {
        err << "vettra-cli: kill needs at least one port\n"
            << "Try 'vettra-cli --help' for more information.\n";
        return Usage;
    }
    QList<qint64> ports;
    for (const QString& text : portTexts) {
        bool ok = false;
        const qint64 port = text.toLongLong(&ok);
        // "80a" fails to parse, while "0" and "70000" parse but are out of range.
        if (!ok || port < 1 || port > 65535) {
            err << "vettra-cli: invalid port '" << text << "': expected a number from 1 to 65535\n";
            return Usage;
        }
        // Compares numbers, not texts, so "80 080" is one port.
        if (!ports.contains(port))
            ports.append(port);
    }
    const SshOptions options = SshOptions::fromEnvironment();
    const RemoteScan listed = listRemotePorts(options, host);
    if (listed.failure) {
        err << "vettra-cli: " << host.text() << ": could not list the ports: " << *listed.failure
            << "\n";
        return Failed;
    }

    struct Asked {
        RemoteStopOutcome outcome = RemoteStopOutcome::Unknown;
        QString failure;
    };
    QHash<qint64, Asked> asked;
    for (const qint64 port : ports) {
        const PortProcess* was = firstRecordFor(listed.ports, port);
        // Without both a pid and a start time the process can't be identified, since a pid alone
        // may be reused. Such a port gets no entry in asked, which the report below relies on.
        if (!was || was->pid() <= 0 || !was->startTime())
            continue;
        Asked a;
        a.outcome = stopRemoteProcess(options, host, was->pid(), *was->startTime(), &a.failure);
        asked.insert(port, a);
    }
    // If nothing was asked, nothing was changed here and the first listing serves again.
    const RemoteScan after = asked.isEmpty() ? listed : listRemotePorts(options, host);

    int status = Ok;
    for (const qint64 port : ports) {
        const PortProcess* was = firstRecordFor(listed.ports, port);
        out << host.text() << ":" << port << " ";
        if (!was) {
            out << "nothing listening\n";
            // NoListener gives way to worse results: with one port free and another still held,
            // the status is StillHeld in either order.
            if (status == Ok)
                status = NoListener;
            continue;
        }
        // Describes the holder from the first listing, as it may be gone by now. Both values go
        // into one arg call, so a "%2" inside a process name stays as it is.
        const QString who = QStringLiteral(" (%1, pid %2)").arg(nameText(*was), pidText(*was));
        if (!asked.contains(port)) {
            out << "not permitted (the host does not say which process holds it; nothing was "
                   "signalled)\n";
            status = StillHeld;
            continue;
        }
        const Asked& a = asked[port];
        // Without a second listing the port's present state is unknown, so it is called neither
        // stopped nor still held.
        if (after.failure) {
            out << (a.outcome == RemoteStopOutcome::Unknown
                        ? "not checked: " + a.failure
                        : QStringLiteral("signalled, not checked"))
                << who << "\n";
            status = Failed;
            continue;
        }
        // Whether the port is listed now decides between free and held; the outcome only chooses
        // the wording. If a new process has taken the port since, it counts as still held.
        const PortProcess* now = firstRecordFor(after.ports, port);
        QString verdict;
        if (!now && a.outcome == RemoteStopOutcome::Replaced)
            verdict = QStringLiteral("free (the listed process had already ended; nothing was "
                                     "signalled)");
        else if (!now)
            verdict = a.outcome == RemoteStopOutcome::Forced ? QStringLiteral("forced")
                                                             : QStringLiteral("stopped");
        else if (a.outcome == RemoteStopOutcome::NotPermitted)
            verdict = QStringLiteral("not permitted");
        else if (a.outcome == RemoteStopOutcome::Replaced)
            verdict = QStringLiteral("still held (the listed process is gone; nothing was "
                                     "signalled)");
        else if (a.outcome == RemoteStopOutcome::Unknown)
            verdict = QStringLiteral("still held (%1)").arg(a.failure);
        else
            verdict = QStringLiteral("still held");
        if (now)
            status = StillHeld;
        out << verdict << who << "\n";
    }
    return status;
}

int watchRemote(const SshDestination& host, bool json, QTextStream& out, QTextStream& err) {
    RemoteHostWatcher watcher(host, SshOptions::fromEnvironment());
    QEventLoop loop;
    PortList shown;
    QString lastReason;
    int status = Ok;
    auto line = [&](const char* event, const PortProcess& p) -> QString {
        if (json) {
            QJsonObject o = remoteJson(p, host);
            // Cuts the opening brace so that the event can come first: {"host":"box"} becomes
            // {"event":"opened","host":"box"}. The host is in each record, so a field follows the
            // comma.
            const QByteArray fields = QJsonDocument(o).toJson(QJsonDocument::Compact).mid(1);
            return QStringLiteral("{\"event\":\"%1\",").arg(QLatin1String(event)) +
                   QString::fromUtf8(fields);
        }
        if (qstrcmp(event, "closed") == 0)
            return QStringLiteral("- %1:%2").arg(host.text()).arg(p.port());
        return QStringLiteral("+ %1:%2 %3 %4")
            .arg(host.text())
            .arg(p.port())
            .arg(nameText(p), pidText(p));
    };
    // Subscribed before the watcher starts, and declared after the variables the lambda refers to,
    // so it is destroyed before them.
    const Cancellable subscription = watcher.state().subscribe([&](const RemoteHostState& state) {
        if (state.connection == RemoteHostState::Connection::Failed) {
            // The ports it could not see are not reported closed; the reason once a change.
            if (state.reason != lastReason) {
                err << "vettra-cli: " << host.text() << ": " << state.reason << "\n";
                err.flush();
            }
            lastReason = state.reason;
            return;
        }
        if (state.connection != RemoteHostState::Connection::Connected)
            return;
        // A non-empty lastReason also marks that a failure was reported, so a first connection is
        // not announced as a return.
        if (!lastReason.isEmpty()) {
            err << "vettra-cli: " << host.text() << ": connected again\n";
            err.flush();
            lastReason.clear();
        }
        // The first list is compared with an empty one, so all its ports are opened. After a
        // failure, shown still holds the last good list: going from 3000 to 3000 and 4000 prints
        // only 4000, if the holder of 3000 is the same.
        const PortChanges changes = portChanges(shown, state.ports);
        shown = state.ports;
        // Closed lines go first, so a port that changed hands ends as open for a reader that
        // tracks ports.
        for (const PortProcess& p : changes.closed)
            out << line("closed", p) << "\n";
        for (const PortProcess& p : changes.opened)
            out << line("opened", p) << "\n";
        // Cleared so that an error left by an earlier call isn't given as the reason for a failed
        // write.
        errno = 0;
        out.flush();
        // The stream keeps its error status, so the check on status lets the failure be reported
        // only once.
        if (out.status() != QTextStream::Ok && status == Ok) {
            reportWriteFailure(err, errno);
            status = Failed;
            loop.quit();
        }
    });
    watcher.start();
    loop.exec();
    return status;
}

} // namespace vettra::cli
