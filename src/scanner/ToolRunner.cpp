/*
 * Runs lsof and ps and turns their text into port records and a pid-to-name map. Each fetch
 * function goes the same way: find the executable, run it through runToolChecked, map a ToolError
 * to a ScanFailure, then check and parse the text. The two results meet in applyProcessNames,
 * which takes the map as an argument, so a caller can drop stale pids between the steps. Names
 * pass through printableName on both paths, whichever tool they came from.
 */
#include "scanner/ToolRunner.h"

#include "platform/ToolProcess.h"
#include "scanner/LsofParser.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <chrono>

namespace vettra {

std::optional<QString> runTool(const QString& executable, const QStringList& arguments,
                               int timeoutMs) {
    return runToolChecked(executable, arguments, timeoutMs).output;
}

ToolRun runToolChecked(const QString& executable, const QStringList& arguments, int timeoutMs,
                       qsizetype outputLimit) {
    const auto failed = [](ToolError error) { return ToolRun{std::nullopt, error}; };
    // Only an absolute path: a bare name would otherwise depend on the working directory.
    if (!QFileInfo(executable).isAbsolute())
        return failed(ToolError::CannotStart);
    // Fixed before the child is started, so the time spent starting it counts against the timeout
    // too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    ToolProcessRun run = runToolProcess(executable, arguments, deadline, outputLimit);
    using End = ToolProcessRun::End;
    switch (run.end) {
    case End::CannotStart:
        return failed(ToolError::CannotStart);
    case End::TimedOut:
        return failed(ToolError::TimedOut);
    case End::TooLarge:
        return failed(ToolError::TooLarge);
    case End::Crashed:
        return failed(ToolError::Failed);
    // Only a normal exit goes on. Status 1 with no output still passes, and fetchListeningPorts
    // judges it; status 2 with no output fails, while status 2 with some output passes.
    case End::Exited:
        break;
    }
    // A failure status with nothing to show for it is no listing.
    if (run.status > 1 && run.output.isEmpty())
        return failed(ToolError::Failed);

    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(run.output);
    // The decoder puts replacement characters in place of bad bytes and carries on, so without
    // this check a damaged listing would pass as text.
    if (decoder.hasError())
        return failed(ToolError::NotUtf8);
    return ToolRun{std::move(text), ToolError::None, run.status, run.wroteError};
}

ScanFailure toolFailure(ToolError error, const QString& tool) {
    using Reason = ScanFailure::Reason;
    switch (error) {
    case ToolError::TimedOut:
        return {Reason::TimedOut, tool};
    case ToolError::TooLarge:
        return {Reason::TooLarge, tool};
    case ToolError::NotUtf8:
        return {Reason::BadOutput, tool};
    // These three share CannotRun; the callers here come only without output, so None does not
    // reach them.
    case ToolError::None:
    case ToolError::CannotStart:
    case ToolError::Failed:
        break;
    }
    return {Reason::CannotRun, tool};
}

QString firstExistingExecutable(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        // A directory can carry the execute permission too, so isExecutable alone would accept
        // one.
        if (info.isAbsolute() && info.isFile() && info.isExecutable())
            return candidate;
    }
    return {};
}

bool looksLikeLsofListing(const QString& text) {
    if (text.isEmpty())
        return true;
    // With no line break indexOf gives -1, and left(-1) is the whole text, so a lone header line
    // is still recognised.
    const QStringView header = QStringView(text).left(text.indexOf(u'\n'));
    const QList<QStringView> columns = header.split(u' ', Qt::SkipEmptyParts);
    return columns.size() >= 2 && columns[0] == u"COMMAND" && columns[1] == u"PID";
}

ScanResult fetchListeningPorts() {
    const QString name = QStringLiteral("lsof");
    const QString lsof = firstExistingExecutable(lsofCandidates);
    if (lsof.isEmpty())
        return ScanFailure{ScanFailure::Reason::ToolMissing, name};
    const ToolRun run = runToolChecked(lsof, lsofArguments);
    if (!run.output)
        return toolFailure(run.error, name);
    // With its warnings off, lsof writes to standard error only when it could not do its work
    // (no /proc, a bad option, ...); an exit status of 1 then is no "nothing matched".
    if (run.status == 1 && run.wroteError)
        return ScanFailure{ScanFailure::Reason::CannotRun, name};
    if (!looksLikeLsofListing(*run.output))
        return ScanFailure{ScanFailure::Reason::BadOutput, name};
    return parseLsofOutput(*run.output);
}

ProcessNames fetchProcessNames() {
    const QString name = QStringLiteral("ps");
    const QString ps = firstExistingExecutable(psCandidates);
    if (ps.isEmpty())
        return {{}, ScanFailure{ScanFailure::Reason::ToolMissing, name}};
    // The equals sign after each column name leaves out the header, so the first line is already a
    // process.
    const ToolRun run = runToolChecked(ps, {"-A", "-o", "pid=,comm="});
    if (!run.output)
        return {{}, toolFailure(run.error, name)};
    QHash<qint64, QString> names = parseProcessNames(*run.output);
    if (names.isEmpty())
        return {{}, ScanFailure{ScanFailure::Reason::BadOutput, name}};
    return {std::move(names), std::nullopt};
}

namespace {

// Spaces, tabs and other space separators; line breaks are not white space here.
bool isBlank(QChar c) {
    // A tab is a control character by category, not a space separator, so it needs its own test.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimBlanks(QStringView s) {
    while (!s.isEmpty() && isBlank(s.front()))
        s = s.mid(1);
    while (!s.isEmpty() && isBlank(s.back()))
        s.chop(1);
    return s;
}

} // namespace

QString lastPathComponent(QStringView path) {
    QStringView p = path;
    // Stops at one character, so "///" shrinks to "/" and not to nothing; "/usr/bin/" becomes
    // "/usr/bin" and then gives "bin".
    while (p.size() > 1 && p.back() == u'/')
        p.chop(1);
    if (p == u"/")
        return QStringLiteral("/");
    const qsizetype slash = p.lastIndexOf(u'/');
    return (slash < 0 ? p : p.mid(slash + 1)).toString();
}

QString printableName(QStringView name) {
    QString shown;
    shown.reserve(name.size());
    // Goes by whole code points, so a character stored as a surrogate pair is tested and copied as
    // one.
    for (const char32_t c : name.toUcs4()) {
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        const bool bidi = c == 0x061c || c == 0x200e || c == 0x200f ||
                          (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
        const bool separator = c == 0x2028 || c == 0x2029;
        if (control || bidi || separator)
            shown.append(u'?');
        else
            shown.append(QString::fromUcs4(&c, 1));
    }
    return shown;
}

QHash<qint64, QString> parseProcessNames(const QString& text) {
    QHash<qint64, QString> names;
    for (QStringView rawLine : QStringView(text).split(u'\n')) {
        // ps pads the pid on the left; untrimmed, the first space would be at 0 and the pid empty.
        // "  412 tmux: server" becomes "412 tmux: server", split at 3 into 412 and "tmux: server".
        const QStringView line = trimBlanks(rawLine);
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(u' ');
        // A pid with a blank name ends up here after trimming and gets no entry, so
        // applyProcessNames falls back to the listed name.
        if (space < 0)
            continue;
        const auto pid = parseInteger(line.left(space));
        if (!pid)
            continue;
        names.insert(*pid, printableName(line.mid(space + 1)));
    }
    return names;
}

PortList applyProcessNames(const PortList& ports, const QHash<qint64, QString>& names) {
    PortList named;
    named.reserve(ports.size());
    for (const PortProcess& p : ports) {
        const auto nameOf = [&names](qint64 pid, const QString& listed) {
            const auto found = names.constFind(pid);
            return found != names.constEnd() ? *found : printableName(listed);
        };
        // The holders are changed in a copy and attached to the new record; the start time and
        // host below are carried over, as a record built without them would lose them.
        QList<PortHolder> holders = p.holders();
        for (PortHolder& h : holders)
            h.name = nameOf(h.pid, h.name);
        named.append(PortProcess(p.port(), p.pid(), nameOf(p.pid(), p.processName()),
                                 p.isLocalOnly(), p.startTime(), p.host())
                         .withHolders(std::move(holders)));
    }
    return named;
}

} // namespace vettra
