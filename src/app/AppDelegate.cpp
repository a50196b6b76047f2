#include "app/AppDelegate.h"

#include "notify/NotificationManager.h"
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace vettra {

AppDelegate::AppDelegate(AppServices& appServices, Defaults& store, QObject* parent)
    : QObject(parent)
    , services(appServices)
    , defaults(store)
    , scanner(std::make_unique<PortScanner>(services.portSource(store)))
    , favorites(std::make_unique<FavoritesStore>(defaults))
    , notifications(std::make_unique<NotificationManager>(services.notificationCenter()))
    , prompts([self = QPointer<AppDelegate>(this)](const UpdatePrompts::Notice& notice) {
        if (self)
            self->postUpdateNotice(notice);
    }) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    if (launched)
        return;
    launched = true;

    // Vettra's own taskbar entry stands for the panel, as a click on the tray icon does.
    services.setDockActivation([self = QPointer<AppDelegate>(this)] {
        if (self)
            self->showPopover();
    });
    services.applyTaskbarVisibility(defaults.value(Settings::showInDock));
    updaterController = services.startUpdater(defaults, prompts);
    // The first scheduled check comes soon after a first launch: it waits for the welcome
    // window to close rather than open its window over it and take its focus.
    if (updaterController)
        updaterController->holdScheduledChecksWhile([self = QPointer<AppDelegate>(this)] {
            return self && self->onboardingWindow && self->onboardingWindow->isVisible();
        });
    setupStatusItem();
    setupPopover();

    notifications->observe(*scanner);
    // The stop does not depend on the delegate; only the rescan does.
    notifications->onKill = [stop = services.listenerStop(),
                             self = QPointer<AppDelegate>(this)](qint64 pid, quint64 startTime) {
        stop.startAnnounced(self ? self->scanner->ports().value() : PortList(), pid, startTime);
        if (self)
            self->scanner->refresh();
    };

    services.requestNotificationPermission();
    setupHotkey();
    services.startScanner(*scanner);
    showOnboardingIfNeeded();
}

void AppDelegate::showOnboardingIfNeeded() {
    if (defaults.value(Settings::didOnboard))
        return;
    // Stored before anything shows: the window greets the first launch only, even when the user
    // quits without finishing it.
    defaults.setValue(Settings::didOnboard, true);

    QPointer<AppDelegate> self(this);
    // Where no tray shows the icon, the welcome says what to install.
    services.setOnboardingNotice(statusItem && !statusItem->hasHost() ? missingHostAdvice()
                                                                      : QString());
    auto window = services.makeOnboardingWindow(defaults, [self] {
        if (!self || !self->onboardingWindow)
            return;
        self->onboardingWindow->close();
        // The view's button is inside the window: delete it once its click has returned.
        self->onboardingWindow.release()->deleteLater();
    });
    if (!window)
        return;
    window->adjustSize();
    window->winId(); // the platform window, so that the frame's size is known where it can be
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    onboardingWindow = std::move(window);
    services.present(*onboardingWindow);
}

void AppDelegate::setupStatusItem() {
    QPointer<AppDelegate> self(this);
    statusItem = services.makeTrayItem([self] {
        // The click that closed the panel by taking its focus asks for no second opening.
        if (self && !(self->popover && self->popover->justClosedByFocusLoss()))
            self->togglePopover();
    });
    if (!statusItem)
        return;
    // A tray may start after Vettra at login: whether one shows the icon is judged a while later,
    // and again whenever a tray comes or goes.
    statusItem->setOnHostChanged([self] {
        if (self && self->hostLookOver)
            self->reportMissingHost();
    });
    QTimer::singleShot(hostGraceMs, this, [this] {
        hostLookOver = true;
        reportMissingHost();
    });
    badgeCancellable = scanner->ports().subscribeOnMainLoop([self](const PortList& ports) {
        if (self)
            self->updateBadge(ports.size());
    });
}

void AppDelegate::updateBadge(qsizetype count) {
    if (!statusItem)
        return;
    statusItem->setBadgeVisible(count > 0);
}

void AppDelegate::setupPopover() {
    QPointer<AppDelegate> self(this);
    // The hosts of "remoteHosts": none by default, and then nothing runs.
    remoteHosts = std::make_unique<RemoteHosts>(defaults, SshOptions::fromEnvironment());
    PanelContext context{
        *scanner,
        *favorites,
        defaults,
        [self] { return self ? self->settingsHooks() : SettingsHooks{}; },
        [self](const QKeyEvent& event) {
            return self && self->hotkey && self->hotkey->matchesKeyEvent(event);
        },
        [self] {
            if (self)
                self->togglePopover();
        },
    };
    context.remoteHosts = remoteHosts.get();
    popover = services.makePanel(std::move(context));
}

void AppDelegate::setupHotkey() {
    QPointer<AppDelegate> self(this);
    hotkey = services.makeHotkey(
        [self] {
            // The press may arrive inside the grab's own event handling: toggle on a later turn.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self)
                        self->togglePopover();
                },
                Qt::QueuedConnection);
        },
        defaults);
    if (hotkey)
        hotkey->registerHotkey();
}

void AppDelegate::reloadHotkey() {
    if (!hotkey)
        return;
    hotkey->unregisterHotkey();
    hotkey->registerHotkey();
}

void AppDelegate::togglePopover() {
    if (!popover || !statusItem)
        return;
    if (popover->isShown()) {
        popover->close();
        return;
    }
    scanner->refresh();
    // Where no tray shows the icon (the launcher or `vettra --toggle` asked), nothing on screen
    // says where Vettra is: the panel comes up centred near the top.
    if (statusItem->hasHost())
        popover->showBelow(statusItem->geometry());
    else
        popover->showCentred();
}

void AppDelegate::reportMissingHost() {
    if (!statusItem || statusItem->hasHost() || missingHostReported)
        return;
    missingHostReported = true;
    NotificationRequest request;
    request.identifier = QStringLiteral("vettra-no-tray");
    request.title = QCoreApplication::translate("AppDelegate", "Vettra has no tray icon here");
    request.body = missingHostAdvice();
    notifications->center().add(request);
}

QString AppDelegate::missingHostAdvice() {
    return QCoreApplication::translate(
        "AppDelegate",
        "No system tray runs on this desktop. On GNOME, install and turn on the AppIndicator "
        "extension (gnome-shell-extension-appindicator). Until then, start Vettra again or run "
        "vettra --toggle to open its panel.");
}

void AppDelegate::showPopover() {
    if (popover && !popover->isShown())
        togglePopover();
}

void AppDelegate::checkForUpdates() {
    if (updaterController)
        updaterController->checkForUpdates();
}

SettingsHooks AppDelegate::settingsHooks() {
    SettingsHooks hooks;
    hooks.remoteHosts = remoteHosts.get();
    QPointer<AppDelegate> self(this);
    hooks.reloadHotkey = [self] {
        if (self)
            self->reloadHotkey();
    };
    hooks.checkForUpdates = [self] {
        if (self)
            self->checkForUpdates();
    };
    hooks.shortcutAvailable = [self] {
        return self && self->hotkey && self->hotkey->isAvailable();
    };
    hooks.shortcutStatus = [self] {
        return self && self->hotkey ? self->hotkey->status() : ShortcutStatus{};
    };
    hooks.changeShortcutKey = [self] {
        if (self && self->hotkey)
            self->hotkey->changeKey();
    };
    hooks.addShortcutKeybinding = [self] {
        return self && self->hotkey && self->hotkey->addKeybinding();
    };
    hooks.applyTaskbarVisibility = [self](bool show) {
        if (self)
            self->services.applyTaskbarVisibility(show);
    };
    return hooks;
}

void AppDelegate::postUpdateNotice(const UpdatePrompts::Notice& notice) {
    NotificationRequest request;
    request.identifier = notice.identifier;
    request.title = notice.title;
    request.body = notice.body;
    request.sound = notice.sound;
    notifications->center().add(request);
}

} // namespace vettra
