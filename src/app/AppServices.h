#pragma once

#include "scanner/ListenerStop.h"
#include "ui/SettingsView.h"

#include <QRect>
#include <QtGlobal>

#include <functional>
#include <memory>

class QKeyEvent;
class QWidget;

namespace vettra {

class Defaults;
class FavoritesStore;
class NotificationCenter;
class PortScanner;
class PortSource;
class UpdaterUserDriverDelegate;

// The tray icon as the delegate drives it.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    // The orange dot beside the symbol.
    virtual void setBadgeVisible(bool visible) = 0;
    // Where the icon is on screen (a 1 × 1 square where only the point of the last activation
    // is known); empty when the tray does not say.
    virtual QRect geometry() const = 0;
    // Whether a tray shows the icon at all.
    virtual bool hasHost() const { return true; }
    // What to do when a tray appears or goes away.
    // By value: an override keeps it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void setOnHostChanged(std::function<void()> action) { (void)action; }
};

// The window that holds the panel for the whole run.
class Panel {
public:
    virtual ~Panel() = default;
    virtual bool isShown() const = 0;
    // Shows it below the anchor (near the pointer when the anchor is empty) and gives it focus.
    virtual void showBelow(const QRect& anchor) = 0;
    // Shows it centred near the top of the screen, where no tray shows Vettra's icon.
    virtual void showCentred() { showBelow(QRect()); }
    virtual void close() = 0;
    // Whether it closed a moment ago because it lost the focus: a click on the tray takes the
    // focus from the panel on some desktops before the tray's activation arrives, and that
    // activation must not open it again.
    virtual bool justClosedByFocusLoss() const { return false; }
};

// The global shortcut.
class Hotkey {
public:
    virtual ~Hotkey() = default;
    virtual void registerHotkey() = 0;
    virtual void unregisterHotkey() = 0;
    virtual bool matchesKeyEvent(const QKeyEvent& event) const = 0;
    // Whether this desktop lets the shortcut be registered at all (Settings shows the command to
    // bind instead where it does not).
    virtual bool isAvailable() const { return true; }
    // What the desktop made of it, for the settings row.
    virtual ShortcutStatus status() const { return {}; }
    // Opens the desktop's own window for the key, where it has one.
    virtual void changeKey() {}
    // Adds it to the desktop's own shortcuts, where those run it; false when not written.
    virtual bool addKeybinding() { return false; }
};

// The running update checks.
class UpdateController {
public:
    virtual ~UpdateController() = default;
    virtual void checkForUpdates() = 0;
    // Scheduled checks wait while held() is true.
    // By value: an override keeps it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void holdScheduledChecksWhile(std::function<bool()> held) { (void)held; }
};

// What the panel needs from the delegate.
struct PanelContext {
    PortScanner& scanner;
    FavoritesStore& favorites;
    Defaults& defaults;
    std::function<SettingsHooks()> settingsHooks;
    // Whether a key press inside the open panel is the global shortcut, and what it then does.
    std::function<bool(const QKeyEvent&)> isShortcut;
    std::function<void()> onShortcut;
    // The remote hosts whose sections follow the local ones; none: no sections.
    RemoteHosts* remoteHosts = nullptr;
};

// The platform pieces the delegate wires together, behind one seam so that the launch can be
// followed with fakes. AppPlatform is the real one.
class AppServices {
public:
    virtual ~AppServices() = default;

    // Where the scanner's records come from, for these settings (null: the platform's default
    // source), and where notifications go (null: the notification manager's own centre on the
    // session bus).
    virtual std::shared_ptr<PortSource> portSource(const Defaults& defaults) = 0;
    virtual NotificationCenter* notificationCenter() = 0;

    // Whether Vettra appears in the taskbar and the window switcher.
    virtual void applyTaskbarVisibility(bool show) = 0;
    // What activating Vettra's own taskbar entry does.
    // By value: an override keeps it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void setDockActivation(std::function<void()> action) { (void)action; }
    // Creates the update checks, already started, asking the delegate how to show an update.
    virtual std::unique_ptr<UpdateController> startUpdater(Defaults& defaults,
                                                           UpdaterUserDriverDelegate& delegate) = 0;
    virtual std::unique_ptr<TrayItem> makeTrayItem(std::function<void()> onActivated) = 0;
    virtual std::unique_ptr<Panel> makePanel(PanelContext context) = 0;
    // Asks for the notification permission; the answer is not used.
    virtual void requestNotificationPermission() = 0;
    virtual std::unique_ptr<Hotkey> makeHotkey(std::function<void()> callback,
                                               Defaults& defaults) = 0;
    virtual void startScanner(PortScanner& scanner) = 0;
    // The welcome window (not yet shown), reading the shortcut's letter and the donation address
    // from defaults; onDone is its "Get Started".
    virtual std::unique_ptr<QWidget> makeOnboardingWindow(Defaults& defaults,
                                                          std::function<void()> onDone) = 0;
    // A line the welcome window shows under its greeting (empty: none).
    virtual void setOnboardingNotice(const QString& notice) { (void)notice; }
    // Shows the window in front and gives it the focus, taking it from other applications.
    virtual void present(QWidget& window) = 0;
    // How listeners are stopped (a test stands in for the signals it sends).
    virtual ListenerStop listenerStop() { return ListenerStop(); }
};

} // namespace vettra
