#include "cli/Cli.h"

#include "scanner/DefaultPortSource.h"
#include "scanner/LsofParser.h"
#include "scanner/ProcessTermination.h"
#include "stores/Defaults.h"

#ifdef VETTRA_HAS_NATIVE_SOURCE
#include "scanner/NativeSockDiag.h"
#endif

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <algorithm>
#include <optional>

namespace vettra::cli {

namespace {

const char* const usageText =
    "Usage: vettra-cli [--source NAME] list [--json]\n"
    "       vettra-cli [--source NAME] kill PORT...\n"
    "\n"
    "Lists the processes listening on TCP ports, or stops the process on each PORT\n"
    "(SIGTERM, then SIGKILL 1.5 s later if it is still there).\n"
    "\n"
    "Commands:\n"
    "  list            print PORT, PID, PROCESS and SCOPE (local or LAN) of every listener\n"
    "  kill PORT...    stop the listener on each port, then report per port:\n"
    "                  stopped, forced, nothing listening, not permitted or still held\n"
    "\n"
    "Options:\n"
    "  --json          with list: print a JSON array of {port, pid, processName, isLocalOnly}\n"
    "  --source NAME   where the list comes from: native (the kernel's socket table)\n"
    "                  or tools (lsof and ps); default: the \"portSource\" setting,\n"
    "                  else native where the kernel answers, else tools\n"
    "  -h, --help      show this help\n"
    "  --version       show the version\n"
    "\n"
    "Exit status of kill: 0 when every port is free afterwards, 1 when some port had\n"
    "nothing listening, 3 when some port is still held; 2 for bad usage or a source\n"
    "that cannot serve on this system.\n";

struct Options {
    bool help = false;
    bool version = false;
    bool json = false;
    std::optional<QString> source;
    QStringList positional;
};

// Arguments that look like negative numbers stay positional, so "kill -1" is a port error
// rather than an unknown option.
std::optional<Options> parseArguments(const QStringList& arguments, QTextStream& err) {
    Options options;
    bool onlyPositional = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (onlyPositional || !a.startsWith(u'-') || parseInteger(a)) {
            options.positional.append(a);
        } else if (a == u"--") {
            onlyPositional = true;
        } else if (a == u"-h" || a == u"--help") {
            options.help = true;
        } else if (a == u"--version") {
            options.version = true;
        } else if (a == u"--json") {
            options.json = true;
        } else if (a == u"--source") {
            if (i + 1 >= arguments.size()) {
                err << "vettra-cli: --source needs a name\n";
                return std::nullopt;
            }
            options.source = arguments[++i];
        } else if (a.startsWith(u"--source=")) {
            options.source = a.mid(9);
        } else {
            err << "vettra-cli: unknown option '" << a << "'\n";
            return std::nullopt;
        }
    }
    return options;
}

// The "portSource" setting, read without creating, moving or locking anything: the terminal
// tool only reads what the application keeps.
std::optional<QString> portSourceSetting() {
    const auto path = Defaults::knownStandardFilePath();
    if (!path)
        return std::nullopt;
    const auto values = Defaults::peek(*path);
    if (!values)
        return std::nullopt;
    const QVariant value = values->value(QStringLiteral("portSource"));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

int usageError(QTextStream& err, const QString& message) {
    err << "vettra-cli: " << message << "\n"
        << "Try 'vettra-cli --help' for more information.\n";
    return Usage;
}

QString scopeText(const PortProcess& p) {
    return p.isLocalOnly() ? QStringLiteral("local") : QStringLiteral("LAN");
}

void printTable(const PortList& ports, QTextStream& out) {
    const QStringList header{"PORT", "PID", "PROCESS", "SCOPE"};
    QList<QStringList> rows{header};
    for (const PortProcess& p : ports)
        rows.append(
            {QString::number(p.port()), QString::number(p.pid()), p.processName(), scopeText(p)});
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (c + 1 < row.size())
                line += row[c].leftJustified(widths[c] + 2);
            else
                line += row[c];
        }
        out << line << "\n";
    }
}

void printJson(const PortList& ports, QTextStream& out) {
    QJsonArray array;
    for (const PortProcess& p : ports) {
        array.append(QJsonObject{{"port", p.port()},
                                 {"pid", p.pid()},
                                 {"processName", p.processName()},
                                 {"isLocalOnly", p.isLocalOnly()}});
    }
    out << QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
}

const PortProcess* findPort(const PortList& ports, qint64 port) {
    for (const PortProcess& p : ports) {
        if (p.port() == port)
            return &p;
    }
    return nullptr;
}

// The ports the kernel lists as listening, whoever holds them; empty when it cannot tell. The
// sources list only what this user may read, so a port held by another user's process is missing
// from them although it is not free.
QSet<qint64> kernelListeningPorts() {
    QSet<qint64> ports;
#ifdef VETTRA_HAS_NATIVE_SOURCE
    if (const auto sockets = dumpListeningSockets()) {
        for (const ListeningSocket& s : *sockets)
            ports.insert(s.port);
    }
#endif
    return ports;
}

int killPorts(PortSource& source, const QStringList& portTexts, QTextStream& out,
              QTextStream& err) {
    if (portTexts.isEmpty())
        return usageError(err, QStringLiteral("kill needs at least one port"));

    // Every port is checked before anything is signalled.
    QList<qint64> ports;
    for (const QString& text : portTexts) {
        const auto port = parseInteger(text);
        if (!port || *port < 1 || *port > 65535) {
            err << "vettra-cli: invalid port '" << text << "': expected a number from 1 to 65535\n";
            return Usage;
        }
        if (!ports.contains(*port))
            ports.append(*port);
    }

    const PortList before = source.scan();
    const QSet<qint64> listening = kernelListeningPorts();

    // One termination per process, even when it holds several of the named ports.
    QHash<qint64, Termination> terminations;
    for (qint64 port : ports) {
        if (const PortProcess* p = findPort(before, port); p && !terminations.contains(p->pid()))
            terminations.insert(p->pid(), requestTermination(p->pid()));
    }
    QHash<qint64, std::optional<TerminationOutcome>> outcomes;
    constexpr int waitLimitMs = killGracePeriodMs + 4000;
    for (auto it = terminations.cbegin(); it != terminations.cend(); ++it)
        outcomes.insert(it.key(), it.value().wait(waitLimitMs));

    const PortList after = terminations.isEmpty() ? before : source.scan();

    int status = Ok;
    for (qint64 port : ports) {
        const PortProcess* was = findPort(before, port);
        if (!was && listening.contains(port)) {
            out << ":" << port << " not permitted (held by a process this user cannot see)\n";
            status = StillHeld;
            continue;
        }
        if (!was) {
            out << ":" << port << " nothing listening\n";
            if (status == Ok)
                status = NoListener;
            continue;
        }
        const auto outcome = outcomes.value(was->pid());
        const PortProcess* now = findPort(after, port);
        const PortProcess& shown = now ? *now : *was;
        QString verdict;
        if (now) {
            verdict = outcome == TerminationOutcome::NotPermitted ? QStringLiteral("not permitted")
                                                                  : QStringLiteral("still held");
            status = StillHeld;
        } else {
            verdict = outcome == TerminationOutcome::Forced ? QStringLiteral("forced")
                                                            : QStringLiteral("stopped");
        }
        out << ":" << port << " " << verdict << " (" << shown.processName() << ", pid "
            << shown.pid() << ")\n";
    }
    return status;
}

} // namespace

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

    const std::shared_ptr<PortSource> source = options->source
                                                   ? makePortSource(*options->source)
                                                   : portSourceForPreference(portSourceSetting());
    if (!source) {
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
        PortList ports = source->scan();
        std::stable_sort(ports.begin(), ports.end(),
                         [](const auto& a, const auto& b) { return a.port() < b.port(); });
        if (options->json)
            printJson(ports, out);
        else
            printTable(ports, out);
        return Ok;
    }
    if (options->json)
        return usageError(err, QStringLiteral("--json applies to list only"));
    if (command == u"kill")
        return killPorts(*source, rest, out, err);
    return usageError(err, QStringLiteral("unknown command '%1'").arg(command));
}

} // namespace vettra::cli
