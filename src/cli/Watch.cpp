#include "cli/Watch.h"

#include "cli/Cli.h"
#include "scanner/ProcessDetails.h"

#include <QEventLoop>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

namespace vettra::cli {

namespace {

bool sameHolder(const PortProcess& a, const PortProcess& b) {
    return a.pid() == b.pid() && a.processName() == b.processName() &&
           a.isLocalOnly() == b.isLocalOnly();
}

QString eventLine(const char* event, const PortProcess& p, bool json) {
    if (json) {
        const QJsonObject record = portJson(p);
        const QByteArray fields = QJsonDocument(record).toJson(QJsonDocument::Compact).mid(1);
        return QStringLiteral("{\"event\":\"%1\",").arg(QLatin1String(event)) +
               QString::fromUtf8(fields);
    }
    if (qstrcmp(event, "closed") == 0)
        return QStringLiteral("- :%1").arg(p.port());
    // Another user's port (watch --all): its owner stands where the process would be, as in
    // list's table.
    if (p.details() && (p.details()->isOtherUser || p.details()->isUninspectable))
        return QStringLiteral("+ :%1 %2 -").arg(p.port()).arg(p.details()->user.value_or("-"));
    return QStringLiteral("+ :%1 %2 %3").arg(p.port()).arg(p.processName()).arg(p.pid());
}

} // namespace

PortChanges portChanges(const PortList& before, const PortList& after) {
    QHash<qint64, const PortProcess*> was;
    for (const PortProcess& p : before)
        was.insert(p.port(), &p);
    QHash<qint64, const PortProcess*> now;
    for (const PortProcess& p : after)
        now.insert(p.port(), &p);

    PortChanges changes;
    for (const PortProcess& p : before) {
        const PortProcess* next = now.value(p.port());
        if (!next || !sameHolder(p, *next))
            changes.closed.append(p);
    }
    for (const PortProcess& p : after) {
        const PortProcess* previous = was.value(p.port());
        if (!previous || !sameHolder(*previous, p))
            changes.opened.append(p);
    }
    return changes;
}

int watchPorts(std::shared_ptr<PortSource> source, WatchOptions options, QTextStream& out,
               QTextStream& err) {
    const bool json = options.json;
    PortScanner scanner(std::move(source));
    QEventLoop loop;
    PortList shown;
    bool started = false;
    int status = Ok;

    // The first deliveries are the values from before any scan; only scans are reported.
    const Cancellable portsSubscription = scanner.ports().subscribe([&](const PortList& ports) {
        if (!started)
            return;
        // As list shows them: the ports of other users' processes only on request.
        PortList visible = ports;
        if (!options.all)
            visible.removeIf(
                [](const PortProcess& p) { return p.details() && p.details()->isOtherUser; });
        const PortChanges changes = portChanges(shown, visible);
        shown = visible;
        for (const PortProcess& p : changes.closed)
            out << eventLine("closed", p, json) << "\n";
        for (const PortProcess& p : changes.opened)
            out << eventLine("opened", p, json) << "\n";
        // Each change reaches a pipe at once; a reader that went away ends the watch.
        errno = 0;
        out.flush();
        if (out.status() != QTextStream::Ok && status == Ok) {
            const int error = errno;
            reportWriteFailure(err, error);
            status = Failed;
            loop.quit();
        }
    });
    // A failed scan leaves the list as it was (the scanner keeps the last good one): the ports
    // it could not see are not reported closed.
    const Cancellable failureSubscription =
        scanner.failure().subscribe([&](const std::optional<ScanFailure>& failure) {
            if (!started || !failure)
                return;
            err << "vettra-cli: could not list the ports: " << failure->text() << "\n";
            err.flush();
        });
    started = true;
    scanner.start();
    loop.exec();
    return status;
}

} // namespace vettra::cli
