#pragma once

#include "scanner/ContainerStop.h"
#include "scanner/PortProcess.h"
#include "scanner/ProcessTermination.h"

#include <QtGlobal>

#include <functional>
#include <optional>

namespace vettra {

// How the holder of a listed port is stopped.
enum class StopRoute {
    Process,   // the process is signalled
    Container, // its container is stopped through the engine's API
    None,      // nothing here may stop it: another user's process, or an engine's proxy whose
               // container the engine would not name (stopping the proxy leaves the container)
};

StopRoute stopRoute(const PortProcess& record);
inline bool canBeStopped(const PortProcess& record) {
    return stopRoute(record) != StopRoute::None;
}

// The one way a listener is stopped: the panel, the notification's Kill and vettra-cli kill all
// stop through it, and only here is it decided how. A process is signalled through the start-time
// check (SIGTERM now, SIGKILL 1.5 s later if it is still the process listed). A container's port
// is freed by stopping the container through its engine, never by signalling its proxy, and only
// while the record's process is still the one listed (pid and start time) and the engine confirms
// again that the port is the container's. A port nothing here may free is left alone.
class ListenerStop {
public:
    // Signals a process through the start-time check and returns at once, with a handle to learn
    // how it went (requestTermination, unless a test stands in for it).
    using Terminate = std::function<Termination(qint64 pid, std::optional<quint64> startTime)>;

    explicit ListenerStop(Terminate terminate = {});

    // Whether a container stop is waited for: the engine answers once the container has
    // stopped, which takes it seconds.
    enum Wait {
        ReturnAtOnce,  // it runs off the calling thread and nobody hears the answer
        WaitForEngine, // it runs on the calling thread: never the main thread
    };

    // What a stop set going.
    struct Started {
        StopRoute route = StopRoute::None;
        std::optional<Termination> termination; // the signalled process's
        std::optional<ContainerStop> container; // the engine's answer, when it was waited for
    };

    // Stops what holds the record's port.
    Started start(const PortProcess& record, Wait wait = ReturnAtOnce) const;

    // Stops every process that holds the record's port, each as its own record would be
    // stopped (a process through its start time, a container's proxy through its engine), so
    // that the port is freed and not only its first holder stopped; the record's own first.
    QList<Started> startEvery(const PortProcess& record, Wait wait = ReturnAtOnce) const;

    // A record for each process that holds the record's port, the record itself first; the
    // record alone when its source told no other holder.
    static PortList holderRecords(const PortProcess& record);

    // Stops the process announced with this pid and start time: as its record among listed
    // decides while it is listed; a process no longer listed is signalled through the start-time
    // check, which leaves alone whatever has its pid by then.
    Started startAnnounced(const PortList& listed, qint64 pid, quint64 startTime) const;

private:
    Terminate terminate;
};

} // namespace vettra
