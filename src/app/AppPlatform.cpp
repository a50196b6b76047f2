/*
 * Makes the concrete tray item, panel, updater, hotkey, welcome window and port source, and hands
 * them out behind interfaces that the caller then owns. Small adapters fit the updater and the
 * shortcut classes to those interfaces; they keep references to Defaults, which must outlive them.
 * The hotkey depends on the session: a key grab on X11, the desktop's portal on Wayland, with a
 * GNOME custom shortcut as the fallback. The welcome window takes its tray notice when it is made,
 * so the notice has to be set before that.
 */
#include "app/AppPlatform.h"

#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "app/Updater.h"
#include "hotkey/GnomeKeybinding.h"
#include "hotkey/HotkeyLetter.h"
#include "hotkey/HotkeyManager.h"
#include "hotkey/PortalShortcut.h"
#include "notify/NotificationPermission.h"
#include "platform/PanelPlacement.h"
#include "platform/TaskbarVisibility.h"
#include "scanner/DefaultPortSource.h"
#include "scanner/PortScanner.h"
#include "scanner/ProcessTermination.h"
#include "ui/OnboardingView.h"

#include <QGuiApplication>
#include <QWidget>

namespace vettra {

namespace {

class UpdaterController : public UpdateController {
public:
    UpdaterController(Defaults& defaults, UpdaterUserDriverDelegate& delegate)
        : updater(defaults, &delegate) {
        // Started on construction, so whoever receives the controller has a running updater and
        // needs no further call.
        updater.startUpdater();
    }
    void checkForUpdates() override { updater.checkForUpdates(); }
    void holdScheduledChecksWhile(std::function<bool()> held) override {
        updater.setScheduledCheckHold(std::move(held));
    }

private:
    Updater updater;
};

// Passes the work to HotkeyManager and keeps the settings beside it, because only the two together
// tell a shortcut that is switched off from one that was refused.
class GlobalHotkey : public Hotkey {
public:
    GlobalHotkey(std::function<void()> callback, Defaults& store)
        : manager(std::move(callback), store)
        , defaults(store) {}
    void registerHotkey() override { manager.registerHotkey(); }
    void unregisterHotkey() override { manager.unregisterHotkey(); }
    bool matchesKeyEvent(const QKeyEvent& event) const override {
        return manager.matchesKeyEvent(event);
    }
    // Switched on but not grabbed: another program holds the combination.
    ShortcutStatus status() const override {
        if (defaults.value(Settings::hotkeyEnabled) && !manager.isRegistered())
            return {ShortcutStatus::Kind::Refused};
        // An empty status means there is nothing to report: the shortcut is off, or it is grabbed
        // as asked.
        return {};
    }

private:
    HotkeyManager manager;
    Defaults& defaults;
};

// On Wayland no client may grab keys: the desktop's portal binds the shortcut, and the panel
// leaves presses of it to the desktop. GNOME has no such portal; there an entry of its own
// custom shortcuts runs `vettra --toggle`, added on the user's click and kept in step with the
// letter and the switch from then on.
class PortalHotkey : public Hotkey {
public:
    // Whether GNOME's custom shortcuts can be used is settled once, here. Each read or write of
    // the entry in this class depends on it, so other desktops' settings are left alone.
    PortalHotkey(std::function<void()> callback, Defaults& store)
        : shortcut(std::move(callback), store)
        , defaults(store)
        , gnome(GnomeKeybinding::isGnomeSession() && GnomeKeybinding::isSupported()) {}
    void registerHotkey() override {
        shortcut.registerHotkey();
        // Only an entry the user added is touched: it follows the letter, and goes with the switch.
        if (gnome && GnomeKeybinding::isInstalled()) {
            // A changed letter reaches the entry here, by installing it again with the current
            // one.
            if (defaults.value(Settings::hotkeyEnabled))
                GnomeKeybinding::install(letter(), GnomeKeybinding::toggleCommand());
            else
                GnomeKeybinding::remove();
        }
    }
    // The GNOME entry stays. A reload unregisters and then registers, and registerHotkey() updates
    // only an entry it still finds; removing it here would lose the user's shortcut on each change
    // of letter.
    void unregisterHotkey() override { shortcut.unregisterHotkey(); }
    bool matchesKeyEvent(const QKeyEvent&) const override { return false; }
    bool isAvailable() const override {
        using State = PortalShortcut::State;
        // No default case, so a compiler can warn when State gains a value.
        switch (shortcut.state()) {
        case State::Bound:
        case State::NotBound:
        case State::Pending:
            return true;
        // Off says nothing about whether a portal exists, so that is asked separately.
        case State::Off:
            return shortcut.isAvailable() || usesKeybinding();
        case State::NoPortal:
        case State::Refused:
            return usesKeybinding();
        }
        return false;
    }
    ShortcutStatus status() const override {
        using State = PortalShortcut::State;
        using Kind = ShortcutStatus::Kind;
        // Comes before the portal's states: on GNOME a missing or refusing portal is reported as
        // the keybinding way, with whether its entry is there, and not as a failure.
        if (usesKeybinding())
            return {Kind::Keybinding, false, GnomeKeybinding::isInstalled()};
        switch (shortcut.state()) {
        case State::Bound:
            // The desktop may bind another key than the one preferred; only then is its
            // description worth showing.
            if (shortcut.triggerIsPreferred())
                return {};
            return {Kind::Registered, shortcut.canConfigure(), false,
                    shortcut.triggerDescription()};
        case State::Pending:
            return {Kind::Waiting};
        case State::NotBound:
            return {Kind::NotBound, shortcut.canConfigure()};
        // Reached only where the keybinding cannot stand in, since usesKeybinding() takes this
        // state on GNOME.
        case State::Refused:
            return {Kind::Refused};
        // Off, and no portal on a desktop without the keybinding way.
        default:
            return {};
        }
    }
    void changeKey() override { shortcut.configure(); }
    bool addKeybinding() override {
        // Elsewhere than on GNOME this stops at the first operand: nothing is installed and the
        // answer is false.
        return gnome && GnomeKeybinding::install(letter(), GnomeKeybinding::toggleCommand());
    }

private:
    // True where the GNOME entry has to do the portal's work. With gnome set, Refused gives true,
    // while Off gives true only if no portal is available; without it the answer is always false.
    bool usesKeybinding() const {
        using State = PortalShortcut::State;
        const State state = shortcut.state();
        return gnome && (state == State::NoPortal || state == State::Refused ||
                         (state == State::Off && !shortcut.isAvailable()));
    }
    // Read from the settings on each call, so an install uses the letter as it is now.
    char letter() const { return letterForSetting(defaults.value(Settings::hotkeyKey)); }

    PortalShortcut shortcut;
    Defaults& defaults;
    bool gnome;
};

} // namespace

// Under XWayland Qt's platform name is that of X11, so the name alone would miss such a session.
// The name is empty until the QGuiApplication exists, so call this after that.
bool AppPlatform::isWaylandSession() {
    return QGuiApplication::platformName() == QLatin1String("wayland") ||
           PanelPlacement::isThroughXWayland();
}

void AppPlatform::applyTaskbarVisibility(bool show) {
    TaskbarVisibility::instance().apply(show);
}

void AppPlatform::setDockActivation(std::function<void()> action) {
    TaskbarVisibility::instance().setOnActivate(std::move(action));
}

std::unique_ptr<UpdateController> AppPlatform::startUpdater(Defaults& defaults,
                                                            UpdaterUserDriverDelegate& delegate) {
    return std::make_unique<UpdaterController>(defaults, delegate);
}

std::unique_ptr<TrayItem> AppPlatform::makeTrayItem(std::function<void()> onActivated) {
    return std::make_unique<StatusItem>(std::move(onActivated));
}

std::unique_ptr<Panel> AppPlatform::makePanel(PanelContext context) {
    return std::make_unique<PanelWindow>(std::move(context));
}

void AppPlatform::requestNotificationPermission() {
    // The answer is dropped: the launch goes on the same whether permission is given or not.
    NotificationPermission::request([](bool) {});
}

std::unique_ptr<Hotkey> AppPlatform::makeHotkey(std::function<void()> callback,
                                                Defaults& defaults) {
    // Through XWayland a key grab sees only the keys sent to X windows: the session's way holds.
    if (isWaylandSession())
        return std::make_unique<PortalHotkey>(std::move(callback), defaults);
    return std::make_unique<GlobalHotkey>(std::move(callback), defaults);
}

void AppPlatform::startScanner(PortScanner& scanner) {
    scanner.start();
}

std::unique_ptr<QWidget> AppPlatform::makeOnboardingWindow(Defaults& defaults,
                                                           std::function<void()> onDone) {
    OnboardingHooks hooks;
    hooks.trayNotice = onboardingNotice;
    // The qualifier is needed: inside this method the plain name finds the member, which hides the
    // free function of the same name.
    return std::unique_ptr<QWidget>(vettra::makeOnboardingWindow(
        new OnboardingView(defaults, std::move(onDone), std::move(hooks))));
}

void AppPlatform::present(QWidget& window) {
    // Shown first, because activating a window that is not visible has no effect.
    window.show();
    window.raise();
    window.activateWindow();
}

std::shared_ptr<PortSource> AppPlatform::portSource(const Defaults& defaults) {
    return withProcessDetails(defaultPortSource(defaults));
}

// The start time goes with the pid because the system reuses pids, so the number alone may name a
// later process. The result is dropped, so the caller does not learn whether the request
// succeeded.
void AppPlatform::terminate(qint64 pid, quint64 startTime) {
    (void)requestTermination(pid, startTime);
}

} // namespace vettra
