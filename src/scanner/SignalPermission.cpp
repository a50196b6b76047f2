/*
 * Answers two questions about a listener whose process cannot be read: may this process signal its
 * owner, and which details stand in for it. maySignalAs decides the first from user ids and one
 * capability, and unreadableListener turns that answer into a shared details object.
 */
#include "scanner/SignalPermission.h"

#include "platform/ProcFs.h"
#include "scanner/ProcessInspector.h"

#include <QHash>

#include <mutex>

#include <unistd.h>

namespace vettra {

namespace {

// CAP_KILL in this process's effective set, from /proc/self/status.
bool hasKillCapability() {
    constexpr int capKill = 5;
    const auto status = procfs::readCapped("self/status", 64 * 1024);
    const auto field = status ? procfs::statusField(*status, "CapEff") : std::nullopt;
    if (!field)
        return false;
    bool ok = false;
    const quint64 caps = field->toULongLong(&ok, 16);
    // The shift binds tighter than the mask: with a mask of hex 20, shifting by 5 leaves 1, so the
    // bit is set.
    return ok && (caps >> capKill & 1) != 0;
}

} // namespace

bool maySignalAs(quint32 uid) {
    // Read once, at the first call; a capability gained or dropped later is not noticed.
    static const bool capable = hasKillCapability();
    return capable || ::getuid() == uid || ::geteuid() == uid;
}

std::shared_ptr<const ProcessDetails> uninspectableListener(quint32 uid) {
    static std::mutex mutex;
    static QHash<quint32, std::shared_ptr<const ProcessDetails>> known;
    {
        std::lock_guard lock(mutex);
        if (auto it = known.constFind(uid); it != known.cend())
            return *it;
    }
    auto details = std::make_shared<ProcessDetails>();
    details->isUninspectable = true;
    details->user = userName(uid);
    std::lock_guard lock(mutex);
    return *known.insert(uid, std::move(details));
}

std::shared_ptr<const ProcessDetails> unreadableListener(quint32 uid) {
    return maySignalAs(uid) ? uninspectableListener(uid) : otherUsersListener(uid);
}

} // namespace vettra
