#pragma once

#include <QString>

namespace vettra::LoginItem {

// Starting at login is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vettra.desktop.
QString entryPath();

// True exactly when the entry exists and is neither hidden nor switched off.
bool isEnabled();

// Writes (with the running executable as Exec) or removes the entry; false when that failed.
bool setEnabled(bool on);
bool setEnabled(bool on, const QString& executablePath);

} // namespace vettra::LoginItem
