#pragma once

#include "app/AppServices.h"
#include "app/UpdatePrompts.h"
#include "platform/Published.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace vettra {

class Defaults;
class FavoritesStore;
class NotificationManager;
class PortScanner;

// Owns every long-lived object of the application and wires them together at launch. Lives on
// the main thread for the whole run; what it hands out holds it weakly.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(AppServices& services, Defaults& defaults, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence; runs once.
    void applicationDidFinishLaunching();
    void showOnboardingIfNeeded();
    void setupStatusItem();
    void updateBadge(qsizetype count);
    void setupPopover();
    void setupHotkey();
    void reloadHotkey();
    void togglePopover();
    // Opens the panel unless it is open already (a second start of Vettra asks for this).
    void showPopover();
    void checkForUpdates();

    // What the notification and the welcome window say where no tray shows Vettra's icon.
    static QString missingHostAdvice();
    // How long after launch a tray may still come before its absence is reported.
    static constexpr int hostGraceMs = 5000;

    // What the settings panel's actions reach.
    SettingsHooks settingsHooks();

    PortScanner& portScanner() { return *scanner; }
    FavoritesStore& favoritesStore() { return *favorites; }
    NotificationManager& notificationManager() { return *notifications; }
    UpdaterUserDriverDelegate& updatePrompts() { return prompts; }
    QWidget* onboarding() const { return onboardingWindow.get(); }
    TrayItem* trayItem() const { return statusItem.get(); }
    Panel* panel() const { return popover.get(); }

private:
    void postUpdateNotice(const UpdatePrompts::Notice& notice);
    // Says once, by a notification, that no tray shows the icon, if none does now.
    void reportMissingHost();

    AppServices& services;
    Defaults& defaults;
    std::unique_ptr<PortScanner> scanner;
    std::unique_ptr<FavoritesStore> favorites;
    std::unique_ptr<NotificationManager> notifications;
    std::unique_ptr<Hotkey> hotkey;
    std::unique_ptr<TrayItem> statusItem;
    std::unique_ptr<Panel> popover;
    std::unique_ptr<RemoteHosts> remoteHosts;
    Cancellable badgeCancellable;
    std::unique_ptr<UpdateController> updaterController;
    std::unique_ptr<QWidget> onboardingWindow;
    UpdatePrompts prompts;
    bool launched = false;
    bool hostLookOver = false;
    bool missingHostReported = false;
};

} // namespace vettra
