#include "desktop/DesktopEntries.h"

#include "platform/ProcessLaunch.h"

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

struct DesktopIndex::Data {
    QList<DesktopEntry> entries;    // visible entries, in lookup order
    QStringList lowerNames;         // entries[i].name in lower case
    QHash<QString, int> byId;       // desktop file id without ".desktop" -> entry
    QHash<QString, int> byFile;     // the file an entry was read from -> entry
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

// The name rule: the application's lower-case name equals the process name, is a prefix of
// it, or begins with its first word.
bool nameMatches(const QString& appName, const QString& name, const QString& firstWord) {
    return appName == name || name.startsWith(appName) ||
           (!firstWord.isEmpty() && appName.startsWith(firstWord));
}

QString withoutDesktopSuffix(QString id) {
    static const QString suffix = QStringLiteral(".desktop");
    if (id.endsWith(suffix))
        id.chop(suffix.size());
    return id;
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
    return parseDesktopEntry(file.readAll(), path, id, localeNames);
}

std::optional<DesktopEntry> parseDesktopEntry(const QByteArray& contents, const QString& path,
                                              const QString& id, const QStringList& localeNames) {
    const QStringList lines = QString::fromUtf8(contents).split(u'\n');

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

DesktopIndex DesktopEntries::buildIndex(const QStringList& folders,
                                        const QStringList& localeNames) {
    auto index = std::make_shared<DesktopIndex::Data>();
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
            index->byId.insert(withoutDesktopSuffix(entry->id), at);
            index->byFile.insert(QDir::cleanPath(entry->path), at);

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
    return DesktopIndex(std::move(index));
}

DesktopEntries::DesktopEntries(QStringList folderList, QObject* parent)
    : QObject(parent)
    , folders(std::move(folderList))
    , build(new QFutureWatcher<DesktopIndex>(this))
    , watcher(new QFileSystemWatcher(this))
    , debounce(new QTimer(this)) {
    connect(build, &QFutureWatcherBase::finished, this, [this] {
        if (build->future().resultCount() > 0)
            current = build->result();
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

QList<DesktopEntry> DesktopIndex::entries() const {
    return data ? data->entries : QList<DesktopEntry>();
}

std::optional<int> DesktopIndex::executableIndex(qint64 pid, const QString& exe,
                                                 bool exeHidden) const {
    if (!data || pid <= 0)
        return std::nullopt;
    if (!exe.isEmpty()) {
        const QString base = QFileInfo(exe).fileName();
        if (isInterpreter(base))
            return std::nullopt;
        if (auto it = data->byPath.constFind(exe); it != data->byPath.constEnd())
            return *it;
        if (auto it = data->byBaseName.constFind(base); it != data->byBaseName.constEnd())
            return *it;
        return std::nullopt;
    }
    // Another user's process hides its executable but not its name; a zombie, a process on its
    // way out or a kernel thread has no executable, and is no application.
    if (!exeHidden)
        return std::nullopt;
    const QString comm = processShortName(pid);
    if (comm.isEmpty() || isInterpreter(comm))
        return std::nullopt;
    if (auto it = data->byComm.constFind(comm); it != data->byComm.constEnd())
        return *it;
    return std::nullopt;
}

std::optional<DesktopEntry> DesktopIndex::entryForExecutable(qint64 pid) const {
    if (!data || pid <= 0)
        return std::nullopt;
    const ProcessLaunch launch = ProcessLaunch::read(pid);
    const std::optional<int> found =
        executableIndex(pid, launch.executable, launch.executableHidden);
    if (!found)
        return std::nullopt;
    return data->entries.at(*found);
}

QList<int> DesktopIndex::nameIndices(const QString& processName) const {
    QList<int> found;
    if (!data)
        return found;
    const QString name = processName.toLower();
    // With no name every entry would "begin with" it; an empty name matches nothing.
    if (name.trimmed().isEmpty())
        return found;
    const QString firstWord = name.section(u' ', 0, 0);
    for (qsizetype i = 0; i < data->entries.size(); ++i) {
        if (nameMatches(data->lowerNames.at(i), name, firstWord))
            found.append(int(i));
    }
    return found;
}

std::optional<DesktopEntry> DesktopIndex::entryForName(const QString& processName) const {
    const QList<int> found = nameIndices(processName);
    if (found.isEmpty())
        return std::nullopt;
    return data->entries.at(found.first());
}

std::optional<DesktopEntry> DesktopIndex::entryForId(const QString& id) const {
    if (!data)
        return std::nullopt;
    if (auto it = data->byId.constFind(withoutDesktopSuffix(id)); it != data->byId.constEnd())
        return data->entries.at(*it);
    return std::nullopt;
}

std::optional<DesktopEntry> DesktopIndex::entryForDesktopFile(const QString& path) const {
    if (!data || path.isEmpty())
        return std::nullopt;
    // Only a file the index read: the name comes from another process's environment.
    if (auto it = data->byFile.constFind(QDir::cleanPath(path)); it != data->byFile.constEnd())
        return data->entries.at(*it);
    return entryForId(QFileInfo(path).fileName());
}

std::optional<int>
DesktopIndex::applicationIndex(const ProcessLaunch& launch,
                               const std::function<ProcessLaunch(qint64)>& read) const {
    if (!data || !launch.exists)
        return std::nullopt;
    std::optional<ProcessLaunch> parent;
    // A mark the parent carries too was inherited, unless the process runs the parent's own
    // program (a helper process of the application).
    const auto inherited = [&](const auto& sameMark) {
        if (!parent)
            parent = launch.parentPid > 0 ? read(launch.parentPid) : ProcessLaunch();
        if (!parent->exists || !sameMark(*parent))
            return false;
        return launch.executable.isEmpty() || parent->executable != launch.executable;
    };
    // Only a file the index read, by its path or its id: the name comes from the environment
    // of another process, so it is never opened.
    const auto indexOf = [this](const QString& path) -> std::optional<int> {
        if (path.isEmpty())
            return std::nullopt;
        if (auto it = data->byFile.constFind(QDir::cleanPath(path)); it != data->byFile.constEnd())
            return *it;
        const QString id = withoutDesktopSuffix(QFileInfo(path).fileName());
        if (auto it = data->byId.constFind(id); it != data->byId.constEnd())
            return *it;
        return std::nullopt;
    };

    for (const QString& id : scopeApplicationIds(launch.cgroup)) {
        auto it = data->byId.constFind(id);
        if (it == data->byId.constEnd())
            continue;
        if (!inherited([&](const ProcessLaunch& p) { return p.cgroup == launch.cgroup; }))
            return *it;
        break;
    }
    if (const auto gio = indexOf(launch.gioDesktopFile)) {
        // GIO names the process it started; without that, the parent tells.
        const bool launched =
            launch.gioPid ? *launch.gioPid == launch.pid : !inherited([&](const ProcessLaunch& p) {
                return p.gioDesktopFile == launch.gioDesktopFile;
            });
        if (launched)
            return gio;
    }
    if (const auto bamf = indexOf(launch.bamfDesktopFile)) {
        if (!inherited([&](const ProcessLaunch& p) {
                return p.bamfDesktopFile == launch.bamfDesktopFile;
            }))
            return bamf;
    }
    return executableIndex(launch.pid, launch.executable, launch.executableHidden);
}

std::optional<DesktopEntry> DesktopIndex::applicationOf(qint64 pid) const {
    if (!data || pid <= 0)
        return std::nullopt;
    const auto found = applicationIndex(ProcessLaunch::read(pid), &ProcessLaunch::read);
    if (!found)
        return std::nullopt;
    return data->entries.at(*found);
}

std::optional<DesktopEntry>
DesktopIndex::runningApplicationNamed(const QString& processName) const {
    const QList<int> candidates = nameIndices(processName);
    if (candidates.isEmpty())
        return std::nullopt; // no entry has the name: no need to look at the processes
    QHash<int, qsizetype> rank;
    for (qsizetype i = 0; i < candidates.size(); ++i)
        rank.insert(candidates.at(i), i);

    // Parents are asked for again and again; read each process once.
    QHash<qint64, ProcessLaunch> seen;
    const std::function<ProcessLaunch(qint64)> read = [&seen](qint64 pid) {
        auto it = seen.find(pid);
        if (it == seen.end())
            it = seen.insert(pid, ProcessLaunch::read(pid));
        return *it;
    };
    std::optional<qsizetype> best;
    for (const qint64 pid : runningProcessIds()) {
        if (best == 0)
            break;
        const auto found = applicationIndex(read(pid), read);
        if (!found)
            continue;
        if (auto r = rank.constFind(*found); r != rank.constEnd() && (!best || *r < *best))
            best = *r;
    }
    if (!best)
        return std::nullopt;
    return data->entries.at(candidates.at(*best));
}

} // namespace vettra
