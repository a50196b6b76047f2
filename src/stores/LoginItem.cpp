#include "stores/LoginItem.h"

#include "stores/Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
std::optional<QHash<QString, QString>> readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QHash<QString, QString> keys;
    bool inEntry = false;
    bool sawEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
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

} // namespace

QString execLine(const QString& executablePath) {
    return escapedString(quotedArgument(executablePath));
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
    // The path the kernel ran, absolute and free of symbolic links.
    return setEnabled(on, QCoreApplication::applicationFilePath());
}

bool setEnabled(bool on, const QString& executablePath) {
    const QString path = entryPath();
    if (!on) {
        // Already gone is off; a folder in the entry's place cannot be removed as a file.
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            return true;
        return QFile::remove(path);
    }
    if (executablePath.isEmpty() || !QDir::isAbsolutePath(executablePath))
        return false;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;

    const QString text =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Vettra\n"
                       "Comment=See which processes listen on ports and free them\n"
                       "Exec=%1\n"
                       "Icon=vettra\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(execLine(executablePath));
    // A new file renamed into place: a crash leaves the old entry or the new one, never half.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

} // namespace vettra::LoginItem
