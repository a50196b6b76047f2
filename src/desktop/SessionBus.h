#pragma once

#include <QString>

namespace vettra::SessionBus {

// Where the session bus is, as libdbus would find it without starting one: the address in
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when a socket of this user is there.
// Empty when the session has no bus.
QString address();

// Keeps libdbus from starting a bus of its own when the session has none: its "autolaunch"
// runs dbus-launch, a dbus-daemon and whatever that daemon then activates, all of which outlive
// Vettra. With no bus, DBUS_SESSION_BUS_ADDRESS is set to the address where this user's bus would
// be (so nothing is launched and a bus started there later is found), and one line on standard
// error says that Vettra runs without notifications. Returns whether the session has a bus.
// Call before anything in the process uses D-Bus, the QApplication included.
bool preventAutolaunch();

} // namespace vettra::SessionBus
