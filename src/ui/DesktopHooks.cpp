/*
 * Connects the default desktop hooks to QDesktopServices, LoginItem and NotificationPermission.
 */
#include "ui/DesktopHooks.h"

#include "notify/NotificationPermission.h"
#include "stores/LoginItem.h"

#include <QDesktopServices>

namespace vettra {

void DesktopHooks::defaultOpenUrl(const QUrl& url) {
    QDesktopServices::openUrl(url);
}
bool DesktopHooks::defaultLoginItemIsEnabled() {
    // Reads the entry's file anew on each call, so changes made outside the application are seen.
    return LoginItem::isEnabled();
}
bool DesktopHooks::defaultLoginItemSetEnabled(bool on) {
    // After a false, defaultLoginItemProblem() gives the reason.
    return LoginItem::setEnabled(on);
}
QString DesktopHooks::defaultLoginItemProblem() {
    return LoginItem::problem();
}
void DesktopHooks::defaultPermissionCheck(std::function<void(bool)> then) {
    NotificationPermission::check(std::move(then));
}
void DesktopHooks::defaultPermissionRequest(std::function<void(bool)> then) {
    NotificationPermission::request(std::move(then));
}

} // namespace vettra
