/*
 * Serves port tools to a client over standard input and output, one message per line, until the
 * client closes its end. serveMcp cuts the bytes it reads into lines and gives each to an
 * mcp::Session, which is built on a PortTools object. PortTools checks a call's arguments
 * completely before it runs the tool, and answers with a JSON object and an error flag. Listings
 * come from a source with process details; the plain source under it is used only to look again
 * after a stop. A stop passes a fixed chain of refusals first, and its outcome goes to the journal
 * and the running app.
 */
#include "cli/Mcp.h"

#include "cli/AgentAsk.h"
#include "cli/Cli.h"
#include "cli/Journal.h"
#include "mcp/McpProtocol.h"

#include "scanner/DefaultPortSource.h"
#include "scanner/Doctor.h"
#include "scanner/ListenerStop.h"
#include "scanner/PlatformSource.h"
#include "scanner/ProcessDetails.h"
#include "scanner/ProcessTermination.h"
#include "stores/Defaults.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace vettra::cli {

namespace {

using mcp::BadArguments;
using mcp::Tool;
using mcp::ToolResult;

constexpr std::chrono::milliseconds detailsWait{3000};

// An input schema takes no other arguments; a result may carry more than its schema names.
QJsonObject schema(const QJsonObject& properties, const QStringList& required = {},
                   bool closed = true) {
    QJsonObject s{{"type", "object"}, {"properties", properties}};
    if (closed)
        s.insert("additionalProperties", false);
    // An empty list is left out of the schema instead of being written as an empty array.
    if (!required.isEmpty())
        s.insert("required", QJsonArray::fromStringList(required));
    return s;
}

// These bounds only tell the client what is accepted. The check itself is in Arguments::port, so a
// change of the range has to be made in both places.
const QJsonObject portProperty{
    {"type", "integer"}, {"minimum", 1}, {"maximum", 65535}, {"description", "a TCP port"}};

// What an agent may do, as the user set it: "ask" (also for any value Vettra does not know),
// "allow" or "never".
QString agentStopsPolicy() {
    // Read afresh for each free_port call instead of being kept for the life of the server.
    // Without a settings path the answer is "ask"; when the path is known but the values cannot be
    // read, it is the setting's own fallback.
    const auto path = Defaults::knownStandardFilePath();
    if (!path)
        return QStringLiteral("ask");
    const auto values = Defaults::peek(*path);
    const QString value = values
                              ? Settings::agentStops.from(values->value(Settings::agentStops.name))
                              : QString(Settings::agentStops.fallback);
    // Whatever is neither "allow" nor "never" ends up as "ask", the fallback included, so callers
    // have just three values to tell apart.
    return value == u"allow" || value == u"never" ? value : QStringLiteral("ask");
}

// A record without details counts as not owner-only, so callers that need the details must still
// test for them.
bool isOwnerOnly(const PortProcess& p) {
    return p.details() && (p.details()->isOtherUser || p.details()->isUninspectable);
}

// Takes the arguments apart as the schema says; the first fault is the refusal.
class Arguments {
public:
    // Unknown keys are looked for before any value is read, so they win over other faults:
    // {"prot": 3000} given to inspect_port is refused for 'prot', not for the missing 'port'. Both
    // the arguments and the refusal are held by reference and must outlive this object.
    Arguments(const QJsonObject& arguments, const QStringList& known,
              std::optional<BadArguments>& refusal)
        : args(arguments)
        , refused(refusal) {
        for (auto it = args.begin(); it != args.end(); ++it)
            if (!known.contains(it.key()))
                refuse(QStringLiteral("unknown argument '%1'").arg(it.key()));
    }

    // Returns nothing both for an absent key and for a refused value; the caller tells them apart
    // by looking at the refusal. An explicit null is not undefined, so it is refused and not taken
    // as absent.
    std::optional<qint64> port(const QString& key, bool required) {
        const QJsonValue v = args.value(key);
        if (v.isUndefined()) {
            if (required)
                refuse(QStringLiteral("'%1' is required").arg(key));
            return std::nullopt;
        }
        const double d = v.toDouble(-1);
        // JSON has a single number type, so whole numbers are recognised by a round trip through
        // qint64: 3000.0 passes, while 3000.5 becomes 3000, differs and is refused.
        if (!v.isDouble() || d != double(qint64(d)) || d < 1 || d > 65535) {
            refuse(QStringLiteral("'%1' must be a whole number from 1 to 65535").arg(key));
            return std::nullopt;
        }
        return qint64(d);
    }
    std::optional<qint64> pid(const QString& key) {
        const QJsonValue v = args.value(key);
        if (v.isUndefined())
            return std::nullopt;
        const double d = v.toDouble(-1);
        // The same whole-number test as in port, with an upper bound of 1 << 30, which is
        // 1073741824.
        if (!v.isDouble() || d != double(qint64(d)) || d < 1 || d > double(1 << 30)) {
            refuse(QStringLiteral("'%1' must be a process id").arg(key));
            return std::nullopt;
        }
        return qint64(d);
    }
    std::optional<QString> text(const QString& key) {
        const QJsonValue v = args.value(key);
        if (v.isUndefined())
            return std::nullopt;
        if (!v.isString()) {
            refuse(QStringLiteral("'%1' must be a string").arg(key));
            return std::nullopt;
        }
        return v.toString();
    }
    // An absent flag is false. A value of another type also yields false but sets the refusal, so
    // dry_run given as the string "true" ends the call and does not turn into a real stop.
    bool flag(const QString& key) {
        const QJsonValue v = args.value(key);
        if (v.isUndefined())
            return false;
        if (!v.isBool())
            refuse(QStringLiteral("'%1' must be true or false").arg(key));
        return v.toBool();
    }

private:
    // Only the first fault is kept. The order in which call reads the arguments therefore decides
    // which one the client hears of.
    void refuse(const QString& message) {
        if (!refused)
            refused = BadArguments{message};
    }
    const QJsonObject& args;
    std::optional<BadArguments>& refused;
};

class PortTools : public mcp::ToolBox {
public:
    explicit PortTools(std::shared_ptr<PortSource> from)
        : source(std::move(from))
        , detailed(withProcessDetails(source, DetailsReach::Everything, detailsWait)) {}

    // The tool names and argument keys here are repeated by hand in call: a key added to a schema
    // but not to the list given to Arguments there is refused as unknown. The result schemas are
    // left open, since freePort, for one, answers with more fields than its schema names.
    QList<Tool> tools() const override {
        const QJsonObject record{{"type", "object"}};
        const QJsonObject records{{"type", "array"}, {"items", record}};
        return {
            {"list_ports", "List listening ports",
             "Lists the processes listening on TCP ports, each with its pid, process name, "
             "scope, command, working folder, project, branch, user, start time, systemd unit "
             "and container. Optional filters: port, name (part of the process name), project. "
             "all: include other users' ports.",
             schema({{"port", portProperty},
                     {"name", QJsonObject{{"type", "string"}}},
                     {"project", QJsonObject{{"type", "string"}}},
                     {"all", QJsonObject{{"type", "boolean"}}}}),
             schema({{"ports", records}}, {"ports"}, false), true, false, true},
            {"inspect_port", "Inspect a port",
             "Says what holds a TCP port: every listening process with its details, and whether "
             "the port is free.",
             schema({{"port", portProperty}}, {"port"}),
             schema({{"port", QJsonObject{{"type", "integer"}}},
                     {"free", QJsonObject{{"type", "boolean"}}},
                     {"holders", records}},
                    {"port", "free", "holders"}, false),
             true, false, true},
            {"free_port", "Free a port",
             "Stops the process listening on a TCP port (SIGTERM, then SIGKILL 1.5 s later if it "
             "is still there), and says whether the port is free afterwards. Pass pid and "
             "startedAt from an earlier listing: when the port's listener is no longer that "
             "process, nothing is stopped. dry_run: say what would be stopped, stop nothing. The "
             "user may have to allow the stop in Vettra, or may not allow agents to stop "
             "anything.",
             schema({{"port", portProperty},
                     {"pid", QJsonObject{{"type", "integer"}, {"minimum", 1}}},
                     {"startedAt",
                      QJsonObject{{"type", "string"},
                                  {"description", "the listing's startedAt, as it was given"}}},
                     {"dry_run", QJsonObject{{"type", "boolean"}}}},
                    {"port"}),
             schema({{"port", QJsonObject{{"type", "integer"}}},
                     {"action", QJsonObject{{"type", "string"}}},
                     {"message", QJsonObject{{"type", "string"}}}},
                    {"port", "action", "message"}, false),
             false, true, false},
            {"doctor", "Look for trouble among the listeners",
             "Looks for trouble among the listening ports, each finding with what to do: a port "
             "held by two different processes, a container's port also held by a process of "
             "this machine (errors); a database or cache listening on all interfaces, a listener "
             "whose working folder was removed, a listener started on another branch than its "
             "work tree is on now (warnings).",
             schema({}),
             schema({{"ok", QJsonObject{{"type", "boolean"}}},
                     {"findings",
                      QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "object"}}}}}},
                    {"ok", "findings"}, false),
             true, false, true},
        };
    }

    ToolResult call(const QString& name, const QJsonObject& arguments,
                    std::optional<BadArguments>& refused) override {
        if (name == u"list_ports") {
            Arguments args(arguments, {"port", "name", "project", "all"}, refused);
            const auto port = args.port("port", false);
            const auto process = args.text("name");
            const auto project = args.text("project");
            const bool all = args.flag("all");
            return refused ? ToolResult{} : listPorts(port, process, project, all);
        }
        if (name == u"inspect_port") {
            Arguments args(arguments, {"port"}, refused);
            const auto port = args.port("port", true);
            // A required port comes back empty only after the refusal has been set, so testing
            // refused first is what makes the dereference valid.
            return refused ? ToolResult{} : inspectPort(*port);
        }
        if (name == u"doctor") {
            Arguments args(arguments, {}, refused);
            if (refused)
                return {};
            const doctor::Report report = doctor::check(*detailed);
            // The error flag says that the check itself failed. Findings, even those that count as
            // errors, still make an ordinary result.
            return {doctor::toJson(report), report.failure.has_value()};
        }
        // This last branch tests no name: whatever was not matched above is handled as free_port.
        // A new tool needs its own branch before this point, or calling it would stop a listener.
        Arguments args(arguments, {"port", "pid", "startedAt", "dry_run"}, refused);
        const auto port = args.port("port", true);
        const auto pid = args.pid("pid");
        const auto startedAt = args.text("startedAt");
        const bool dryRun = args.flag("dry_run");
        return refused ? ToolResult{} : freePort(*port, pid, startedAt, dryRun);
    }

private:
    static ToolResult failure(const QString& message) {
        return {QJsonObject{{"error", message}}, true};
    }

    // The filters add up: a record must pass each one that was given. An absent filter lets
    // everything through.
    ToolResult listPorts(std::optional<qint64> port, const std::optional<QString>& process,
                         const std::optional<QString>& project, bool all) {
        ScanResult listed = detailed->listPorts();
        if (!listed.ok())
            return failure(
                QStringLiteral("could not list the ports: %1").arg(listed.failure()->text()));
        PortList& ports = listed.ports();
        sortByPort(ports);
        QJsonArray records;
        for (const PortProcess& p : ports) {
            // Only records known to belong to another user are hidden; one without details stays
            // in the list.
            if (!all && p.details() && p.details()->isOtherUser)
                continue;
            if (port && p.port() != *port)
                continue;
            // The name matches on any part, ignoring case. Once a name is given, owner-only
            // records drop out, even with all set.
            if (process &&
                (isOwnerOnly(p) || !p.processName().contains(*process, Qt::CaseInsensitive)))
                continue;
            // Unlike the name, the project has to match as a whole, ignoring case: "shop" finds
            // "Shop" but not "shop-api". Records without a known project never match.
            if (project && (!p.details() || !p.details()->project ||
                            p.details()->project->compare(*project, Qt::CaseInsensitive) != 0))
                continue;
            records.append(portJson(p));
        }
        return {QJsonObject{{"ports", records}}};
    }

    // Takes two looks at the port, the records and the socket owners, and calls it free only when
    // both show nothing. Other users' records are not filtered out here as they are in listPorts.
    // The field heldByUser appears only when there is an owner but no record.
    ToolResult inspectPort(qint64 port) {
        ScanResult listed = detailed->listPorts();
        if (!listed.ok())
            return failure(
                QStringLiteral("could not list the ports: %1").arg(listed.failure()->text()));
        QJsonArray holders;
        for (const PortProcess& p : listed.ports())
            if (p.port() == port)
                holders.append(portJson(p));
        QJsonObject o{{"port", port}, {"holders", holders}};
        const auto owners = listeningPortOwners();
        // Another user's socket is not among the records, yet the port is not free.
        if (holders.isEmpty() && owners.contains(port))
            o.insert("heldByUser", owners.value(port).user);
        o.insert("free", holders.isEmpty() && !owners.contains(port));
        return {o};
    }

    // The checks run in a fixed order: listing, holder, identity, permission, own process, dry
    // run, policy, question to the user. Each of them can end the call, and nothing is signalled
    // before stop at the very end. A new check belongs before that call.
    ToolResult freePort(qint64 port, std::optional<qint64> pid,
                        const std::optional<QString>& startedAt, bool dryRun) {
        const QString policy = agentStopsPolicy();
        QJsonObject o{{"port", port}, {"dryRun", dryRun}, {"agentStops", policy}};
        // Every return below goes through this, so no outcome of a real request is left out of the
        // journal. It captures o by reference: fields inserted before the call are part of the
        // answer. A dry run is not recorded.
        auto answer = [&](const QString& action, const QString& message, bool isError) {
            o.insert("action", action);
            o.insert("message", message);
            if (!dryRun)
                record(o);
            return ToolResult{o, isError};
        };
        ScanResult listed = detailed->listPorts();
        if (!listed.ok())
            return answer("failed",
                          QStringLiteral("could not list the ports: %1; nothing was "
                                         "stopped")
                              .arg(listed.failure()->text()),
                          true);
        const PortProcess* p = firstRecordFor(listed.ports(), port);
        const auto owners = listeningPortOwners();
        if (!p) {
            if (owners.contains(port)) {
                o.insert("freeAfter", false);
                return answer("refused",
                              QStringLiteral(":%1 is held by a process of user %2, which this "
                                             "user may not stop; nothing was stopped")
                                  .arg(port)
                                  .arg(owners.value(port).user),
                              true);
            }
            // Finding the port free already is a success, not an error: what the agent wanted is
            // the case.
            o.insert("freeAfter", true);
            return answer("none", QStringLiteral(":%1 is free: nothing listens on it").arg(port),
                          false);
        }
        o.insert("listener", portJson(*p));
        const QJsonObject shown = portJson(*p);
        // Compares with the same JSON that the listing tools print, so startedAt must come back
        // exactly as it was given; the same moment written differently does not match. If the
        // agent passed pid 4100 and the port is now held by 4200, the call is refused. A record
        // lacking startedAt matches no given value. With neither argument passed, no identity is
        // checked here.
        if ((pid && shown.value("pid") != QJsonValue(*pid)) ||
            (startedAt && shown.value("startedAt") != QJsonValue(*startedAt))) {
            o.insert("freeAfter", false);
            return answer("refused",
                          QStringLiteral(":%1 is no longer held by the process that was listed "
                                         "(pid %2, started %3); nothing was stopped. List the "
                                         "ports again.")
                              .arg(port)
                              .arg(pid ? QString::number(*pid) : QStringLiteral("any"))
                              .arg(startedAt.value_or(QStringLiteral("any time"))),
                          true);
        }
        if (isOwnerOnly(*p) || stopRoute(*p) == StopRoute::None) {
            o.insert("freeAfter", false);
            return answer("refused",
                          QStringLiteral(":%1's listener may not be stopped from here; nothing "
                                         "was stopped")
                              .arg(port),
                          true);
        }
        // Signalling its own process would end the server before it could answer.
        if (p->pid() == QCoreApplication::applicationPid()) {
            o.insert("freeAfter", false);
            return answer("refused", QStringLiteral(":%1 is held by this server").arg(port), true);
        }
        // Every holder of the port is stopped with the listed one: the user is told so.
        const qsizetype others = ListenerStop::holderRecords(*p).size() - 1;
        // With three holder records, others is 2 and the text reads "node and 2 more processes";
        // with two it ends in "1 more process". The parts are filled in by one arg call, so a
        // process name that contains "%2" is not taken for a placeholder.
        const QString what = others > 0 ? QStringLiteral("%1 and %2 more process%3")
                                              .arg(describe(*p), QString::number(others),
                                                   others == 1 ? QString() : QStringLiteral("es"))
                                        : describe(*p);
        // Stands after the refusals above, so a dry run reports those as a real call would. It
        // stands before the policy, which it only describes: the user is not asked, and under
        // "never" the answer is still "would stop", with a note that it would be refused.
        if (dryRun) {
            const QString how = policy == u"never"
                                    ? QStringLiteral(" (but agentStops is \"never\": "
                                                     "it would be refused)")
                                : policy == u"ask" ? QStringLiteral(" once the user allows it")
                                                   : QString();
            return answer("would stop",
                          QStringLiteral("would stop %1 on :%2 (pid %3)%4")
                              .arg(what, QString::number(port), QString::number(p->pid()), how),
                          false);
        }
        // Written before the policy is applied and the user is asked, so the request is in the
        // journal even if no outcome ever follows.
        journal(QStringLiteral("an agent asks to stop %1 on :%2 (pid %3)")
                    .arg(what, QString::number(port), QString::number(p->pid())));
        if (policy == u"never") {
            o.insert("freeAfter", false);
            return answer("refused",
                          QStringLiteral("the user does not let agents stop listeners "
                                         "(agentStops is \"never\"); nothing was stopped"),
                          true);
        }
        // Only NoApp and Denied end the call here; any other answer goes on to the stop. The
        // listing is older than the user's answer, so the process may have ended meanwhile. The
        // start-time check made when stopping covers that, and stop then answers "none".
        if (policy == u"ask") {
            const AgentAnswer said = askRunningApp(QJsonObject{{"port", port},
                                                               {"pid", p->pid()},
                                                               {"processName", p->processName()},
                                                               {"project", shown.value("project")},
                                                               {"others", others},
                                                               {"text", what}});
            if (said == AgentAnswer::NoApp) {
                o.insert("freeAfter", false);
                return answer(
                    "refused",
                    QStringLiteral("Vettra is not running, so the user cannot be asked; nothing "
                                   "was stopped. Start Vettra to be asked, or let agents stop "
                                   "listeners without asking: set \"agentStops\" to \"allow\" in "
                                   "Vettra's settings (%1)")
                        .arg(Defaults::knownStandardFilePath().value_or(
                            QStringLiteral("defaults.json"))),
                    true);
            }
            if (said == AgentAnswer::Denied) {
                o.insert("freeAfter", false);
                return answer("denied",
                              QStringLiteral("the user did not allow stopping %1 on :%2; nothing "
                                             "was stopped")
                                  .arg(what, QString::number(port)),
                              true);
            }
        }
        return stop(*p, what, o, answer);
    }

    // A template because answer is a lambda, whose type cannot be named. The o passed here must be
    // the very object that lambda captured, or the fields inserted below would be missing from the
    // answer.
    template <typename Answer>
    ToolResult stop(const PortProcess& p, const QString& what, QJsonObject& o, Answer& answer) {
        const qint64 port = p.port();
        // Every holder of the port, the listed one first: stopping that one alone would leave
        // the port held. Each goes through its own start-time check; the answer is the listed
        // one's, and whether the port is free afterwards.
        const QList<ListenerStop::Started> every =
            ListenerStop().startEvery(p, ListenerStop::WaitForEngine);
        const ListenerStop::Started started = every.value(0);
        std::optional<TerminationOutcome> outcome;
        for (qsizetype i = 0; i < every.size(); ++i)
            if (every[i].termination) {
                // All the stops have been started by now, and they are waited for one after
                // another. Each wait has its own limit, the grace period before SIGKILL plus 4
                // seconds for the process to go, so several stubborn holders can add up. Entries
                // without a termination are passed over, which leaves outcome empty if the first
                // is one of them.
                const auto ended = every[i].termination->wait(killGracePeriodMs + 4000);
                if (i == 0)
                    outcome = ended;
            }
        o.insert("holdersSignalled", every.size());
        // Lists again, because the earlier listing says nothing about the port after the stop. The
        // plain source is enough: no process details are needed for this.
        const ScanResult after = source->listPorts();
        if (!after.ok()) {
            // Null stands for not known, as distinct from false, which means still held.
            o.insert("freeAfter", QJsonValue::Null);
            return answer("signalled",
                          QStringLiteral("%1 on :%2 was signalled, but the ports could not be "
                                         "listed afterwards: %3")
                              .arg(what, QString::number(port), after.failure()->text()),
                          true);
        }
        // As in inspectPort, both looks must come up empty, since a socket of another user may
        // show only among the owners.
        const bool free =
            !firstRecordFor(after.ports(), port) && !listeningPortOwners().contains(port);
        o.insert("freeAfter", free);
        // An empty outcome is unequal to each value it is compared with here and below, so it
        // falls through to the action text. For a replaced process, the error flag depends only on
        // whether the port is still held.
        if (outcome == TerminationOutcome::Replaced)
            return answer("none",
                          QStringLiteral("the listed process had already ended; nothing was "
                                         "signalled; :%1 is %2")
                              .arg(port)
                              .arg(free ? "free" : "still held"),
                          !free);
        if (outcome == TerminationOutcome::NotPermitted)
            return answer("refused", QStringLiteral("not permitted to stop %1").arg(what), true);
        // The container route is tested first, so a container stop is called that whatever the
        // outcome.
        const QString action = started.route == StopRoute::Container
                                   ? QStringLiteral("stopped container")
                               : outcome == TerminationOutcome::Forced ? QStringLiteral("forced")
                                                                       : QStringLiteral("stopped");
        // Success is measured by the port, not by the process: if something takes the port again
        // at once, the action still reads "stopped" but the result is an error.
        return answer(action,
                      QStringLiteral("%1 %2 on :%3; the port is %4")
                          .arg(action, what, QString::number(port),
                               free ? QStringLiteral("free") : QStringLiteral("still held")),
                      !free);
    }

    // "node · shop": the process and, where known, its project.
    static QString describe(const PortProcess& p) {
        // Both names pass through printable, because the text goes on to the journal, the app's
        // question and the agent. An unknown or empty project leaves just the process name.
        const ProcessDetails* d = p.details();
        const QString name = ProcessDetailsText::printable(p.processName());
        if (d && d->project && !d->project->isEmpty())
            return name + QStringLiteral(" · ") + ProcessDetailsText::printable(*d->project);
        return name;
    }

    // Every agent request and its outcome: the journal, and the open panel's footer.
    static void record(const QJsonObject& o) {
        // The port goes in first, since a number cannot contain a placeholder. Action and message
        // then go in together, so a percent sign within one is not replaced by the other.
        journal(QStringLiteral("agent request for :%1: %2 (%3)")
                    .arg(o.value("port").toInteger())
                    .arg(o.value("action").toString(), o.value("message").toString()));
        reportToRunningApp(QJsonObject{{"port", o.value("port")},
                                       {"action", o.value("action")},
                                       {"message", o.value("message")}});
    }

    // Must stay declared before detailed: members are initialised in the order of declaration, and
    // detailed is built from this one.
    std::shared_ptr<PortSource> source;
    std::shared_ptr<PortSource> detailed;
};

// Writes the line and its newline straight to the descriptor, so there is no buffer to flush. One
// write may take only part of it: of 70000 bytes a pipe might accept 65536, and the loop goes on
// with the remaining 4464. An interrupted write is tried again; any other failure returns false.
bool writeLine(const QByteArray& line) {
    QByteArray bytes = line + '\n';
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

// Returns Failed only when standard input cannot be read; the end of input and a client that has
// gone both give Ok. Messages are handled one at a time, so while a free_port call waits for the
// user or for a process to end, no further input is read.
int serveMcp(std::shared_ptr<PortSource> source, QTextStream& err) {
    // A client that closes its end gets no signal's death: the write fails and the server ends.
    std::signal(SIGPIPE, SIG_IGN);
    // Declared before the session, which is built on it, and so destroyed after it.
    PortTools tools(std::move(source));
    mcp::Session session(tools, QStringLiteral(VETTRA_VERSION));
    // Holds the start of a message whose newline has not been read yet, across as many reads as it
    // takes.
    QByteArray pending;
    bool skipping = false; // inside a message too long to read
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err << "vettra-cli: mcp: could not read standard input: " << std::strerror(errno)
                << "\n";
            return Failed;
        }
        if (n == 0)
            break;
        // start marks the first byte of the chunk not yet used. For "ab\ncd", "ab" completes the
        // pending message and is handled, start becomes 3, and the last two bytes wait in pending
        // for the next read.
        qsizetype start = 0;
        for (qsizetype i = 0; i < n; ++i) {
            if (chunk[i] != '\n')
                continue;
            // This newline ends the oversized message. Its tail is dropped without a reply,
            // because the reply was sent when the limit was passed.
            if (skipping) {
                skipping = false;
            } else {
                pending.append(chunk + start, i - start);
                // Lets clients end their lines with a carriage return and newline.
                if (pending.endsWith('\r'))
                    pending.chop(1);
                const QByteArray reply = session.handle(pending);
                if (!reply.isEmpty() && !writeLine(reply))
                    return Ok; // the client went away
            }
            pending.clear();
            start = i + 1;
        }
        if (!skipping) {
            pending.append(chunk + start, n - start);
            // The limit is tested on the unfinished part after each chunk, so pending can exceed
            // it by at most one chunk before it is dropped. Setting skipping here makes sure the
            // reply goes out once per message, however many more chunks it fills.
            if (pending.size() > mcp::maxMessageBytes) {
                pending.clear();
                skipping = true;
                if (!writeLine(mcp::Session::oversizeReply()))
                    return Ok;
            }
        }
    }
    // A last message without its newline still counts.
    if (!skipping && !pending.isEmpty()) {
        // The result of the write is not looked at, since the server ends with Ok either way.
        const QByteArray reply = session.handle(pending);
        if (!reply.isEmpty())
            writeLine(reply);
    }
    return Ok;
}

} // namespace vettra::cli
