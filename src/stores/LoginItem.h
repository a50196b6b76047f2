#pragma once

#include <QString>

namespace vettra::LoginItem {

// Starting at login is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vettra.desktop.
QString entryPath();

// True exactly when the entry exists and is neither hidden nor switched off.
bool isEnabled();

// Writes (with the running executable as Exec) or removes the entry; false when that failed.
// Synchronous, and it tells no one: a view whose switch failed to change can put the switch
// back under a QSignalBlocker (or a guard flag) without that starting another change.
bool setEnabled(bool on);
bool setEnabled(bool on, const QString& executablePath);

// The value of Exec= that runs executablePath: quoted and escaped by the Desktop Entry rules.
QString execLine(const QString& executablePath);

} // namespace vettra::LoginItem
