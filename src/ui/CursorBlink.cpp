#include "ui/CursorBlink.h"

#include <QApplication>
#include <QEvent>

namespace vettra {

CursorBlink::CursorBlink(int timeoutMs, QObject* parent)
    : QObject(parent) {
    idle.setSingleShot(true);
    idle.setInterval(timeoutMs);
    connect(&idle, &QTimer::timeout, this, &CursorBlink::stop);
    qApp->installEventFilter(this);
    idle.start();
}

CursorBlink::~CursorBlink() {
    resume(); // the application's rate is left as it was found
}

bool CursorBlink::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::FocusIn:
        resume();
        idle.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CursorBlink::stop() {
    if (stopped)
        return;
    flashTime = QApplication::cursorFlashTime();
    if (flashTime <= 0)
        return; // it does not blink anyway
    stopped = true;
    // Text fields follow the application's rate as it changes: with none, each shows its
    // cursor steadily and stops its blink timer.
    QApplication::setCursorFlashTime(0);
}

void CursorBlink::resume() {
    if (!stopped)
        return;
    stopped = false;
    QApplication::setCursorFlashTime(flashTime);
}

} // namespace vettra
