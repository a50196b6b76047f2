// GLib's headers name struct fields "signals", which Qt defines as a keyword: they come first.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "hotkey/GnomeKeybinding.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>

namespace vettra {

namespace {

// Both deleters run only for a non-null pointer, so an empty Settings or schema handle needs no
// check before it goes out of scope.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};

// The schema if it is installed with the keys named; GSettings aborts the program for a schema
// it does not know, so nothing is opened without this.
std::unique_ptr<GSettingsSchema, SchemaUnref> lookup(const QString& id,
                                                     std::initializer_list<const char*> keys) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    // TRUE searches the parent sources as well, so a schema installed in any directory of the
    // default source chain is found.
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, id.toUtf8().constData(), TRUE));
    if (!schema)
        return nullptr;
    // GSettings also aborts on a key its schema lacks, so a schema missing one of the keys counts
    // as not installed.
    for (const char* key : keys)
        if (!g_settings_schema_has_key(schema.get(), key))
            return nullptr;
    return schema;
}

Settings listSettings() {
    auto schema = lookup(GnomeKeybinding::listSchema, {"custom-keybindings"});
    if (!schema)
        return nullptr;
    // No path is passed because this schema has a fixed one. The GSettings object keeps its own
    // reference to the schema, so the local handle may be released on return.
    return Settings(g_settings_new_full(schema.get(), nullptr, nullptr));
}

Settings entrySettings() {
    auto schema = lookup(GnomeKeybinding::entrySchema, {"name", "command", "binding"});
    if (!schema)
        return nullptr;
    // The entry schema is relocatable: it describes any custom shortcut, and the path selects
    // which one is read and written.
    return Settings(g_settings_new_full(schema.get(), nullptr,
                                        GnomeKeybinding::entryPath.toUtf8().constData()));
}

QStringList listed(GSettings* list) {
    QStringList paths;
    gchar** values = g_settings_get_strv(list, "custom-keybindings");
    for (gchar** value = values; value && *value; ++value)
        paths << QString::fromUtf8(*value);
    g_strfreev(values);
    return paths;
}

bool setListed(GSettings* list, const QStringList& paths) {
    // bytes owns the UTF-8 text that values merely points into, so it has to outlive the
    // g_settings_set_strv call.
    std::vector<QByteArray> bytes;
    bytes.reserve(std::size_t(paths.size()));
    std::vector<const gchar*> values;
    for (const QString& path : paths) {
        bytes.push_back(path.toUtf8());
        values.push_back(bytes.back().constData());
    }
    // GLib finds the end of the array by this null; with no paths it is the sole element, which
    // stores an empty list.
    values.push_back(nullptr);
    return g_settings_set_strv(list, "custom-keybindings", values.data());
}

bool setString(GSettings* settings, const char* key, const QString& value) {
    return g_settings_set_string(settings, key, value.toUtf8().constData());
}

} // namespace

bool GnomeKeybinding::isSupported() {
    return lookup(listSchema, {"custom-keybindings"}) &&
           lookup(entrySchema, {"name", "command", "binding"});
}

bool GnomeKeybinding::isGnomeSession() {
    // The variable is a colon-separated list: "ubuntu:GNOME" splits into "ubuntu" and "GNOME" and
    // matches, while "GNOME-Classic" alone does not, since whole names are compared.
    const QStringList desktops =
        QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'));
    return desktops.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
}

bool GnomeKeybinding::isInstalled() {
    Settings list = listSettings();
    return list && listed(list.get()).contains(entryPath);
}

bool GnomeKeybinding::install(char letter, const QString& command) {
    const QString trigger = binding(letter);
    Settings list = listSettings();
    Settings entry = entrySettings();
    if (!list || !entry || trigger.isEmpty())
        return false;
    // The entry first, so that GNOME never reads a listed entry without its command.
    bool written = setString(entry.get(), "name", entryName) &&
                   setString(entry.get(), "command", command) &&
                   setString(entry.get(), "binding", trigger);
    // The list is read afresh and only appended to, which keeps the user's shortcuts in order; a
    // path already present is not added twice.
    QStringList paths = listed(list.get());
    if (written && !paths.contains(entryPath)) {
        paths << entryPath;
        written = setListed(list.get(), paths);
    }
    // Setters may return before the backend has stored the value, so this waits for pending writes
    // before the list is read back.
    g_settings_sync();
    return written && isInstalled();
}

bool GnomeKeybinding::remove() {
    Settings list = listSettings();
    Settings entry = entrySettings();
    if (!list || !entry)
        return false;
    // Reverse order of install(): the path leaves the list first, and the entry is cleared only if
    // that succeeded, so a listed entry is not left without its command. An unlisted entry is
    // still cleared.
    QStringList paths = listed(list.get());
    bool done = true;
    if (paths.removeAll(entryPath) > 0)
        done = setListed(list.get(), paths);
    if (done) {
        g_settings_reset(entry.get(), "name");
        g_settings_reset(entry.get(), "command");
        g_settings_reset(entry.get(), "binding");
    }
    g_settings_sync();
    return done && !isInstalled();
}

QString GnomeKeybinding::binding(char letter) {
    if (letter < 'A' || letter > 'Z')
        return {};
    // The letter is lowered by its offset: 'P' is 15 past 'A', which gives 'p' and
    // "<Super><Shift>p".
    return QStringLiteral("<Super><Shift>") + QChar::fromLatin1(char(letter - 'A' + 'a'));
}

// A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
QString GnomeKeybinding::quoted(const QString& text) {
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == QLatin1Char('\''))
            out += QStringLiteral("'\\''");
        else
            out += c;
    }
    return out + QLatin1Char('\'');
}

QString GnomeKeybinding::toggleCommand() {
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    // Canonical paths resolve symbolic links, so a link on the PATH that leads to this program
    // counts as a match. Both paths are empty when nothing resolves, hence the isEmpty() test
    // below.
    const QString found =
        QFileInfo(QStandardPaths::findExecutable(QStringLiteral("vettra"))).canonicalFilePath();
    const QString program =
        !self.isEmpty() && found == self ? QStringLiteral("vettra") : quoted(self);
    return program + QStringLiteral(" --toggle");
}

} // namespace vettra
