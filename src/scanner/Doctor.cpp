/*
 * Looks through a listing of ports for trouble: a port with several holders, a database open to
 * the network, a listener whose folder was removed or whose project has moved to another branch
 * since it started. check() lists and sorts the ports, collects the git folders concerned, reads
 * the ends of their reflogs and hands both to examine(), which works on that data alone.
 * holdersOf() first brings records into one form, so that single and shared ports go through the
 * same checks. toJson() and exitStatus() then turn the report into something a calling program can
 * read.
 */
#include "scanner/Doctor.h"

#include "scanner/LsofParser.h"
#include "scanner/ProcessDetails.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace vettra::doctor {

namespace {

// A process on a port, as the checks look at it.
struct Holder {
    qint64 pid = 0;
    QString name;
    QStringList addresses;
    // Borrowed from the record, so a Holder must not outlive the list it was made from; null when
    // nothing is known.
    const ProcessDetails* details = nullptr;
};

QList<Holder> holdersOf(const PortProcess& record) {
    QList<Holder> holders;
    // A record without a list of holders is its own single holder, so the result has at least one
    // entry.
    if (record.holders().isEmpty()) {
        holders.append({record.pid(), record.processName(),
                        record.host().isEmpty() ? QStringList() : QStringList{record.host()},
                        record.details()});
        return holders;
    }
    // The holder that is the record's own process takes the record's details; the others bring
    // theirs.
    for (const PortHolder& h : record.holders())
        holders.append({h.pid, h.name, h.addresses,
                        h.pid == record.pid() ? record.details() : h.details.get()});
    return holders;
}

QString shown(const QString& text) {
    return ProcessDetailsText::printable(text);
}

QString who(const Holder& h) {
    // In one pass: a name's own "%1" is not taken for a place to fill.
    return QStringLiteral("%1 (pid %2)").arg(shown(h.name), QString::number(h.pid));
}

QString whoWhere(const Holder& h) {
    if (h.addresses.isEmpty())
        return who(h);
    return QStringLiteral("%1 on %2").arg(who(h), shown(h.addresses.join(u", ")));
}

// The engine's proxy process counts as the container's, even when the container itself is not
// known.
bool isContainers(const Holder& h) {
    return h.details && (h.details->container || h.details->isContainerProxy);
}

// The name if known, else the first 12 characters of the id, else a general word, as for a proxy
// whose container is unknown.
QString containerLabel(const ProcessDetails& d) {
    if (d.container && d.container->name)
        return shown(*d.container->name);
    if (d.container && d.container->id)
        return d.container->id->left(12);
    return QStringLiteral("a container");
}

// Brackets go first, so "[::]" is recognised as "::". An empty address does not count as all
// interfaces.
bool isAllInterfaces(const QString& address) {
    QString host = address;
    host.remove(u'[').remove(u']');
    return host == u"*" || host == u"0.0.0.0" || host == u"::" || host == u"0:0:0:0:0:0:0:0";
}

// The servers that hold data and are rarely meant for other machines; by program name, by the
// class a Java one runs, or by the image of the container that publishes the port.
const QSet<QString>& databaseNames() {
    static const QSet<QString> names{"postgres",
                                     "postmaster",
                                     "mysqld",
                                     "mariadbd",
                                     "redis-server",
                                     "valkey-server",
                                     "keydb-server",
                                     "mongod",
                                     "mongos",
                                     "memcached",
                                     "elasticsearch",
                                     "opensearch",
                                     "clickhouse-server",
                                     "clickhouse",
                                     "influxd",
                                     "etcd",
                                     "couchdb",
                                     "cassandra",
                                     "neo4j",
                                     "cockroach",
                                     "rethinkdb",
                                     "arangod",
                                     "typesense-server",
                                     "meilisearch"};
    return names;
}

// Goes from the plainest sign to the least direct: the process's name, the program it was started
// as, a Java class among its arguments, the container's image. The first match wins, and its name
// appears in the finding.
std::optional<QString> databaseOf(const Holder& h) {
    const QSet<QString>& names = databaseNames();
    if (names.contains(h.name))
        return h.name;
    const ProcessDetails* d = h.details;
    if (!d)
        return std::nullopt;
    if (!d->command.isEmpty()) {
        // Just the file name counts: "/usr/lib/postgresql/16/bin/postgres" gives "postgres". This
        // helps where the process goes by another name.
        const QString program = QFileInfo(d->command.first()).fileName();
        if (names.contains(program))
            return program;
        // A Java server's program is "java", so the class it runs has to tell. The closing dot
        // limits a prefix to classes of that package, and an option such as "-Dorg.neo4j.x" does
        // not match, as it starts otherwise.
        static const QList<std::pair<QLatin1String, QLatin1String>> javaClasses{
            {QLatin1String("org.elasticsearch."), QLatin1String("elasticsearch")},
            {QLatin1String("org.opensearch."), QLatin1String("opensearch")},
            {QLatin1String("org.apache.cassandra."), QLatin1String("cassandra")},
            {QLatin1String("org.neo4j."), QLatin1String("neo4j")}};
        for (const QString& argument : d->command) {
            for (const auto& [prefix, name] : javaClasses) {
                if (argument.startsWith(prefix))
                    return QString(name);
            }
        }
    }
    if (d->container && d->container->image) {
        // "docker.io/library/postgres:16" is postgres; "mysql", "mariadb", "redis" and "mongo"
        // are the images of theirs.
        QString image = d->container->image->section(u'/', -1).section(u':', 0, 0);
        // The path is cut before the tag because a registry may have a port:
        // "localhost:5000/redis:7" gives "redis:7", then "redis". With a digest,
        // "postgres@sha256:..." is "postgres@sha256" by now, and this leaves "postgres".
        image = image.section(u'@', 0, 0);
        static const QHash<QString, QString> images{
            {"postgres", "postgres"},     {"mysql", "mysqld"},
            {"mariadb", "mariadbd"},      {"redis", "redis-server"},
            {"valkey", "valkey-server"},  {"mongo", "mongod"},
            {"memcached", "memcached"},   {"elasticsearch", "elasticsearch"},
            {"opensearch", "opensearch"}, {"clickhouse-server", "clickhouse-server"},
            {"influxdb", "influxd"},      {"cassandra", "cassandra"},
            {"neo4j", "neo4j"},           {"couchdb", "couchdb"}};
        if (const auto it = images.constFind(image); it != images.cend())
            return *it;
    }
    return std::nullopt;
}

// One line of a reflog: when, and the branch a checkout moved from and to.
struct Checkout {
    qint64 seconds = 0;
    // False for commits, resets and the like; their time still shows how far back the log reaches.
    bool isCheckout = false;
    QString from;
    QString to;
};

std::optional<Checkout> parseReflogLine(QByteArrayView line) {
    // OLD NEW NAME <EMAIL> SECONDS ZONE<TAB>MESSAGE
    const qsizetype tab = line.indexOf('\t');
    const QByteArrayView head = tab < 0 ? line : line.first(tab);
    const QByteArrayView message = tab < 0 ? QByteArrayView() : line.sliced(tab + 1);
    // Read from the right, because a name may hold spaces. In "... <EMAIL> 1700000000 +0100" the
    // last space precedes the zone and the one before it the seconds.
    const qsizetype zone = head.lastIndexOf(' ');
    if (zone <= 0)
        return std::nullopt;
    const qsizetype time = head.first(zone).lastIndexOf(' ');
    if (time < 0)
        return std::nullopt;
    bool ok = false;
    Checkout c;
    c.seconds = head.sliced(time + 1, zone - time - 1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    constexpr QByteArrayView prefix("checkout: moving from ");
    if (message.startsWith(prefix)) {
        const QByteArrayView rest = message.sliced(prefix.size());
        // For "main to dev" the separator is at 4: from is "main", and to starts at 4 + 4 = 8,
        // "dev". Without a separator, or with nothing before it, the line stays a non-checkout.
        const qsizetype to = rest.lastIndexOf(QByteArrayView(" to "));
        if (to > 0) {
            c.isCheckout = true;
            c.from = QString::fromUtf8(rest.first(to));
            c.to = QString::fromUtf8(rest.sliced(to + 4)).trimmed();
        }
    }
    return c;
}

} // namespace

// The first checkout after the given time tells, by the branch it left, what was checked out until
// then. With main to dev at 100 and dev to fix at 200, time 150 gives "dev". This relies on the
// log's order, oldest first. Nothing when no checkout followed or the log does not reach back far
// enough.
std::optional<QString> branchAt(const ReflogEnd& reflog, qint64 seconds) {
    QList<QByteArray> lines = reflog.text.split('\n');
    // The end read begins inside a line unless it is the whole file.
    if (!reflog.isWhole && !lines.isEmpty())
        lines.removeFirst();
    // A start time is known to a second or two (the boot time it is counted from is whole
    // seconds): a checkout that close to the start counts as before it, so that a listener
    // started right after a checkout is not taken for one started before it.
    constexpr qint64 startSlack = 2;
    seconds += startSlack;
    // Whether the text covers the given time: it is the whole log, or an entry at or before that
    // time has been seen. Otherwise the first checkout found may not be the first one there was.
    bool reachesBack = reflog.isWhole;
    for (const QByteArray& line : lines) {
        const auto entry = parseReflogLine(line);
        // Also passes over the empty piece after the last newline.
        if (!entry)
            continue;
        // With the slack, a start at 1000 counts a checkout at 1002 as before it and one at 1003
        // as after. Entries of other kinds count here as well.
        if (entry->seconds <= seconds) {
            reachesBack = true;
            continue;
        }
        if (!entry->isCheckout)
            continue;
        if (!reachesBack)
            return std::nullopt; // earlier checkouts may be cut off
        return entry->from;
    }
    return std::nullopt;
}

QList<Finding> examine(const PortList& ports, const QHash<QString, ReflogEnd>& reflogs) {
    QList<Finding> findings;
    for (const PortProcess& record : ports) {
        const ProcessDetails* d = record.details();
        // Records without a known process, or whose details mark them as another user's or as
        // uninspectable, are left out of all the checks.
        if (record.pid() <= 0 || (d && (d->isOtherUser || d->isUninspectable)))
            continue;
        const qint64 port = record.port();
        const QList<Holder> holders = holdersOf(record);
        QList<qint64> pids;
        for (const Holder& h : holders)
            pids.append(h.pid);

        if (holders.size() > 1) {
            // The first holder of either kind. Finding both makes this a container against a host
            // process; otherwise the holders are all of one kind and the port is reported as
            // shared, so a port gets one of the two findings, not both.
            const auto container = std::find_if(holders.cbegin(), holders.cend(), isContainers);
            const auto host = std::find_if_not(holders.cbegin(), holders.cend(), isContainers);
            QStringList all;
            for (const Holder& h : holders)
                all.append(whoWhere(h));
            if (container != holders.cend() && host != holders.cend()) {
                // The port is filled in first, and the texts that come from processes last, so
                // that a "%1" inside a name is not replaced. With more than two holders the text
                // names one of each kind, while pids lists them all.
                findings.append(
                    {QStringLiteral("container-and-host"), Severity::Error, port, pids,
                     QStringLiteral(":%1 is published by container %2 (%3) and also held by a "
                                    "process of this machine, %4")
                         .arg(port)
                         .arg(containerLabel(*container->details), whoWhere(*container),
                              whoWhere(*host)),
                     QStringLiteral("a client of localhost:%1 reaches one or the other: stop the "
                                    "host's %2 or publish the container on another port "
                                    "(vettra-cli kill %1 stops both)")
                         .arg(port)
                         .arg(shown(host->name))});
            } else {
                findings.append(
                    {QStringLiteral("shared-port"), Severity::Error, port, pids,
                     QStringLiteral(":%1 is held by %2 processes: %3")
                         .arg(port)
                         .arg(holders.size())
                         .arg(all.join(QStringLiteral("; "))),
                     QStringLiteral("a client of localhost:%1 reaches one or the other, by "
                                    "address family: stop the one you do not want (vettra-cli "
                                    "kill %1 stops them all)")
                         .arg(port)});
            }
        }

        // These checks look at one holder at a time and report its pid alone; a holder may give
        // several findings.
        for (const Holder& h : holders) {
            if (const auto database = databaseOf(h)) {
                // One wildcard address among several is enough, and it is the one shown.
                const auto wide =
                    std::find_if(h.addresses.cbegin(), h.addresses.cend(), isAllInterfaces);
                if (wide != h.addresses.cend())
                    findings.append(
                        {QStringLiteral("exposed-database"),
                         Severity::Warning,
                         port,
                         {h.pid},
                         QStringLiteral(":%1 %2 (%3) listens on all interfaces (%4)")
                             .arg(port)
                             .arg(who(h), *database, shown(*wide)),
                         QStringLiteral("other machines can reach it: bind it to 127.0.0.1 (its "
                                        "listen or bind address, or the container's published "
                                        "address) unless they need it")});
            }
            // The database check can do with a name alone; the checks from here on need details.
            if (!h.details)
                continue;
            if (h.details->isCwdDeleted)
                findings.append(
                    {QStringLiteral("deleted-folder"),
                     Severity::Warning,
                     port,
                     {h.pid},
                     QStringLiteral(":%1 %2 works in a folder that was removed: %3")
                         .arg(port)
                         .arg(who(h), shown(h.details->cwd.value_or(QStringLiteral("?")))),
                     QStringLiteral("it may serve files that are gone: stop it (vettra-cli kill "
                                    "%1) and start it again from the folder as it is now")
                         .arg(port)});
            // Without a branch, HEAD is detached, and the abbreviated commit stands in for it.
            const std::optional<QString> current =
                h.details->branch ? h.details->branch : h.details->detachedAt;
            if (!current || !h.details->gitDir || !h.details->startedAt)
                continue;
            const auto reflog = reflogs.constFind(*h.details->gitDir);
            // Without a log for the folder there is nothing to compare, so no finding is made.
            if (reflog == reflogs.cend())
                continue;
            // Switching away and back gives no finding: started on main, then main to dev and dev
            // to main, the first later checkout left "main", which is also the current branch.
            const auto then = branchAt(*reflog, h.details->startedAt->toSecsSinceEpoch());
            // A detached HEAD reads as its full commit in the log, abbreviated in the details.
            if (!then || *then == *current || (!h.details->branch && then->startsWith(*current)))
                continue;
            const QString project =
                shown(h.details->project.value_or(QStringLiteral("its project")));
            findings.append(
                {QStringLiteral("other-branch"),
                 Severity::Warning,
                 port,
                 {h.pid},
                 QStringLiteral(":%1 %2 was started on %3; %4 is on %5 now")
                     .arg(port)
                     .arg(who(h), shown(*then), project, shown(*current)),
                 QStringLiteral("it may still serve %1's code: stop it (vettra-cli kill %2) and "
                                "start it again")
                     .arg(shown(*then), QString::number(port))});
        }
    }
    return findings;
}

// A failed listing goes before findings, so 4 means that nothing was examined. Warnings alone
// still give 0.
int Report::exitStatus() const {
    if (failure)
        return 4;
    const bool error = std::any_of(findings.cbegin(), findings.cend(),
                                   [](const Finding& f) { return f.severity == Severity::Error; });
    return error ? 1 : 0;
}

Report check(PortSource& source, std::chrono::milliseconds reflogWait) {
    Report report;
    ScanResult listed = source.listPorts();
    if (!listed.ok()) {
        report.failure = listed.failure();
        return report;
    }
    PortList& ports = listed.ports();
    // examine() keeps this order, so the findings come out by port.
    sortByPort(ports);
    QStringList gitDirs;
    for (const PortProcess& record : ports) {
        for (const Holder& h : holdersOf(record)) {
            // The same three facts that examine() needs for its branch check; a change to one must
            // be made in the other, or logs are missing or read for nothing. Several listeners of
            // one repository share one entry.
            if (h.details && h.details->gitDir && h.details->startedAt &&
                !gitDirs.contains(*h.details->gitDir))
                gitDirs.append(*h.details->gitDir);
        }
    }
    report.findings = examine(ports, readReflogEnds(gitDirs, reflogWait));
    return report;
}

QJsonObject toJson(const Report& report) {
    QJsonArray findings;
    int errors = 0;
    for (const Finding& f : report.findings) {
        QJsonArray pids;
        for (qint64 pid : f.pids)
            pids.append(pid);
        // What is not an error counts as a warning, here and in the text below, so warnings are
        // the rest: 5 findings with 2 errors make 3.
        errors += f.severity == Severity::Error ? 1 : 0;
        findings.append(
            QJsonObject{{"check", f.check},
                        {"severity", f.severity == Severity::Error ? "error" : "warning"},
                        {"port", f.port},
                        {"pids", pids},
                        {"finding", f.text},
                        {"advice", f.advice}});
    }
    return QJsonObject{
        {"ok", !report.failure},
        {"error", report.failure ? QJsonValue(report.failure->text()) : QJsonValue::Null},
        {"errors", errors},
        {"warnings", int(report.findings.size()) - errors},
        {"findings", findings}};
}

} // namespace vettra::doctor
