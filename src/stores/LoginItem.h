#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace vettra::LoginItem {

// Starting at login is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vettra.desktop.
QString entryPath();

// True exactly when the entry exists and is neither hidden nor switched off.
bool isEnabled();

// Writes (naming programPath() in Exec and TryExec, so that a session skips the entry once the
// program is gone) or removes the entry; false when that failed, or when no
// name for Vettra can be written. Synchronous, and it tells no one: a view whose switch failed to
// change can put the switch back under a QSignalBlocker (or a guard flag) without that starting
// another change.
bool setEnabled(bool on);
bool setEnabled(bool on, const QString& executablePath);

// Why the last change of the entry failed, for the user ("~/.config/autostart is read-only");
// empty once a change has gone through.
QString problem();

// The running executable as the kernel names it, byte for byte ("… (deleted)" once an upgrade
// has replaced the file).
QByteArray runningExecutable();

// Where Vettra is installed, most likely first: the program this build installs, then the
// program the installation's desktop entry names.
QStringList installedPrograms();

// The program an entry should start: the running executable; once an upgrade has replaced it,
// the file now at its path; when that is gone too, or the path is not UTF-8 text (an entry
// holds only text), the first of installed that exists. Nothing when none of them will do.
std::optional<QString> programPath(const QByteArray& running = runningExecutable(),
                                   const QStringList& installed = installedPrograms());

// The value of Exec= that runs executablePath: quoted and escaped by the Desktop Entry rules.
// A path with a % in it is handed to env as its argument: GLib's launcher looks for the
// program named in Exec before it undoes the %% escape, and would not find it.
QString execLine(const QString& executablePath);

} // namespace vettra::LoginItem
