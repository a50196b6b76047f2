#include "scanner/ProcessDetails.h"

#include <QDir>
#include <QList>

namespace vettra {

QString ProcessDetails::nameWithProject(const QString& processName, const ProcessDetails* details) {
    if (!details)
        return processName;
    // An engine's proxy or a process in a container says little; its container says which.
    const std::optional<QString>& what =
        details->project ? details->project
                         : (details->container ? details->container->name : details->project);
    if (!what || what->isEmpty())
        return processName;
    return processName + QStringLiteral(" \u00B7 ") + *what;
}

namespace ProcessDetailsText {

namespace {

bool isHex(QStringView text) {
    for (QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return !text.isEmpty();
}

// A container id: the engines use 64 lower-case hex digits.
std::optional<QString> containerId(QStringView text) {
    if (text.size() == 64 && isHex(text))
        return text.toString();
    return std::nullopt;
}

// The cgroup path systemd keeps its units in: the name=systemd hierarchy where cgroup v1 is
// mounted (legacy and hybrid), else the unified one.
QString systemdPath(const QByteArray& cgroup) {
    QString unified;
    for (const QByteArray& line : cgroup.split('\n')) {
        // hierarchy-ID:controllers:path; the path may itself hold colons.
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QString path = QString::fromUtf8(line.mid(second + 1));
        if (controllers == "name=systemd")
            return path;
        if (line.startsWith("0::"))
            unified = path;
    }
    return unified;
}

} // namespace

QStringList commandFromCmdline(const QByteArray& cmdline) {
    QStringList arguments;
    if (cmdline.isEmpty())
        return arguments;
    QByteArray text = cmdline;
    if (text.endsWith('\0'))
        text.chop(1);
    for (const QByteArray& argument : text.split('\0'))
        arguments.append(QString::fromUtf8(argument));
    return arguments;
}

std::optional<QString> unitFromCgroup(const QByteArray& cgroup) {
    if (containerIdFromCgroup(cgroup))
        return std::nullopt; // a container's scope is shown as the container
    const QStringList parts = systemdPath(cgroup).split(u'/', Qt::SkipEmptyParts);
    // The innermost unit: a service's own sub-groups (postgres's, a user manager's) sit below it.
    for (qsizetype i = parts.size() - 1; i >= 0; --i) {
        const QString& part = parts.at(i);
        const bool service = part.endsWith(QLatin1String(".service"));
        const bool scope = part.endsWith(QLatin1String(".scope"));
        if (!service && !scope)
            continue;
        // The user's own session: a login, the user manager itself, the apps and terminals a
        // desktop starts in scopes of their own.
        if ((scope && (part.startsWith(QLatin1String("session-")) ||
                       part.startsWith(QLatin1String("app-")) ||
                       part.startsWith(QLatin1String("vte-spawn-")) ||
                       part == QLatin1String("init.scope"))) ||
            (service && part.startsWith(QLatin1String("user@"))))
            return std::nullopt;
        return printable(part);
    }
    return std::nullopt;
}

std::optional<QString> containerIdFromCgroup(const QByteArray& cgroup) {
    const QStringList parts = systemdPath(cgroup).split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QStringView part(parts.at(i));
        for (QLatin1String prefix : {QLatin1String("docker-"), QLatin1String("libpod-")}) {
            if (part.startsWith(prefix) && part.endsWith(QLatin1String(".scope"))) {
                if (auto id = containerId(part.mid(prefix.size(), part.size() - prefix.size() - 6)))
                    return id;
            }
        }
        // The cgroupfs driver: /docker/ID.
        if (part == QLatin1String("docker") && i + 1 < parts.size()) {
            if (auto id = containerId(parts.at(i + 1)))
                return id;
        }
    }
    return std::nullopt;
}

Head parseHead(const QByteArray& head) {
    Head result;
    const QString text = QString::fromUtf8(head).trimmed();
    if (text.startsWith(QLatin1String("ref:"))) {
        QString ref = text.mid(4).trimmed();
        if (ref.startsWith(QLatin1String("refs/heads/")))
            ref = ref.mid(11);
        else if (ref.startsWith(QLatin1String("refs/")))
            ref = ref.mid(5);
        if (!ref.isEmpty() && !ref.contains(u'\n'))
            result.branch = printable(ref);
        return result;
    }
    // A detached HEAD holds the commit: SHA-1 or SHA-256 in hex.
    if ((text.size() == 40 || text.size() == 64) && isHex(text))
        result.detachedAt = text.left(7);
    return result;
}

std::optional<QString> gitDirFromFile(const QByteArray& dotGitFile, const QString& workTree) {
    const QString text = QString::fromUtf8(dotGitFile).trimmed();
    if (!text.startsWith(QLatin1String("gitdir:")))
        return std::nullopt;
    const QString path = text.mid(7).trimmed();
    if (path.isEmpty() || path.contains(u'\n'))
        return std::nullopt;
    return QDir::cleanPath(QDir(workTree).absoluteFilePath(path));
}

QString printable(const QString& text) {
    QList<uint> characters = text.toUcs4();
    for (uint& c : characters) {
        // A line or paragraph separator prints, but breaks the line it stands on.
        if (!QChar::isPrint(char32_t(c)) || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = '?';
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                             characters.size());
}

} // namespace ProcessDetailsText

} // namespace vettra
