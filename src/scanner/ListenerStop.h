#pragma once

#include "scanner/ContainerStop.h"
#include "scanner/PortProcess.h"

#include <QtGlobal>

#include <functional>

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

// Stops what holds the port: the container through its engine, off the calling thread; the
// process through terminate. Does nothing for a record that cannot be stopped. A container is
// stopped only while the record's process is still the one listed (pid and start time) and the
// engine confirms again that the port is the container's.
void stopListener(const PortProcess& record, const std::function<void(qint64 pid)>& terminate);

// Stops the record's container as stopListener does and waits for the engine's answer. Blocks
// for as long as the engine takes (seconds, bounded): never on the main thread.
ContainerStop stopContainerNow(const PortProcess& record);

// The record among ports held by pid, or null.
const PortProcess* recordOfPid(const PortList& ports, qint64 pid);
// The record among ports held by the process with this pid and start time, or null.
const PortProcess* recordOfProcess(const PortList& ports, qint64 pid, quint64 startTime);

} // namespace vettra
