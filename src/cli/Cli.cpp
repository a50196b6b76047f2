/*
 * Turns a command line into one action on TCP listeners: list, kill, watch, doctor or mcp. Control
 * enters at run(), which answers help and version first, hands over to runRemote() when a host
 * option is given, and otherwise picks a PortSource and wraps it with as much process detail as
 * the command needs. Results go to out, while problems and progress go to err, so JSON on standard
 * output stays parseable. A kill depends on its order: scan, stop, wait, scan again, then compare
 * both scans with the kernel's own list of listening ports to word a verdict. The functions return
 * the exit status that usageText describes.
 */
#include "cli/Cli.h"
#include "cli/Mcp.h"
#include "cli/RemoteCli.h"
#include "cli/Watch.h"

#include "scanner/DefaultPortSource.h"
#include "scanner/Doctor.h"
#include "scanner/ListenerStop.h"
#include "scanner/LsofParser.h"
#include "scanner/PlatformSource.h"
#include "scanner/ProcessDetails.h"
#include "scanner/ProcessTermination.h"
#include "stores/Defaults.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vettra::cli {

namespace {

// The exit codes, the 1.5 s and the JSON keys written here are plain text that nothing ties to the
// code. Whoever changes a status, the grace period, portJson() or the columns of printTable() has
// to change this text as well.
const char* const usageText =
    "Usage: vettra-cli [--source NAME] list [--json] [--wide] [--all]\n"
    "       vettra-cli [--source NAME] kill PORT...\n"
    "       vettra-cli [--source NAME] watch [--json] [--all]\n"
    "       vettra-cli [--source NAME] doctor [--json]\n"
    "       vettra-cli [--source NAME] mcp\n"
    "       vettra-cli (--host DEST... | --hosts) list [--json]\n"
    "       vettra-cli --host DEST kill PORT...\n"
    "       vettra-cli --host DEST watch [--json]\n"
    "\n"
    "Lists the processes listening on TCP ports, or stops the process on each PORT\n"
    "(SIGTERM, then SIGKILL 1.5 s later if it is still there).\n"
    "\n"
    "Commands:\n"
    "  list            print PORT, PID, PROCESS and SCOPE (local or LAN) of every listener\n"
    "  kill PORT...    stop the listener on each port, then report per port:\n"
    "                  stopped, forced, free, nothing listening, not permitted,\n"
    "                  not stopped or still held; a port held by several processes\n"
    "                  has each of them stopped and reported, one line each\n"
    "  watch           follow the list and print each change until interrupted:\n"
    "                  + :PORT PROCESS PID when a port opens, - :PORT when it closes\n"
    "  doctor          look for trouble among the listeners, one finding a line with\n"
    "                  what to do: a port held by two processes, a container's port\n"
    "                  also held here, a database listening on all interfaces, a\n"
    "                  listener in a removed folder or started on another branch\n"
    "  mcp             serve coding agents over the Model Context Protocol on standard\n"
    "                  input and output (tools list_ports, inspect_port, free_port); the\n"
    "                  \"agentStops\" setting says whether a stop asks the user in Vettra\n"
    "                  (ask, the default), goes ahead (allow) or is refused (never)\n"
    "\n"
    "Options:\n"
    "  --json          with list: print a JSON array of {port, pid, processName, isLocalOnly,\n"
    "                  command, cwd, project, branch, user, startedAt, unit, container,\n"
    "                  holders: [{pid, name, addresses}]}\n"
    "                  with watch: one JSON object a change, {event: opened or closed, ...}\n"
    "                  with doctor: {ok, error, errors, warnings, findings: [{check,\n"
    "                  severity, port, pids, finding, advice}]}\n"
    "  --wide          with list: add USER, STARTED, PROJECT, BRANCH, UNIT, CONTAINER, CWD\n"
    "                  and COMMAND columns\n"
    "  --all           with list and watch: include the ports of other users' processes,\n"
    "                  which this user cannot inspect (only their owner is shown; pid null\n"
    "                  in JSON)\n"
    "  --source NAME   where the list comes from: native (the kernel's socket table)\n"
    "                  or tools (lsof and ps); default: the \"portSource\" setting,\n"
    "                  else native where the kernel answers, else tools\n"
    "  --host DEST     the ports of the SSH destination DEST (as ssh takes it: a host of\n"
    "                  ~/.ssh/config, user@host) instead of this machine's; repeatable\n"
    "                  with list; JSON records name it in \"host\" (null for this machine)\n"
    "  --hosts         with list: every host of the \"remoteHosts\" setting\n"
    "  -h, --help      show this help\n"
    "  --version       show the version\n"
    "\n"
    "Exit status of kill: 0 when every port is free afterwards, 1 when some port had\n"
    "nothing listening, 3 when some port is still held; 2 for bad usage or a source\n"
    "that cannot serve on this system; 4 when the ports could not be listed (the\n"
    "reason goes to standard error) or the output could not be written.\n"
    "Exit status of doctor: 0 when nothing or only warnings were found, 1 when an\n"
    "error was found, 4 when the ports could not be listed.\n";

// How long list and watch wait, at most, for the working folders of new listeners.
constexpr std::chrono::milliseconds listDetailsWait{3000};
// Used for watch --json alone, since plain watch takes the source without details. The longer wait
// above serves doctor as well as list.
constexpr std::chrono::milliseconds watchDetailsWait{1000};

// What was typed, not yet checked against the command. Which option goes with which command is
// decided later, in run() and runRemote(), because an option may stand before the command it
// belongs to.
struct Options {
    bool help = false;
    bool version = false;
    bool json = false;
    bool wide = false;
    bool all = false;
    // Unset means that the setting, or else the default, decides. A set name overrides the
    // setting, which is then not even read.
    std::optional<QString> source;
    // One host, or the flag for all of them, is enough to make run() take the remote path.
    RemoteOptions remote;
    // The first entry is the command and the others are its arguments. Options are taken out
    // wherever they stand, so "--json list" and "list --json" parse alike.
    QStringList positional;
};

// Arguments that look like negative numbers stay positional, so "kill -1" is a port error
// rather than an unknown option.
std::optional<Options> parseArguments(const QStringList& arguments, QTextStream& err) {
    Options options;
    bool onlyPositional = false;
    // The loop counts by index because --source and --host also take the argument after them and
    // move i past it.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // This test has to come before the option names. With "kill -1", "-1" parses as an
        // integer, lands among the positionals and is then turned down by the range check in
        // killPorts(). A lone "-" is no integer, so it ends up as an unknown option.
        if (onlyPositional || !a.startsWith(u'-') || parseInteger(a)) {
            options.positional.append(a);
        } else if (a == u"--") {
            // The first "--" is dropped and ends the options: in "kill -- --json" the text
            // "--json" becomes a port argument and fails as an invalid port. A second "--" is
            // positional too.
            onlyPositional = true;
        } else if (a == u"-h" || a == u"--help") {
            options.help = true;
        } else if (a == u"--version") {
            options.version = true;
        } else if (a == u"--json") {
            options.json = true;
        } else if (a == u"--wide") {
            options.wide = true;
        } else if (a == u"--all") {
            options.all = true;
        } else if (a == u"--source") {
            // The bound is checked before ++i reads the next argument. That argument is taken as
            // it stands, even if it looks like an option or a command: "--source list" names a
            // source "list" and leaves no command.
            if (i + 1 >= arguments.size()) {
                err << "vettra-cli: --source needs a name\n";
                return std::nullopt;
            }
            options.source = arguments[++i];
        } else if (a.startsWith(u"--source=")) {
            // 9 is the length of "--source=", so "--source=tools" gives "tools".
            options.source = a.mid(9);
        } else if (a == u"--host") {
            if (i + 1 >= arguments.size()) {
                err << "vettra-cli: --host needs a destination\n";
                return std::nullopt;
            }
            // Appended rather than replaced, so repeated --host options keep the order in which
            // they were typed.
            options.remote.hosts.append(arguments[++i]);
        } else if (a.startsWith(u"--host=")) {
            // 7 is the length of "--host=". The "=" in the test keeps "--hosts" out of this
            // branch.
            options.remote.hosts.append(a.mid(7));
        } else if (a == u"--hosts") {
            options.remote.allHosts = true;
        } else {
            err << "vettra-cli: unknown option '" << a << "'\n";
            return std::nullopt;
        }
    }
    return options;
}

// The "portSource" setting, read without creating, moving or locking anything: the terminal
// tool only reads what the application keeps.
std::optional<QString> portSourceSetting(QTextStream& err) {
    // With no known settings file there is no preference, which is not an error: the caller then
    // gets the default choice.
    const auto path = Defaults::knownStandardFilePath();
    if (!path)
        return std::nullopt;
    QString problem;
    // A problem in reading is reported but does not end the command. Values that came back all the
    // same are used; without values the setting counts as absent.
    const auto values = Defaults::peek(*path, &problem);
    if (!problem.isEmpty())
        err << "vettra-cli: settings not read: " << problem << "\n";
    if (!values)
        return std::nullopt;
    return Settings::portSource.from(values->value(Settings::portSource.name));
}

// Returns the status as well as printing, so that a caller can refuse and leave in one statement:
// return usageError(...).
int usageError(QTextStream& err, const QString& message) {
    err << "vettra-cli: " << message << "\n"
        << "Try 'vettra-cli --help' for more information.\n";
    return Usage;
}

QString scopeText(const PortProcess& p) {
    return p.isLocalOnly() ? QStringLiteral("local") : QStringLiteral("LAN");
}

// A record without details counts as this user's own. This test is narrower than isOwnerOnly():
// list without --all drops what matches here, but keeps an uninspectable process that this user
// may signal.
bool isOtherUsers(const PortProcess& p) {
    return p.details() && p.details()->isOtherUser;
}

// Only the owner is known (another user's, or an uninspectable process this user may signal):
// the owner stands where the process would be, and there is no pid.
bool isOwnerOnly(const PortProcess& p) {
    // A true result implies that details() is set, and callers rely on it when they read the owner
    // without another check.
    return p.details() && (p.details()->isOtherUser || p.details()->isUninspectable);
}

// Why a port whose holder this user may signal but cannot inspect is not stopped.
QString uninspectableVerdict(const QString& user) {
    return QStringLiteral("not stopped (held by a process of user %1 that cannot be inspected "
                          "from here: it made itself non-dumpable, or runs outside this pid "
                          "namespace; its pid is unknown and nothing was signalled)")
        .arg(user);
}

// An absent text and an empty one look the same in a table. In JSON they differ, see textOrNull().
QString orDash(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? ProcessDetailsText::printable(*text) : QStringLiteral("-");
}

// The name comes first, then the first 12 characters of the id, so a 64-character id is cut to 12.
// A container known by neither shows a dash, even if its image is known.
QString containerText(const ProcessDetails& d) {
    if (!d.container)
        return QStringLiteral("-");
    if (d.container->name)
        return ProcessDetailsText::printable(*d.container->name);
    return d.container->id ? d.container->id->left(12) : QStringLiteral("-");
}

// How long a container stop may keep kill waiting, as its message says.
constexpr int containerStopBoundSeconds = 20;

// Needs both the container and its id to be set, even when there is a name, because value_or()
// evaluates its argument in either case. Callers get here after stopRoute() has pointed to the
// container.
QString containerName(const ProcessDetails& d) {
    return ProcessDetailsText::printable(d.container->name.value_or(d.container->id->left(12)));
}

QString cwdText(const ProcessDetails& d) {
    // A removed folder is still shown here with a mark, for example "/tmp/x (deleted)", while
    // portJson() gives null for it.
    if (!d.cwd)
        return QStringLiteral("-");
    // Table cells are one line each: the folder's characters that cannot be printed show as '?'.
    return ProcessDetailsText::printable(*d.cwd) +
           (d.isCwdDeleted ? QStringLiteral(" (deleted)") : QString());
}

QStringList wideColumns(const PortProcess& p) {
    // Stands in for a record without details, so that the lines below can read d without null
    // checks and fall through to their dashes.
    static const ProcessDetails none;
    const ProcessDetails& d = p.details() ? *p.details() : none;
    // Local time for a reader at the terminal. portJson() gives the same moment in UTC.
    const QString started =
        d.startedAt ? d.startedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                    : QStringLiteral("-");
    // The branch is settled in steps, where a later one wins: its name or a dash, then a detached
    // commit in parentheses, such as "(a1b2c3d)", and last a "?" when it could not be found out.
    QString branch = orDash(d.branch);
    if (!d.branch && d.detachedAt)
        branch = QStringLiteral("(%1)").arg(*d.detachedAt);
    // Not known yet, or not readable: the reason goes to standard error.
    const QString project = d.projectUnknown ? QStringLiteral("?") : orDash(d.project);
    // An unknown project makes the branch unknown as well, so both columns show "?" and
    // noteUnknownDetails() gives the one reason for both.
    if (d.projectUnknown || d.branchUnknown)
        branch = QStringLiteral("?");
    const QString command = d.command.isEmpty()
                                ? QStringLiteral("-")
                                : ProcessDetailsText::printable(d.command.join(u' '));
    // The order has to match the wide part of the header in printTable(), because cells are
    // matched to their headings by position alone.
    return {orDash(d.user), started,          project,    branch,
            orDash(d.unit), containerText(d), cwdText(d), command};
}

void printTable(const PortList& ports, bool wide, QTextStream& out) {
    QStringList header{"PORT", "PID", "PROCESS", "SCOPE"};
    if (wide)
        header += {"USER", "STARTED", "PROJECT", "BRANCH", "UNIT", "CONTAINER", "CWD", "COMMAND"};
    // Rows are gathered before anything is printed, because a column's width is known only once
    // its longest cell has been seen. The header is a row like the others and so sets the least
    // width.
    QList<QStringList> rows{header};
    for (const PortProcess& p : ports) {
        // Another user's port: its owner stands where the process would be.
        const bool other = isOwnerOnly(p);
        QStringList row{QString::number(p.port()),
                        other ? QStringLiteral("-") : QString::number(p.pid()),
                        other ? orDash(p.details()->user) : p.processName(), scopeText(p)};
        if (wide)
            row += wideColumns(p);
        rows.append(row);
    }
    // Sized by the header: a row with more cells than the header would write past the end of
    // widths. Both have 4 cells, or 12 with wide.
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c) {
            // Cells are padded to the column's width plus two spaces. If "PORT" is the widest cell
            // of its column, the width is 4 and "80" is filled up to 6 characters. The last cell
            // is left unpadded, so lines do not end in blanks.
            if (c + 1 < row.size())
                line += row[c].leftJustified(widths[c] + 2);
            else
                line += row[c];
        }
        out << line << "\n";
    }
}

// Why the project or branch of a listener are not shown, one line each on standard error.
void noteUnknownDetails(const PortList& ports, QTextStream& err) {
    for (const PortProcess& p : ports) {
        const ProcessDetails* d = p.details();
        // Skips records whose details were not asked for and those where nothing is unknown. In
        // the output below, the project's reason takes precedence and speaks for the branch too.
        if (!d || (!d->projectUnknown && !d->branchUnknown))
            continue;
        err << "vettra-cli: :" << p.port() << " (pid " << p.pid()
            << "): " << (d->projectUnknown ? "project and branch unknown: " : "branch unknown: ")
            << (d->projectUnknown ? *d->projectUnknown : *d->branchUnknown) << "\n";
    }
}

// Null means not known. An empty text that is known stays an empty string.
QJsonValue textOrNull(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// Every process that holds the port: its pid, name and the addresses it listens on there.
QJsonArray holdersJson(const PortProcess& p) {
    QJsonArray holders;
    // Without a usable pid there is no process to name, so the array is empty rather than holding
    // an entry with an invented pid.
    if (isOwnerOnly(p) || p.pid() <= 0)
        return holders;
    // A record that carries no list of holders is its own sole holder. Building the entry from the
    // record gives readers of the JSON the same shape in both cases; an empty host becomes an
    // empty address list.
    if (p.holders().isEmpty()) {
        holders.append(
            QJsonObject{{"pid", p.pid()},
                        {"name", p.processName()},
                        {"addresses", p.host().isEmpty() ? QJsonArray() : QJsonArray{p.host()}}});
        return holders;
    }
    for (const PortHolder& h : p.holders())
        holders.append(QJsonObject{{"pid", h.pid},
                                   {"name", h.name},
                                   {"addresses", QJsonArray::fromStringList(h.addresses)}});
    return holders;
}

} // namespace

void reportWriteFailure(QTextStream& err, int error) {
    // Kept for the life of the process: a broken output tends to fail on each further write, and
    // one message is enough. An error of 0 means that no system reason is known, so none is added.
    static bool reported = false;
    if (reported)
        return;
    reported = true;
    err << "vettra-cli: could not write the output"
        << (error ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) : QString())
        << "\n";
    // Flushed at once, so that the message does not sit in the buffer while the caller winds up.
    err.flush();
}

// Every key is present in every record, with null where a value is not known, so a reader can rely
// on the shape. The exception is "holders", which is an empty array instead.
QJsonObject portJson(const PortProcess& p) {
    const ProcessDetails* d = p.details();
    const bool other = isOwnerOnly(p);
    QJsonObject o{
        {"port", p.port()},
        {"pid", other ? QJsonValue(QJsonValue::Null) : QJsonValue(p.pid())},
        {"processName", other ? QJsonValue(QJsonValue::Null) : QJsonValue(p.processName())},
        {"isLocalOnly", p.isLocalOnly()}};
    QJsonValue command = QJsonValue::Null;
    // The arguments stay separate in JSON, so one that contains spaces can still be told apart. An
    // empty command becomes null, not an empty array.
    if (d && !d->command.isEmpty())
        command = QJsonArray::fromStringList(d->command);
    o.insert("command", command);
    // A removed folder is nowhere one could go to: unknown.
    o.insert("cwd", d && !d->isCwdDeleted ? textOrNull(d->cwd) : QJsonValue::Null);
    o.insert("project", d ? textOrNull(d->project) : QJsonValue::Null);
    o.insert("branch", d ? textOrNull(d->branch) : QJsonValue::Null);
    o.insert("user", d ? textOrNull(d->user) : QJsonValue::Null);
    // Written in UTC: a start at 14:05 in a zone two hours ahead comes out as 12:05 with a "Z".
    o.insert("startedAt", d && d->startedAt
                              ? QJsonValue(d->startedAt->toUTC().toString(Qt::ISODate))
                              : QJsonValue::Null);
    o.insert("unit", d ? textOrNull(d->unit) : QJsonValue::Null);
    QJsonValue container = QJsonValue::Null;
    // The whole value is null when no container is known. Inside the object each part may be null
    // by itself, and the id is given in full, not cut to 12 characters as in the table.
    if (d && d->container)
        container = QJsonObject{{"name", textOrNull(d->container->name)},
                                {"image", textOrNull(d->container->image)},
                                {"id", textOrNull(d->container->id)}};
    o.insert("container", container);
    o.insert("holders", holdersJson(p));
    // Where the port is: null here, an SSH destination for a remote host's port.
    o.insert("host", QJsonValue::Null);
    // The process's start in clock ticks since boot: with the pid it names the process for a stop.
    o.insert("startTime", p.startTime() ? QJsonValue(qint64(*p.startTime())) : QJsonValue::Null);
    return o;
}

namespace {

void printJson(const PortList& ports, QTextStream& out) {
    // With no listeners this still prints an empty array, so the output is valid JSON in that case
    // too.
    QJsonArray array;
    for (const PortProcess& p : ports)
        array.append(portJson(p));
    out << QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
}

// Why a port is still held after its listener was asked to stop.
QString outcomeVerdict(const std::optional<TerminationOutcome>& outcome) {
    // A missing outcome, as for a process that was not signalled, is treated as Unknown. The
    // default also takes in outcomes that sound like success: callers ask here only when the port
    // is still held, so "stopped" would be wrong.
    switch (outcome.value_or(TerminationOutcome::Unknown)) {
    case TerminationOutcome::NotPermitted:
        return QStringLiteral("not permitted");
    case TerminationOutcome::Replaced:
        return QStringLiteral("still held (the listed process is gone; nothing was signalled)");
    case TerminationOutcome::CannotOpen:
        return QStringLiteral("still held (the process could not be opened; nothing was "
                              "signalled)");
    default:
        return QStringLiteral("still held");
    }
}

// The stop of each process that held a port with more than one holder, one line each, then
// whatever holds the port still that was not among them. Returns Ok when the port is free.
int reportHolders(const PortProcess& was, const PortList& after, bool checked,
                  const QHash<qint64, PortOwner>& listeningAfter,
                  const QHash<qint64, std::optional<TerminationOutcome>>& outcomes,
                  const QHash<QString, ContainerStop>& containersStopped, QTextStream& out) {
    const qint64 port = was.port();
    // Null has two meanings here: the second scan failed, or it found nobody on the port. The code
    // below looks at checked first to tell them apart.
    const PortProcess* now = checked ? firstRecordFor(after, port) : nullptr;
    const PortList nowHolders = now ? ListenerStop::holderRecords(*now) : PortList();
    const auto stillHolds = [&](const PortProcess& holder) {
        // A pid alone is not enough, because the system reuses them. Pid 4321 started at tick 900
        // and pid 4321 started at tick 1500 are two processes, and the second does not mean that
        // the first survived.
        return std::any_of(nowHolders.cbegin(), nowHolders.cend(), [&](const PortProcess& n) {
            return n.pid() == holder.pid() && n.startTime() == holder.startTime();
        });
    };
    int status = Ok;
    bool anyLeft = false;
    // Goes through the same holderRecords() as the stopping pass in killPorts(), so the pids and
    // container ids match the keys of outcomes and containersStopped.
    for (const PortProcess& holder : ListenerStop::holderRecords(was)) {
        const QString who =
            QStringLiteral("(%1, pid %2)").arg(holder.processName(), QString::number(holder.pid()));
        out << ":" << port << " ";
        if (!checked) {
            out << "signalled, not checked " << who << "\n";
            // Without a second scan no holder can be called stopped or still there. Each gets its
            // line all the same, so the user sees which ones were signalled.
            status = Failed;
            continue;
        }
        const bool holds = stillHolds(holder);
        anyLeft = anyLeft || holds;
        const StopRoute route = stopRoute(holder);
        if (route == StopRoute::None) {
            out << "not permitted " << who << "\n";
        } else if (route == StopRoute::Container) {
            // An id without an entry reads as Failed, so a stop that was not recorded is not
            // presented as confirmed.
            const ContainerStop stop =
                containersStopped.value(*holder.details()->container->id, ContainerStop::Failed);
            const QString name = containerName(*holder.details());
            if (!holds && stop == ContainerStop::Stopped)
                out << "stopped (container " << name << ")\n";
            else if (!holds)
                out << "gone (container " << name << "; its engine did not say it stopped it)\n";
            else
                out << "still held (container " << name << ")\n";
        } else {
            // Empty when this holder was not signalled. The branches ask first whether it still
            // holds the port: if it does not, the outcome only tells how it went; if it does, the
            // outcome tells why.
            const auto outcome = outcomes.value(holder.pid());
            if (!holds && outcome == TerminationOutcome::Replaced)
                out << "gone before it was signalled " << who << "\n";
            else if (!holds)
                out << (outcome == TerminationOutcome::Forced ? "forced " : "stopped ") << who
                    << "\n";
            else if (holder.pid() == QCoreApplication::applicationPid())
                out << "held by the caller " << who << "\n";
            else
                out << outcomeVerdict(outcome) << " " << who << "\n";
        }
    }
    if (!checked)
        return status;
    // What holds the port now and was not stopped here: a process that came since, or another
    // user's socket.
    if (now && !anyLeft) {
        // Printed only when none of the listed holders is left, since one that stayed already has
        // its line above. Its owner is named when there is no pid to show.
        if (isOwnerOnly(*now))
            out << ":" << port << " still held (by user " << orDash(now->details()->user) << ")\n";
        else
            out << ":" << port << " still held (" << now->processName() << ", pid " << now->pid()
                << ")\n";
    } else if (!now && listeningAfter.contains(port)) {
        out << ":" << port << " still held (by user " << listeningAfter.value(port).user << ")\n";
    }
    // The status depends on the port, not on the single stops. With two holders, one stopped and
    // one still there, the port is held and the result is StillHeld.
    return now || listeningAfter.contains(port) ? StillHeld : Ok;
}

// vettra-cli doctor: what is wrong among the listeners, and what to do about each.
int runDoctor(PortSource& source, bool json, QTextStream& out, QTextStream& err) {
    const doctor::Report report = doctor::check(source);
    if (report.failure)
        err << "vettra-cli: could not list the ports: " << report.failure->text() << "\n";
    // In JSON the report is printed even after a failed scan, so a script gets an object to read;
    // its reason also went to standard error. The plain form stops after that reason, since "No
    // problems found" would be untrue.
    if (json) {
        out << QString::fromUtf8(
            QJsonDocument(doctor::toJson(report)).toJson(QJsonDocument::Indented));
        return report.exitStatus();
    }
    if (report.failure)
        return report.exitStatus();
    for (const doctor::Finding& f : report.findings) {
        // Both labels are nine characters wide, the same as the indent of the next line, so the
        // advice lines up under the finding.
        out << (f.severity == doctor::Severity::Error ? "error:   " : "warning: ") << f.text
            << "\n         " << f.advice << "\n";
    }
    if (report.findings.isEmpty())
        out << "No problems found.\n";
    return report.exitStatus();
}

// Works in separate passes over the ports: check, list, stop, wait, list again, report. Stops are
// all begun before the first wait, and reporting comes last because its wording needs both scans.
int killPorts(PortSource& source, const QStringList& portTexts, QTextStream& out,
              QTextStream& err) {
    if (portTexts.isEmpty())
        return usageError(err, QStringLiteral("kill needs at least one port"));

    // Every port is checked before anything is signalled.
    QList<qint64> ports;
    for (const QString& text : portTexts) {
        const auto port = parseInteger(text);
        // One bad argument refuses the whole command: "kill 3000 99999" leaves the listener on
        // 3000 alone.
        if (!port || *port < 1 || *port > 65535) {
            err << "vettra-cli: invalid port '" << text << "': expected a number from 1 to 65535\n";
            return Usage;
        }
        // Repeats are dropped and the order is kept: "3000 3000 8080" becomes 3000 and 8080, so a
        // port is reported once.
        if (!ports.contains(*port))
            ports.append(*port);
    }

    const ScanResult listed = source.listPorts();
    if (!listed.ok()) {
        err << "vettra-cli: could not list the ports: " << listed.failure()->text()
            << "; nothing was signalled\n";
        return Failed;
    }
    const PortList& before = listed.ports();
    // The sources list only what this user may read, so a port held by another user's process is
    // missing from them although it is not free: the kernel's list tells.
    const QHash<qint64, PortOwner> listening = listeningPortOwners();

    // One stop per holder, even when it holds several of the named ports: a process is
    // signalled once, a container is stopped once (by id), and the engine's answer is waited for.
    const ListenerStop listenerStop;
    // Keyed by pid, because a process may hold several of the ports. The report looks up its
    // outcome here by the same pid.
    QHash<qint64, Termination> terminations;
    QHash<QString, ContainerStop> containersStopped; // by id: how the engine answered
    for (qint64 port : ports) {
        const PortProcess* first = firstRecordFor(before, port);
        // Nothing is decided yet for a port that was not listed. The report pass finds out whether
        // it is free or held by someone the source cannot see.
        if (!first)
            continue;
        // Every process that holds the port: stopping the first alone would leave it held.
        for (const PortProcess& holder : ListenerStop::holderRecords(*first)) {
            const PortProcess* p = &holder;
            const StopRoute route = stopRoute(*p);
            const bool container = route == StopRoute::Container;
            // Passes over holders that cannot be stopped and those already dealt with. If pid 500
            // holds 3000 and 3001, it is stopped at 3000 and skipped at 3001, and both ports later
            // read the same outcome.
            if (route == StopRoute::None ||
                (container ? containersStopped.contains(*p->details()->container->id)
                           : terminations.contains(p->pid())))
                continue;
            if (container) {
                // The engine takes seconds to answer: say what is being waited for.
                err << "vettra-cli: stopping container " << containerName(*p->details())
                    << " (its engine may take up to " << containerStopBoundSeconds << " s)\n";
                // Must be flushed before start() below, which waits for the engine; otherwise the
                // notice could appear only after the wait it announces.
                err.flush();
            }
            const ListenerStop::Started started =
                listenerStop.start(*p, ListenerStop::WaitForEngine);
            // Kept for the wait further down rather than waited for here, so one slow process does
            // not delay the signal to the next.
            if (started.termination)
                terminations.insert(p->pid(), *started.termination);
            if (started.container)
                containersStopped.insert(*p->details()->container->id, *started.container);
        }
    }
    // Each wait is limited to the grace period plus 4000 ms, which leaves time after the forced
    // kill. With the 1.5 s of the usage text that makes 5.5 s.
    QHash<qint64, std::optional<TerminationOutcome>> outcomes;
    constexpr int waitLimitMs = killGracePeriodMs + 4000;
    for (auto it = terminations.cbegin(); it != terminations.cend(); ++it)
        outcomes.insert(it.key(), it.value().wait(waitLimitMs));

    // The second scan has to follow the waits, or a process still in its grace period would count
    // as holding its port. If nothing was stopped, the first scan is used again instead of listing
    // twice.
    const ScanResult rescanned =
        terminations.isEmpty() && containersStopped.isEmpty() ? listed : source.listPorts();
    if (!rescanned.ok())
        err << "vettra-cli: could not check the ports afterwards: " << rescanned.failure()->text()
            << "\n";
    // Means something only if the second scan succeeded. The report below checks rescanned.ok()
    // before it looks for a port in this list.
    const PortList& after = rescanned.ports();
    // As before: a port still held by another user's socket is missing from the sources.
    const QHash<qint64, PortOwner> listeningAfter =
        terminations.isEmpty() && containersStopped.isEmpty() ? listening : listeningPortOwners();

    // Each port takes the first case that fits, and the order matters: ports without a usable pid
    // come first, then several holders, then an unchecked result, then containers, and single
    // processes last.
    int status = Ok;
    for (qint64 port : ports) {
        const PortProcess* was = firstRecordFor(before, port);
        if (was && isOtherUsers(*was)) {
            out << ":" << port << " not permitted (held by user " << orDash(was->details()->user)
                << ")\n";
            status = StillHeld;
            continue;
        }
        if (was && was->details() && was->details()->isUninspectable) {
            out << ":" << port << " " << uninspectableVerdict(orDash(was->details()->user)) << "\n";
            status = StillHeld;
            continue;
        }
        // The source did not list the port, but the kernel had it as listening before the stops.
        // Whether this user may signal the owner decides between "cannot be inspected" and "not
        // permitted".
        if (!was && listening.contains(port)) {
            const PortOwner owner = listening.value(port);
            if (owner.maySignal)
                out << ":" << port << " " << uninspectableVerdict(owner.user) << "\n";
            else
                out << ":" << port << " not permitted (held by user " << owner.user << ")\n";
            status = StillHeld;
            continue;
        }
        if (!was) {
            out << ":" << port << " nothing listening\n";
            // NoListener takes the place of Ok alone. If 3000 is still held and 3001 had nothing
            // listening, the exit status stays 3 and does not drop to 1.
            if (status == Ok)
                status = NoListener;
            continue;
        }
        if (was->otherHolderCount() > 0) {
            const int held = reportHolders(*was, after, rescanned.ok(), listeningAfter, outcomes,
                                           containersStopped, out);
            // A result of StillHeld replaces only Ok and NoListener, while Failed replaces
            // whatever was there. So a port still held does not hide an earlier failure to check.
            if (held != Ok && (status == Ok || status == NoListener || held == Failed))
                status = held;
            continue;
        }
        if (!rescanned.ok()) {
            // A port is never reported free from a scan that did not list.
            out << ":" << port << " signalled, not checked (" << was->processName() << ", pid "
                << was->pid() << ")\n";
            status = Failed;
            continue;
        }
        const PortProcess* now = firstRecordFor(after, port);
        // The route is worked out from the record listed before the stop, since that is what was
        // acted on. Whoever holds the port now may call for a different route.
        if (const StopRoute route = stopRoute(*was); route != StopRoute::Process) {
            if (route == StopRoute::None) {
                out << ":" << port << " not permitted (a container's port, held by "
                    << was->processName() << "; its engine did not name the container)\n";
                status = StillHeld;
                continue;
            }
            const QString name = containerName(*was->details());
            // As in reportHolders(), a missing answer counts as Failed.
            const ContainerStop stop =
                containersStopped.value(*was->details()->container->id, ContainerStop::Failed);
            out << ":" << port << " ";
            // Two facts are combined: whether the port is free now and what the engine answered.
            // "Stopped" needs both to agree. A free port without that answer is called "free", and
            // a port held despite a confirmed stop falls to the last branch.
            if (!now && stop == ContainerStop::Stopped)
                out << "stopped (container " << name << ")";
            else if (!now && stop == ContainerStop::Failed)
                out << "free (container " << name << "; its engine did not say it stopped it)";
            else if (!now)
                out << "free (container " << name << "; nothing was stopped)";
            else if (stop == ContainerStop::Replaced)
                out << "still held (the listed process is gone; nothing was stopped)";
            else if (stop == ContainerStop::NotConfirmed)
                out << "still held (its engine no longer says the port is container " << name
                    << "'s; nothing was stopped)";
            else if (stop == ContainerStop::Failed)
                out << "still held (container " << name << "; its engine did not stop it)";
            else
                out << "still held (container " << name << ")";
            out << "\n";
            // Only a port that is still held changes the status. One that is free counts as
            // success even if the engine did not confirm the stop.
            if (now)
                status = StillHeld;
            continue;
        }
        const auto outcome = outcomes.value(was->pid());
        // Names the present holder when there is one. If pid 410 was stopped and a supervisor
        // started pid 415 on the same port, the line says pid 415, which is the one to look into.
        const PortProcess& shown = now ? *now : *was;
        QString verdict;
        if (now && isOwnerOnly(*now)) {
            // What holds it now is another user's socket (the same port on another address).
            out << ":" << port << " still held (by user " << orDash(now->details()->user) << ")\n";
            status = StillHeld;
            continue;
        }
        // The source sees nobody, but the kernel still has a listener on the port. Without this
        // check the port would be reported as stopped while it is taken.
        if (!now && listeningAfter.contains(port)) {
            out << ":" << port << " still held (by user " << listeningAfter.value(port).user
                << ")\n";
            status = StillHeld;
            continue;
        }
        if (!now && outcome == TerminationOutcome::Replaced) {
            // Free, but not by this call: the process listed had ended before it could be
            // signalled, and whatever has its pid now was left alone.
            out << ":" << port
                << " free (the listed process had already ended; nothing was "
                   "signalled)\n";
            continue;
        }
        if (now && now->pid() == QCoreApplication::applicationPid()) {
            // Through a descriptor it inherited: stopping it would end this very report.
            verdict = QStringLiteral("held by the caller");
            status = StillHeld;
        } else if (now) {
            verdict = outcomeVerdict(outcome);
            status = StillHeld;
        } else {
            // Only Forced gets its own word. Other outcomes that reach this branch read as
            // "stopped", because the port is known to be free by now.
            verdict = outcome == TerminationOutcome::Forced ? QStringLiteral("forced")
                                                            : QStringLiteral("stopped");
        }
        out << ":" << port << " " << verdict << " (" << shown.processName() << ", pid "
            << shown.pid() << ")\n";
    }
    return status;
}

} // namespace

namespace {

// The commands for the ports of remote hosts.
int runRemote(const Options& options, QTextStream& out, QTextStream& err) {
    // These options are refused rather than ignored, before any destination is looked up. If
    // several were given, the message names the first in the order source, wide, all.
    if (options.source || options.wide || options.all)
        return usageError(err, QStringLiteral("%1 applies to this machine's ports only")
                                   .arg(options.source ? "--source"
                                        : options.wide ? "--wide"
                                                       : "--all"));
    const auto hosts = remoteDestinations(options.remote, err);
    if (!hosts)
        return Usage;
    // There is a first entry, because run() turns away an empty command line before it calls this.
    const QString command = options.positional.first();
    const QStringList rest = options.positional.mid(1);
    if (command == u"list") {
        if (!rest.isEmpty())
            return usageError(err, QStringLiteral("list takes no arguments"));
        return listRemote(*hosts, options.json, out, err);
    }
    // Tested before the number of hosts, so doctor or mcp with --host is refused as an unknown
    // command and not for its host count.
    if (command != u"kill" && command != u"watch")
        return usageError(err, QStringLiteral("unknown command '%1'").arg(command));
    // A stop or a watch works on one machine: "--host a --host b watch" is refused, while list
    // above takes them both.
    if (hosts->size() != 1)
        return usageError(err, QStringLiteral("%1 takes one --host").arg(command));
    if (command == u"watch") {
        if (!rest.isEmpty())
            return usageError(err, QStringLiteral("watch takes no arguments"));
        return watchRemote(hosts->first(), options.json, out, err);
    }
    if (options.json)
        return usageError(err, QStringLiteral("--json applies to list and watch only"));
    return killRemote(hosts->first(), rest, out, err);
}

} // namespace

// A parse error comes before help, so an unknown option next to --help still ends in Usage. Help
// in turn comes before version and before the check for a command, so "--help" works alone.
int run(const QStringList& arguments, QTextStream& out, QTextStream& err) {
    const auto options = parseArguments(arguments, err);
    if (!options) {
        err << "Try 'vettra-cli --help' for more information.\n";
        return Usage;
    }
    if (options->help) {
        out << usageText;
        return Ok;
    }
    if (options->version) {
        out << "vettra-cli " << VETTRA_VERSION << "\n";
        return Ok;
    }
    if (options->positional.isEmpty())
        return usageError(err, QStringLiteral("no command given"));
    // Decided before a local source is made, so remote hosts can be listed even where no local
    // source can serve.
    if (!options->remote.hosts.isEmpty() || options->remote.allHosts)
        return runRemote(*options, out, err);

    // The setting is read only when --source is absent, so a damaged settings file causes no
    // message when the source is named outright.
    const std::shared_ptr<PortSource> source =
        options->source ? makePortSource(*options->source)
                        : portSourceForPreference(portSourceSetting(err));
    if (!source) {
        // Tells two mistakes apart: a name that exists but does not work on this system, and a
        // name that does not exist.
        if (isKnownPortSource(*options->source))
            return usageError(err, QStringLiteral("the source '%1' cannot serve on this system")
                                       .arg(*options->source));
        return usageError(err, QStringLiteral("unknown source '%1'").arg(*options->source));
    }

    const QString command = options->positional.first();
    const QStringList rest = options->positional.mid(1);
    if (command == u"list") {
        if (!rest.isEmpty())
            return usageError(err, QStringLiteral("list takes no arguments"));
        // Details cost a look at each process: only when they are printed. A folder that does not
        // answer within the wait is shown as unknown, with the reason.
        const std::shared_ptr<PortSource> listSource =
            options->json || options->wide
                ? withProcessDetails(source, DetailsReach::Everything, listDetailsWait)
                : source;
        ScanResult listed = listSource->listPorts();
        if (!listed.ok()) {
            err << "vettra-cli: could not list the ports: " << listed.failure()->text() << "\n";
            return Failed;
        }
        PortList& ports = listed.ports();
        // Filtered in place on the listed records, before sorting and printing, so table, JSON and
        // the notes on standard error all speak of the same ports.
        if (!options->all)
            ports.removeIf([](const PortProcess& p) { return isOtherUsers(p); });
        sortByPort(ports);
        if (options->json)
            printJson(ports, out);
        else
            printTable(ports, options->wide, out);
        // Comes after the list and goes to standard error. Without --json or --wide no details
        // were requested, so there is nothing to explain. Unknown details leave the exit status at
        // Ok.
        if (options->json || options->wide)
            noteUnknownDetails(ports, err);
        return Ok;
    }
    if (command == u"doctor") {
        if (!rest.isEmpty())
            return usageError(err, QStringLiteral("doctor takes no arguments"));
        // Fills two places in the message: "--wide applies to list only" or "--all applies to list
        // and watch only".
        if (options->wide || options->all)
            return usageError(err, QStringLiteral("%1 applies to list%2 only")
                                       .arg(options->wide ? "--wide" : "--all")
                                       .arg(options->wide ? "" : " and watch"));
        return runDoctor(*withProcessDetails(source, DetailsReach::Everything, listDetailsWait),
                         options->json, out, err);
    }
    if (command == u"watch") {
        if (!rest.isEmpty())
            return usageError(err, QStringLiteral("watch takes no arguments"));
        if (options->wide)
            return usageError(err, QStringLiteral("--wide applies to list only"));
        // The records carry the same details as list --json does.
        return watchPorts(
            options->json ? withProcessDetails(source, DetailsReach::Everything, watchDetailsWait)
                          : source,
            {options->json, options->all}, out, err);
    }
    // The commands that accept these options have returned by now, which leaves mcp, kill and
    // unknown names. A wrong command with --wide is therefore told about the option first.
    if (options->wide || options->all)
        return usageError(err, QStringLiteral("%1 applies to list%2 only")
                                   .arg(options->wide ? "--wide" : "--all")
                                   .arg(options->wide ? "" : " and watch"));
    if (options->json)
        return usageError(err, QStringLiteral("--json applies to list, watch and doctor only"));
    // Gets the bare source, without a layer of details around it, unlike kill below.
    if (command == u"mcp")
        return rest.isEmpty() ? serveMcp(source, err)
                              : usageError(err, QStringLiteral("mcp takes no arguments"));
    if (command == u"kill")
        // What a stop needs only: a listener's folder never holds up a kill.
        return killPorts(
            *withProcessDetails(source, DetailsReach::Process, std::chrono::milliseconds(0)), rest,
            out, err);
    return usageError(err, QStringLiteral("unknown command '%1'").arg(command));
}

} // namespace vettra::cli
