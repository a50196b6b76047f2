/*
 * Turns the raw text of a process's /proc files into hints about which application it belongs to.
 * The path that cgroupPath picks out is what scopeApplicationIds searches for an application unit,
 * while environValue looks up single variables independently. These functions work only on the
 * text passed in and keep no state.
 */
#include "platform/ProcessLaunch.h"

#include <QByteArray>
#include <QList>

namespace vettra {
namespace {

// systemd's unit-name escapes: \xNN stands for one byte.
QString unescapeUnit(const QString& text) {
    // Collected as bytes and decoded at the end, since one character may span several escapes:
    // \xc3\xa9 gives é.
    QByteArray out;
    const QByteArray in = text.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            const int byte = in.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(byte));
                i += 3;
                continue;
            }
        }
        // An incomplete or non-hex escape is kept as it stands.
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

} // namespace

QString cgroupPath(const QByteArray& procCgroup) {
    QString systemd;
    for (const QByteArray& line : procCgroup.split('\n')) {
        // Returns at once, so the unified line wins even when a name=systemd line came before it.
        if (line.startsWith("0::"))
            return QString::fromUtf8(line.mid(3));
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second > 0 && line.mid(first + 1, second - first - 1) == "name=systemd")
            systemd = QString::fromUtf8(line.mid(second + 1));
    }
    return systemd;
}

QStringList scopeApplicationIds(const QString& path) {
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    // Walks from the innermost unit outwards; the first application unit found decides.
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        const QString& unit = *it;
        if (!unit.startsWith(QStringLiteral("app-")))
            continue;
        QString body;
        if (unit.endsWith(QStringLiteral(".scope"))) {
            // Drops "app-" (4) and ".scope" (6): app-gnome-firefox\x2desr-12.scope leaves
            // gnome-firefox\x2desr-12, and cutting the random part leaves gnome-firefox\x2desr.
            // The readings are then gnome-firefox-esr and firefox-esr.
            body = unit.mid(4, unit.size() - 4 - 6);
            // A scope always ends in a random part of the launcher's choosing.
            const qsizetype dash = body.lastIndexOf(u'-');
            if (dash > 0)
                body.truncate(dash);
        } else if (unit.endsWith(QStringLiteral(".service"))) {
            body = unit.mid(4, unit.size() - 4 - 8);
            const qsizetype at = body.indexOf(u'@');
            if (at >= 0)
                body.truncate(at);
        } else {
            continue;
        }
        // "launcher-id" or "id": the id's own dashes are escaped, so a plain dash separates the
        // launcher; launchers that left them plain give several readings, longest first.
        const QStringList words = body.split(u'-', Qt::SkipEmptyParts);
        QStringList ids;
        for (qsizetype from = 0; from < words.size(); ++from) {
            // Unescaped only after the split, or the id's own dashes would count as separators.
            const QString id = unescapeUnit(words.mid(from).join(u'-'));
            if (!id.isEmpty() && !ids.contains(id))
                ids << id;
        }
        return ids;
    }
    return {};
}

std::optional<QString> environValue(const QByteArray& environment, const QByteArray& name) {
    // With the '=' included, GIO_LAUNCHED_DESKTOP_FILE does not match
    // GIO_LAUNCHED_DESKTOP_FILE_PID. A variable set to nothing gives an empty string, not nullopt.
    const QByteArray prefix = name + '=';
    for (const QByteArray& entry : environment.split('\0')) {
        if (entry.startsWith(prefix))
            return QString::fromUtf8(entry.mid(prefix.size()));
    }
    return std::nullopt;
}

} // namespace vettra
