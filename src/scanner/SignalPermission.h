#pragma once

#include "scanner/ProcessDetails.h"

#include <QtGlobal>

#include <memory>

namespace vettra {

// Whether this process may signal a process whose real or saved user id is uid, by the rules of
// kill(2): its own real or effective user id is uid, or it has CAP_KILL.
bool maySignalAs(quint32 uid);

// The details of a listener of a process this user may signal but cannot inspect: its owner
// only. The same object for the same owner, so unchanged listings compare equal.
std::shared_ptr<const ProcessDetails> uninspectableListener(quint32 uid);

// The details of a listener whose holding process cannot be read, owned by uid: another user's,
// or one this user may signal but cannot inspect.
std::shared_ptr<const ProcessDetails> unreadableListener(quint32 uid);

} // namespace vettra
