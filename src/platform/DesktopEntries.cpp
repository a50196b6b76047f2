#include "platform/DesktopEntries.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace vettra {

struct DesktopEntries::Index {
    QList<DesktopEntry> entries;    // visible entries, in lookup order
    QStringList lowerNames;         // entries[i].name in lower case
    QHash<QString, int> byPath;     // absolute program or TryExec path (also canonical) -> entry
    QHash<QString, int> byBaseName; // program named without a path -> entry
    QHash<QString, int> byComm;     // any program's base name cut to the kernel's 15 -> entry
};

namespace {

// The kernel keeps at most this many characters of a process name in /proc/pid/comm.
constexpr int kCommLength = 15;

// Resolves the escapes of a desktop-file string value (\s \n \t \r \\).
QString unescapeValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case u's':
            out += u' ';
            break;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'\\':
            out += u'\\';
            break;
        default:
            out += c;
            out += next;
            break; // not an escape: keep both
        }
    }
    return out;
}

bool isTrue(const QString& value) {
    return value == u"true" || value == u"1";
}

QStringList currentLocaleNames() {
    // "de_AT" is tried before "de", as the lookup rules of desktop files ask.
    const QString full = QLocale::system().name();
    QStringList names;
    if (!full.isEmpty() && full != u"C")
        names << full;
    const QString language = full.section(u'_', 0, 0);
    if (!language.isEmpty() && language != full && language != u"C")
        names << language;
    return names;
}

QString readLink(const QString& path) {
    QString target = QFileInfo(path).symLinkTarget();
    // A replaced executable reads as "/usr/bin/app (deleted)"; it is still that program.
    static const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

QString readComm(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace

QString execProgram(const QString& exec) {
    QString program;
    bool quoted = false;
    qsizetype i = 0;
    while (i < exec.size() && exec[i] == u' ')
        ++i;
    for (; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                program += exec[++i];
            } else {
                program += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t')
            break;
        if (c == u'"') {
            quoted = true;
        } else if (c == u'%' && i + 1 < exec.size()) {
            // %% is a literal percent sign; any other field code stands for arguments.
            if (exec[++i] == u'%')
                program += u'%';
        } else {
            program += c;
        }
    }
    return program;
}

bool isInterpreter(const QString& executableBaseName) {
    // Versioned names (python3.11, ruby3.1, php8.2, node18) are the same interpreters.
    static const QRegularExpression interpreters(
        QStringLiteral("^(python|pypy|ruby|perl|php|lua|luajit|tclsh|wish|node|nodejs|java|"
                       "bash|sh|dash|zsh|ksh|mksh|fish|csh|tcsh|electron)[0-9.\\-]*$|"
                       "^(env|deno|bun|gjs|flatpak|dotnet|mono|rscript|busybox|sudo|pkexec|"
                       "xdg-open|gtk-launch)$"),
        QRegularExpression::CaseInsensitiveOption);
    return interpreters.match(executableBaseName).hasMatch();
}

std::optional<DesktopEntry> parseDesktopEntry(const QString& path, const QString& id,
                                              const QStringList& localeNames) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');

    DesktopEntry entry;
    entry.id = id;
    entry.path = path;
    QString type;
    QHash<QString, QString> localizedNames;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (inMainGroup)
                break; // only the first group describes the application
            inMainGroup = line == u"[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = unescapeValue(line.mid(eq + 1).trimmed());
        if (key == u"Type")
            type = value;
        else if (key == u"Name")
            entry.name = value;
        else if (key.startsWith(u"Name[") && key.endsWith(u']'))
            localizedNames.insert(key.mid(5, key.size() - 6), value);
        else if (key == u"Exec")
            entry.exec = value;
        else if (key == u"TryExec")
            entry.tryExec = value;
        else if (key == u"Icon")
            entry.icon = value;
        else if (key == u"Terminal")
            entry.terminal = isTrue(value);
        else if (key == u"NoDisplay")
            entry.noDisplay = isTrue(value);
        else if (key == u"Hidden")
            entry.hidden = isTrue(value);
    }
    if (!sawMainGroup || type != u"Application" || entry.name.isEmpty())
        return std::nullopt;
    for (const QString& locale : localeNames) {
        const QString localized = localizedNames.value(locale);
        if (!localized.isEmpty()) {
            entry.name = localized;
            break;
        }
    }
    entry.program = execProgram(entry.exec);
    return entry;
}

QIcon DesktopEntry::loadIcon() const {
    if (icon.isEmpty())
        return {};
    if (QDir::isAbsolutePath(icon))
        return QFileInfo(icon).isFile() ? QIcon(icon) : QIcon();
    // Some entries name the icon with its file extension; the theme knows it without.
    QString themeName = icon;
    static const QRegularExpression extension(QStringLiteral("\\.(png|svg|svgz|xpm)$"),
                                              QRegularExpression::CaseInsensitiveOption);
    themeName.remove(extension);
    if (!QIcon::hasThemeIcon(themeName))
        return {};
    return QIcon::fromTheme(themeName);
}

QStringList DesktopEntries::standardFolders() {
    QStringList folders;
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    folders << QDir::cleanPath(dataHome + QStringLiteral("/applications"));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts)) {
        if (!QDir::isAbsolutePath(dir))
            continue; // relative entries are invalid and would depend on our working folder
        const QString folder = QDir::cleanPath(dir + QStringLiteral("/applications"));
        if (!folders.contains(folder))
            folders << folder;
    }
    return folders;
}

std::shared_ptr<const DesktopEntries::Index>
DesktopEntries::buildIndex(const QStringList& folders, const QStringList& localeNames) {
    auto index = std::make_shared<Index>();
    QSet<QString> seenIds;
    for (const QString& folder : folders) {
        QList<std::pair<QString, QString>> files; // id, path
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString id = QDir(folder).relativeFilePath(path);
            id.replace(u'/', u'-');
            files.append({id, path});
        }
        std::sort(files.begin(), files.end());
        for (const auto& [id, path] : files) {
            // An id already read from an earlier folder overrides this one, hidden or not.
            if (seenIds.contains(id))
                continue;
            std::optional<DesktopEntry> entry = parseDesktopEntry(path, id, localeNames);
            if (!entry)
                continue;
            seenIds.insert(id);
            if (entry->hidden || entry->noDisplay || entry->terminal)
                continue;
            const int at = int(index->entries.size());
            index->entries.append(*entry);
            index->lowerNames.append(entry->name.toLower());

            // The first entry in lookup order keeps a key.
            const auto keepFirst = [at](QHash<QString, int>& hash, const QString& key) {
                if (!hash.contains(key))
                    hash.insert(key, at);
            };
            for (const QString& program : {entry->program, entry->tryExec}) {
                const QString base = QFileInfo(program).fileName();
                if (program.isEmpty() || isInterpreter(base))
                    continue;
                keepFirst(index->byComm, base.left(kCommLength));
                QString resolved;
                if (QDir::isAbsolutePath(program)) {
                    keepFirst(index->byPath, program);
                    resolved = program;
                } else if (!program.contains(u'/')) {
                    keepFirst(index->byBaseName, program);
                    resolved = QStandardPaths::findExecutable(program);
                }
                // Launchers are often symlinks to the real executable that /proc reports.
                const QString canonical =
                    resolved.isEmpty() ? QString() : QFileInfo(resolved).canonicalFilePath();
                if (!canonical.isEmpty())
                    keepFirst(index->byPath, canonical);
            }
        }
    }
    return index;
}

DesktopEntries::DesktopEntries(QStringList folderList, QObject* parent)
    : QObject(parent)
    , folders(std::move(folderList))
    , build(new QFutureWatcher<std::shared_ptr<const Index>>(this))
    , watcher(new QFileSystemWatcher(this))
    , debounce(new QTimer(this)) {
    connect(build, &QFutureWatcherBase::finished, this, [this] {
        if (build->future().resultCount() > 0)
            index = build->result();
        if (buildAgain) {
            buildAgain = false;
            startBuild();
        }
        watchFolders();
        emit changed();
    });
    // Installing a package touches a folder many times; read it once things settle.
    debounce->setSingleShot(true);
    debounce->setInterval(300);
    connect(debounce, &QTimer::timeout, this, &DesktopEntries::rebuild);
    connect(watcher, &QFileSystemWatcher::directoryChanged, debounce, qOverload<>(&QTimer::start));
    startBuild();
}

DesktopEntries::~DesktopEntries() = default;

DesktopEntries& DesktopEntries::shared() {
    // Parented to the application so that it goes before Qt does; made again if asked later.
    static QPointer<DesktopEntries> instance;
    if (!instance)
        instance = new DesktopEntries(standardFolders(), QCoreApplication::instance());
    return *instance;
}

void DesktopEntries::rebuild() {
    if (build->isRunning())
        buildAgain = true; // the folders changed while they were being read
    else
        startBuild();
}

void DesktopEntries::startBuild() {
    // The worker gets copies and hands back a finished index: nothing is shared while it runs.
    build->setFuture(QtConcurrent::run(&DesktopEntries::buildIndex, folders, currentLocaleNames()));
}

void DesktopEntries::watchFolders() {
    // A missing folder is watched through its nearest existing ancestor, so that its creation
    // is noticed.
    QStringList wanted;
    for (const QString& folder : folders) {
        QString dir = folder;
        while (!QFileInfo(dir).isDir() && dir != QDir::rootPath() && !dir.isEmpty())
            dir = QFileInfo(dir).path();
        if (QFileInfo(dir).isDir())
            wanted << dir;
    }
    wanted.removeDuplicates();
    QStringList stale = watcher->directories();
    for (const QString& dir : std::as_const(wanted)) {
        if (!stale.removeOne(dir))
            watcher->addPath(dir);
    }
    if (!stale.isEmpty())
        watcher->removePaths(stale);
}

QList<DesktopEntry> DesktopEntries::entries() const {
    return index ? index->entries : QList<DesktopEntry>();
}

std::optional<DesktopEntry> DesktopEntries::entryForExecutable(qint64 pid) const {
    if (!index || pid <= 0)
        return std::nullopt;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    const QString exe = readLink(proc + QStringLiteral("/exe"));
    std::optional<int> found;
    if (!exe.isEmpty()) {
        const QString base = QFileInfo(exe).fileName();
        if (isInterpreter(base))
            return std::nullopt;
        if (auto it = index->byPath.constFind(exe); it != index->byPath.constEnd())
            found = *it;
        else if (auto byBase = index->byBaseName.constFind(base);
                 byBase != index->byBaseName.constEnd())
            found = *byBase;
    } else {
        // Another user's process hides its executable but not its name.
        const QString comm = readComm(pid);
        if (comm.isEmpty() || isInterpreter(comm))
            return std::nullopt;
        if (auto it = index->byComm.constFind(comm); it != index->byComm.constEnd())
            found = *it;
    }
    if (!found)
        return std::nullopt;
    return index->entries.at(*found);
}

std::optional<DesktopEntry> DesktopEntries::entryForName(const QString& processName) const {
    if (!index)
        return std::nullopt;
    const QString name = processName.toLower();
    // With no name every entry would "begin with" it; an empty name matches nothing.
    if (name.trimmed().isEmpty())
        return std::nullopt;
    const QString firstWord = name.section(u' ', 0, 0);
    for (qsizetype i = 0; i < index->entries.size(); ++i) {
        const QString& appName = index->lowerNames.at(i);
        if (appName == name || name.startsWith(appName) ||
            (!firstWord.isEmpty() && appName.startsWith(firstWord)))
            return index->entries.at(i);
    }
    return std::nullopt;
}

} // namespace vettra
