#pragma once

#include "stores/Defaults.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class QDBusMessage;

namespace vettra {

// The global shortcut through the desktop's GlobalShortcuts portal (Wayland desktops that offer
// it: KDE Plasma, GNOME 48 and later, Hyprland). One portal session holds one shortcut whose
// preferred trigger is Super + Shift + the stored letter; the desktop may let the user choose
// another trigger. Registering reads "hotkeyEnabled" and "hotkeyKey" and starts a new session,
// so a new letter is bound at once; the callback runs on the main thread at every activation.
//
// Portals differ in where they take the shortcut from: Plasma 5.27 registers only what
// CreateSession's options carry and answers BindShortcuts with an empty list (opening its
// Shortcuts settings each time), later ones bind what BindShortcuts names. So the shortcut goes
// in both; BindShortcuts is only sent when the session's own list does not hold it yet, and the
// state is Bound only when the portal lists it with a key.
class PortalShortcut : public QObject {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString interface =
        QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
    static inline const QString shortcutId = QStringLiteral("toggle-panel");

    enum class State {
        Off,      // switched off in the settings; nothing is bound
        Pending,  // asking the portal
        Bound,    // the portal holds the shortcut
        NoPortal, // the desktop offers no GlobalShortcuts portal
        Refused,  // the portal (or the user in its dialog) refused
        NotBound, // the portal answered, but lists the shortcut without a key, or not at all
    };

    explicit PortalShortcut(std::function<void()> callback, Defaults& defaults,
                            QDBusConnection bus = QDBusConnection::sessionBus(),
                            QObject* parent = nullptr);
    ~PortalShortcut() override;

    void registerHotkey();
    void unregisterHotkey();

    State state() const { return current; }
    // Whether a shortcut can be had here: bound, or switched off on a desktop whose portal works.
    bool isAvailable() const;
    // How the desktop says the shortcut is triggered ("Meta+Shift+P"), while Bound; empty when
    // the portal does not say.
    QString triggerDescription() const { return trigger; }
    // Whether that is Super + Shift + the stored letter (or the portal does not say): false once
    // the user gave the shortcut another key in the desktop's settings.
    bool triggerIsPreferred() const;
    // Opens the desktop's own window for changing the key, while a session is open (NotBound or
    // Bound). Only ever on the user's request: some portals open it for every BindShortcuts.
    void configure();
    bool canConfigure() const;
    // Runs after every change of state().
    std::function<void()> onStateChanged;

    // The trigger asked for, in the notation of freedesktop.org's shortcut triggers.
    static QString preferredTrigger(const QString& letter);

private:
    void setState(State state);
    // Calls a portal method that answers through a Request object; then runs with the response
    // code and results, or with 2 and nothing when the call itself failed.
    void request(const QString& method, const QVariantList& arguments, const QString& token,
                 std::function<void(uint, const QVariantMap&)> then);
    void registerAppId();
    void createSession();
    void bind();
    // Asks for the session's shortcuts; then runs with the answer's list (invalid when none came).
    void list(std::function<void(const QVariant&)> then);
    // Whether the portal's list holds ours; the state follows it when it does.
    bool takeListed(const QVariant& shortcuts);
    void closeSession();

private Q_SLOTS:
    void onResponse(const QDBusMessage& message);
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);

private:
    std::function<void()> callback;
    Defaults& defaults;
    QDBusConnection bus;
    State current = State::Off;
    bool portalWorks = false; // the last attempt reached a working portal
    bool appIdRegistered = false;
    quint64 generation = 0; // answers to an earlier registration are ignored
    QString session;        // the session object's path while one is open
    QString letter;
    QString trigger;
    uint portalVersion = 0;
    int listSerial = 0;
    QString pendingRequest; // the Request object whose Response is awaited
    // A held key: a portal that reports releases may also repeat Activated while the key is
    // down; only the first of those is a press.
    bool reportsReleases = false;
    bool held = false;
    std::function<void(uint, const QVariantMap&)> pendingThen;
};

} // namespace vettra
