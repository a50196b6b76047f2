// Builds without a window system that has a taskbar mark: windows are listed as the desktop
// decides.
#include "desktop/TaskbarHint.h"

namespace vettra {

void TaskbarHint::set(QWidget&, bool) {}

bool TaskbarHint::isSkipping(QWidget&) {
    return false;
}

} // namespace vettra
