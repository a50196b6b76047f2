#pragma once

#include <functional>

namespace vettra::NotificationPermission {

// Authorized exactly while a notification server answers on the session bus. Both deliver their
// answer later on the main thread and never block it; there is no prompt on Linux, so request
// checks again.
void check(std::function<void(bool)> then);
void request(std::function<void(bool)> then);

} // namespace vettra::NotificationPermission
