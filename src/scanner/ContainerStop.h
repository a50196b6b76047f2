#pragma once

#include <QString>
#include <QtGlobal>

namespace vettra {

// A listener that a container may hold, as the engine is asked to confirm it.
struct ContainerListener {
    qint64 port = 0;
    QString host;   // the address it is bound to, as lsof -n prints it ("*", "127.0.0.1", ...)
    qint64 pid = 0; // the process that holds it
};

// How asking an engine to stop a listener's container went.
enum class ContainerStop {
    Stopped,      // the engine says it has stopped (or it was not running)
    NotConfirmed, // the engine no longer confirms the listener is the container's: not asked
    Failed,       // the engine refused, failed or did not answer in time
    Replaced,     // the listed process is gone (its pid names another now): not asked
};

} // namespace vettra
