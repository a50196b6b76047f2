#include "scanner/ToolRunner.h"

#include "scanner/LsofParser.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vettra {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void closeFd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reaps the child, or kills and reaps it once the deadline has passed. True when it ended in
// time; status then holds its wait status (0 when it was reaped elsewhere).
bool reapBefore(pid_t pid, Clock::time_point deadline, int& status) {
    auto pause = std::chrono::microseconds(200);
    status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR) {
            status = 0;
            return true; // already reaped elsewhere (e.g. SIGCHLD ignored): nothing left to wait
                         // for
        }
        if (Clock::now() >= deadline) {
            killAndReap(pid);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

class SpawnActions {
public:
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool ok = false;
    posix_spawn_file_actions_t actions;
};

} // namespace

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
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(executable));
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec, so a tool started at the same moment by another scan cannot inherit our
    // pipe and hold its end open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return failed(ToolError::CannotStart);
    const int readFd = fds[0];
    const int writeFd = fds[1];

    SpawnActions spawnActions;
    // Standard error is never read; a pipe left unread would fill up and stall the tool.
    if (!spawnActions.ok ||
        posix_spawn_file_actions_adddup2(&spawnActions.actions, writeFd, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&spawnActions.actions, STDERR_FILENO, "/dev/null",
                                         O_WRONLY, 0) != 0) {
        closeFd(readFd);
        closeFd(writeFd);
        return failed(ToolError::CannotStart);
    }

    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, argv[0], &spawnActions.actions, nullptr, argv.data(), environ);
    closeFd(writeFd);
    if (spawnError != 0) {
        closeFd(readFd);
        return failed(ToolError::CannotStart);
    }

    QByteArray output;
    bool finished = false;
    bool tooLarge = false;
    char buffer[65536];
    for (;;) {
        pollfd p{readFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // deadline passed (or poll failed): give up on this run
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        if (output.size() + n > outputLimit) {
            tooLarge = true;
            break;
        }
        output.append(buffer, n);
    }
    closeFd(readFd);

    if (!finished) {
        killAndReap(pid);
        return failed(tooLarge ? ToolError::TooLarge : ToolError::TimedOut);
    }
    int status = 0;
    if (!reapBefore(pid, deadline, status))
        return failed(ToolError::TimedOut);
    // A crash, or a failure status with nothing to show for it, is no listing.
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 1 && output.isEmpty()))
        return failed(ToolError::Failed);

    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(output);
    if (decoder.hasError())
        return failed(ToolError::NotUtf8);
    return ToolRun{std::move(text), ToolError::None};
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
        if (info.isAbsolute() && info.isFile() && info.isExecutable())
            return candidate;
    }
    return {};
}

bool looksLikeLsofListing(const QString& text) {
    if (text.isEmpty())
        return true;
    const QStringView header = QStringView(text).left(text.indexOf(u'\n'));
    const QList<QStringView> columns = header.split(u' ', Qt::SkipEmptyParts);
    return columns.size() >= 2 && columns[0] == u"COMMAND" && columns[1] == u"PID";
}

ScanResult fetchListeningPorts() {
    const QString name = QStringLiteral("lsof");
    const QString lsof = firstExistingExecutable(lsofCandidates);
    if (lsof.isEmpty())
        return ScanFailure{ScanFailure::Reason::ToolMissing, name};
    const ToolRun run = runToolChecked(lsof, {"-iTCP", "-sTCP:LISTEN", "-n", "-P"});
    if (!run.output)
        return toolFailure(run.error, name);
    if (!looksLikeLsofListing(*run.output))
        return ScanFailure{ScanFailure::Reason::BadOutput, name};
    return parseLsofOutput(*run.output);
}

ProcessNames fetchProcessNames() {
    const QString name = QStringLiteral("ps");
    const QString ps = firstExistingExecutable(psCandidates);
    if (ps.isEmpty())
        return {{}, ScanFailure{ScanFailure::Reason::ToolMissing, name}};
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
        const QStringView line = trimBlanks(rawLine);
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(u' ');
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
        const auto found = names.constFind(p.pid());
        named.append(PortProcess(
            p.port(), p.pid(), found != names.constEnd() ? *found : printableName(p.processName()),
            p.isLocalOnly(), p.startTime()));
    }
    return named;
}

} // namespace vettra
