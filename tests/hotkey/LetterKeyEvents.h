#pragma once

#include <QKeyEvent>

namespace vettra::test {

// A key event for the key of a letter ('A' to 'Z'), as the window system Vettra is built for
// delivers it. One source file per window system, beside its tests of how keys are told apart.
QKeyEvent letterKeyEvent(char letter, Qt::KeyboardModifiers modifiers, bool autoRepeat = false,
                         QEvent::Type type = QEvent::KeyPress);

} // namespace vettra::test
