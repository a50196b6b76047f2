#pragma once

class QWidget;

namespace vettra {

// The window system's side of taskbar visibility: the mark that keeps one window out of the
// taskbar and the window switcher. One source file per window system (chosen in CMake); where
// there is no such mark, setting it does nothing and no window carries it.
class TaskbarHint {
public:
    // Marks a top-level window to stay out of the taskbar and the switcher (listed false) or takes
    // the mark away (listed true). Works before the window is first shown as well as after.
    static void set(QWidget& window, bool listed);

    // Whether the window carries the mark.
    static bool isSkipping(QWidget& window);
};

} // namespace vettra
