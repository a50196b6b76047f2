#pragma once

#include "app/AppServices.h"

namespace vettra {

// The real platform pieces: the tray icon, the panel window, the desktop's shortcut (a key grab
// or the portal), the updater, the desktop's notification service and the welcome window.
class AppPlatform : public AppServices {
public:
    // Whether the desktop session is a Wayland one (Qt on Wayland, or through XWayland as
    // PanelPlacement::chooseQtPlatform decided).
    static bool isWaylandSession();

    // The source the settings ask for, its records completed with their processes' details.
    std::shared_ptr<PortSource> portSource(const Defaults& defaults) override;
    NotificationCenter* notificationCenter() override { return nullptr; }

    void applyTaskbarVisibility(bool show) override;
    void setDockActivation(std::function<void()> action) override;
    std::unique_ptr<UpdateController> startUpdater(Defaults& defaults,
                                                   UpdaterUserDriverDelegate& delegate) override;
    std::unique_ptr<TrayItem> makeTrayItem(std::function<void()> onActivated) override;
    std::unique_ptr<Panel> makePanel(PanelContext context) override;
    void requestNotificationPermission() override;
    std::unique_ptr<Hotkey> makeHotkey(std::function<void()> callback, Defaults& defaults) override;
    void startScanner(PortScanner& scanner) override;
    std::unique_ptr<QWidget> makeOnboardingWindow(Defaults& defaults,
                                                  std::function<void()> onDone) override;
    void setOnboardingNotice(const QString& notice) override { onboardingNotice = notice; }
    void present(QWidget& window) override;
    void terminate(qint64 pid, quint64 startTime) override;

private:
    QString onboardingNotice;
};

} // namespace vettra
