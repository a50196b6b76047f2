#pragma once

namespace vettra::VettraApp {

// Names the application, gives it its version, window icon and translation, and keeps it
// running with no window open (it lives in the tray). Call once, after QApplication exists.
void configure();

} // namespace vettra::VettraApp
