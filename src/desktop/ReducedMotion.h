#pragma once

#include <optional>

namespace vettra::ReducedMotion {

// Whether the desktop asks for less motion, so that transitions are skipped:
// - the widget style's animation duration is zero (styles that follow the desktop's switch, as
//   KDE's Breeze does with "animations off", answer so), or
// - GNOME's org.gnome.desktop.interface "enable-animations" is off, as the desktop portal's
//   settings report it (read once in the background on first use and followed afterwards; until
//   the portal answers, and where there is none, motion stays on).
// Main thread only.
bool isRequested();

// Decides the answer regardless of the desktop (tests); nullopt asks the desktop again.
void setOverride(std::optional<bool> reduced);

} // namespace vettra::ReducedMotion
