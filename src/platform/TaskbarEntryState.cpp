#include "platform/TaskbarEntryState.h"

namespace vettra {

void TaskbarEntryState::shown(qint64 now, bool mapsActive) {
    shownAt = now;
    fresh = mapsActive;
    awaitingAnswer = false;
    active = false;
    refused = false;
    hasActivated = false;
}

TaskbarEntryState::Action TaskbarEntryState::activated(qint64 now, bool fromOwnWindow) {
    if (active)
        return {};
    active = true;
    // Focus that comes and goes faster than anyone picks anything is the compositor's.
    const bool bounce = hasActivated && now - lastActivationAt < answerMs;
    hasActivated = true;
    lastActivationAt = now;
    if (awaitingAnswer && now - requestedAt < answerMs) {
        // Focused right back after the request: the compositor keeps the window up. Asking again
        // would only be answered the same way.
        awaitingAnswer = false;
        refused = true;
        return {};
    }
    awaitingAnswer = false;
    if (bounce)
        return {};
    const bool mapping = fresh && now - shownAt < answerMs;
    fresh = false;
    Action action;
    action.openPanel = !mapping && !fromOwnWindow;
    action.minimize = !refused;
    if (action.minimize) {
        awaitingAnswer = true;
        requestedAt = now;
    }
    return action;
}

void TaskbarEntryState::deactivated(qint64) {
    active = false;
    fresh = false;
}

} // namespace vettra
