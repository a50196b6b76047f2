#include "platform/TaskbarEntryState.h"

namespace vettra {

void TaskbarEntryState::shown(qint64 now, bool mapsActive) {
    shownAt = now;
    fresh = mapsActive;
    awaitingAnswer = false;
    refused = false;
    hasActivated = false;
}

TaskbarEntryState::Action TaskbarEntryState::activated(qint64 now, bool fromOwnWindow) {
    // Focus that comes and goes faster than anyone picks anything is the compositor's, and so is
    // an activation repeated at once without a deactivation between. One repeated later counts:
    // a popup that had the focus meanwhile leaves the window system no deactivation to send.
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
    fresh = false;
}

} // namespace vettra
