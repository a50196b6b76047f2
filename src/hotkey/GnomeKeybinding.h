#pragma once

#include <QString>

namespace vettra {

// Vettra's own entry among GNOME's custom keyboard shortcuts (gnome-settings-daemon's media-keys
// plugin runs its command at a press), for GNOME sessions where no program may bind a global
// shortcut itself. The entry lives at a path of its own; the user's other shortcuts, and the
// order of the list that names them, are left as they are. Nothing here starts a process or a
// shell: the settings are written through GSettings.
class GnomeKeybinding {
public:
    static inline const QString listSchema =
        QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
    static inline const QString entrySchema =
        QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding");
    static inline const QString listKey = QStringLiteral("custom-keybindings");
    static inline const QString entryPath =
        QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/vettra/");
    static inline const QString entryName = QStringLiteral("Vettra");

    // Whether both schemas are installed, so that the entry can be written and GNOME reads it.
    static bool isSupported();
    // Whether the desktop is GNOME (XDG_CURRENT_DESKTOP names it).
    static bool isGnomeSession();

    // Whether the list names Vettra's entry.
    static bool isInstalled();
    // Writes the entry for Super + Shift + letter and adds it to the list; an entry already
    // there is updated. False when the settings could not be written.
    static bool install(char letter, const QString& command);
    // Takes the entry out of the list and clears it; true when nothing of it is left.
    static bool remove();

    // The entry's trigger in GNOME's notation: "<Super><Shift>p".
    static QString binding(char letter);
    // The command the entry runs: `vettra --toggle` when that name finds this program, else
    // this program's own path, quoted for GNOME's parsing of the command line.
    static QString toggleCommand();
    // text quoted so that a shell-like command-line parser reads it back unchanged.
    static QString quoted(const QString& text);
};

} // namespace vettra
