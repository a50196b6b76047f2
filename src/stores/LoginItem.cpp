#include "stores/LoginItem.h"

#include "platform/ProcessLaunch.h"
#include "stores/Defaults.h"
#include "stores/StoredFile.h"

#include <QCoreApplication>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

namespace vettra::LoginItem {

namespace {

// One argument of an Exec line: quoted, with the characters the quoting rules reserve escaped,
// a literal % doubled so it is not taken for a field code.
QString quotedArgument(const QString& argument) {
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            out += u'\\';
        else if (c == u'%')
            out += u'%';
        out += c;
    }
    out += u'"';
    return out;
}

// A value of type string: backslashes and control characters escaped. Applied after the
// quoting, since readers undo it first.
QString escapedString(const QString& value) {
    QString out;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The keys of the "Desktop Entry" group, or nothing when the file cannot be read as an entry.
// Only a regular file of at most 1 MiB is read: a FIFO or a device in its place is not waited on.
std::optional<QHash<QString, QString>> readEntry(const QString& path) {
    const StoredFile file = StoredFile::read(path);
    if (!file.isRead())
        return std::nullopt;
    QHash<QString, QString> keys;
    bool inEntry = false;
    bool sawEntry = false;
    for (const QByteArray& bytes : file.bytes.split('\n')) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            sawEntry = sawEntry || inEntry;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inEntry || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (!keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed());
    }
    if (!sawEntry)
        return std::nullopt;
    return keys;
}

// Why the last change of the entry failed; empty once one has gone through.
QString& lastProblem() {
    static QString problem;
    return problem;
}

// Whether that problem lies in the files (it goes when they are put right), rather than in what
// an entry would name.
bool& lastProblemIsInTheFiles() {
    static bool inTheFiles = false;
    return inTheFiles;
}

QString tr(const char* text) {
    return QCoreApplication::translate("vettra::LoginItem", text);
}

bool failed(const QString& why, bool inTheFiles = true) {
    lastProblem() = why;
    lastProblemIsInTheFiles() = inTheFiles;
    return false;
}

// Why a file could not be put at path or taken away: the file or its folder read-only, or what
// the system said.
QString whyNotChanged(const QString& path, const QString& systemSays) {
    const QFileInfo file(path);
    if (file.isDir())
        return tr("%1 is a folder").arg(StoredFile::shownPath(path));
    if (!QFileInfo(file.absolutePath()).isWritable())
        return tr("%1 is read-only").arg(StoredFile::shownPath(file.absolutePath()));
    if (file.exists() && !file.isWritable())
        return tr("%1 is read-only").arg(StoredFile::shownPath(path));
    return tr("%1 cannot be written: %2").arg(StoredFile::shownPath(path), systemSays);
}

// Whether something would still keep an entry from being written at path: a read-only folder or
// file, a folder, a FIFO or a device in its place, a full disk.
bool isInTheWay(const QString& path) {
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    if (file.isDir() || (folder.exists() && !folder.isWritable()) ||
        (file.exists() && !file.isWritable()))
        return true;
    if (StoredFile::read(path).state == StoredFile::State::NotAFile)
        return true;
    return folder.exists() && StoredFile::isFull(folder.absoluteFilePath());
}

bool changed() {
    lastProblem().clear();
    return true;
}

} // namespace

QString problem() {
    // Said until the cause is gone: a folder or file made writable again, the thing in the
    // entry's place taken away, room made on the disk.
    if (!lastProblem().isEmpty() && lastProblemIsInTheFiles() && !isInTheWay(entryPath()))
        lastProblem().clear();
    return lastProblem();
}

QString execLine(const QString& executablePath) {
    QString line = quotedArgument(executablePath);
    if (executablePath.contains(u'%'))
        line = QStringLiteral("/usr/bin/env ") + line;
    return escapedString(line);
}

QByteArray runningExecutable() {
    return ownExecutable();
}

QStringList installedPrograms() {
    QStringList programs{QStringLiteral(VETTRA_INSTALL_BINDIR "/vettra")};
    // The entry the application menu starts Vettra from, where the system keeps it.
    QStringList folders = qEnvironmentVariable("XDG_DATA_DIRS").split(u':', Qt::SkipEmptyParts);
    if (folders.isEmpty())
        folders = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    folders.prepend(QStringLiteral(VETTRA_INSTALL_DATADIR));
    for (const QString& folder : std::as_const(folders)) {
        if (!QDir::isAbsolutePath(folder))
            continue;
        const auto entry = readEntry(folder + QStringLiteral("/applications/vettra.desktop"));
        if (!entry)
            continue;
        const QString program = entry->value(QStringLiteral("Exec")).section(u' ', 0, 0);
        if (program.isEmpty() || program.contains(u'"') || program.contains(u'%'))
            continue;
        const QString found =
            QDir::isAbsolutePath(program) ? program : QStandardPaths::findExecutable(program);
        if (!found.isEmpty() && !programs.contains(found))
            programs.append(found);
    }
    return programs;
}

std::optional<QString> programPath(const QByteArray& running, const QStringList& installed) {
    auto usable = [](const QByteArray& path) -> std::optional<QString> {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(path);
        // An entry is UTF-8 text: a path that is not cannot be written byte for byte.
        if (utf8.hasError() || text.isEmpty() || !QDir::isAbsolutePath(text))
            return std::nullopt;
        const QFileInfo info(text);
        if (!info.isFile() || !info.isExecutable())
            return std::nullopt;
        return text;
    };
    if (const auto path = usable(running))
        return path;
    // The kernel's name for an executable whose file was replaced or removed.
    static const QByteArray deleted = QByteArrayLiteral(" (deleted)");
    if (running.endsWith(deleted)) {
        if (const auto path = usable(running.chopped(deleted.size())))
            return path;
    }
    for (const QString& program : installed) {
        if (const auto path = usable(QFile::encodeName(program)))
            return path;
    }
    return std::nullopt;
}

QString entryPath() {
    return Defaults::configHome() + QStringLiteral("/autostart/vettra.desktop");
}

bool isEnabled() {
    const auto entry = readEntry(entryPath());
    if (!entry)
        return false;
    return entry->value(QStringLiteral("Hidden")) != QStringLiteral("true") &&
           entry->value(QStringLiteral("X-GNOME-Autostart-enabled")) != QStringLiteral("false");
}

bool setEnabled(bool on) {
    if (!on)
        return setEnabled(false, QString());
    const auto program = programPath();
    if (!program)
        return failed(tr("no installed Vettra was found to start"), false);
    return setEnabled(true, *program);
}

bool setEnabled(bool on, const QString& executablePath) {
    const QString path = entryPath();
    if (!on) {
        // Already gone is off; a folder in the entry's place cannot be removed as a file.
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            return changed();
        QFile entry(path);
        if (!entry.remove())
            return failed(whyNotChanged(path, entry.errorString()));
        return changed();
    }
    if (executablePath.isEmpty() || !QDir::isAbsolutePath(executablePath))
        return failed(tr("no installed Vettra was found to start"), false);
    // env, which carries a path with a %, would take one with an = as a variable to set.
    if (executablePath.contains(u'%') && executablePath.contains(u'='))
        return failed(tr("Vettra's path cannot be written in an entry"), false);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return failed(tr("%1 cannot be made").arg(StoredFile::shownPath(folder)));

    const QString text =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Vettra\n"
                       "Comment=See which processes listen on ports and free them\n"
                       "Exec=%1\n"
                       // Once the program is gone (uninstalled), the session skips the entry.
                       "TryExec=%2\n"
                       "Icon=vettra\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(execLine(executablePath), escapedString(executablePath));
    // A new file renamed into place: a crash leaves the old entry or the new one, never half. The
    // rename would go to where a symbolic link points: never over a device or a FIFO.
    if (const StoredFile current = StoredFile::read(path);
        current.state == StoredFile::State::NotAFile)
        return failed(StoredFile::shownPath(path) + QLatin1Char(' ') + current.problem());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(whyNotChanged(path, file.errorString()));
    const QByteArray bytes = text.toUtf8();
    // Flushed first: Qt's commit reports success when its buffered bytes found no room at the
    // end, and would leave an empty entry.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit())
        return failed(whyNotChanged(path, file.errorString()));
    return changed();
}

} // namespace vettra::LoginItem
