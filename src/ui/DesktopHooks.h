#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace vettra {

// What the settings and the welcome view ask of the desktop: the login item, the notification
// permission and a web page opened in the browser. Each defaults to the system's own; an empty
// hook does nothing.
struct DesktopHooks {
    std::function<void(const QUrl&)> openUrl = defaultOpenUrl;
    std::function<bool()> loginItemIsEnabled = defaultLoginItemIsEnabled;
    std::function<bool(bool)> loginItemSetEnabled = defaultLoginItemSetEnabled;
    // Why the last change of the login item failed; empty once one has gone through.
    std::function<QString()> loginItemProblem = defaultLoginItemProblem;
    std::function<void(std::function<void(bool)>)> permissionCheck = defaultPermissionCheck;
    std::function<void(std::function<void(bool)>)> permissionRequest = defaultPermissionRequest;

    static void defaultOpenUrl(const QUrl& url);
    static bool defaultLoginItemIsEnabled();
    static bool defaultLoginItemSetEnabled(bool on);
    static QString defaultLoginItemProblem();
    static void defaultPermissionCheck(std::function<void(bool)> then);
    static void defaultPermissionRequest(std::function<void(bool)> then);
};

} // namespace vettra
