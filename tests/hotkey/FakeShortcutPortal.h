#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace vettra::test {

// org.freedesktop.portal.Desktop with the GlobalShortcuts interface, on its own connection to the
// test's bus. It answers CreateSession, BindShortcuts and ListShortcuts the documented way: the
// method returns a Request object's path at once and the answer follows as that object's Response
// signal. Each session keeps the shortcuts it holds, listed with the key that triggers them
// ("Meta+Shift+P"), or with none where another program holds that key.
class FakeShortcutPortal : public QDBusVirtualObject {
    Q_OBJECT
public:
    struct Binding {
        QString session;
        QString id;
        QString description;
        QString preferredTrigger;
    };

    enum class Flavour {
        // Binds what BindShortcuts names (Plasma 6, GNOME 48), after asking the user.
        BindsWhatBindNames,
        // Plasma 5.27: registers only the shortcuts of CreateSession's options; BindShortcuts
        // binds nothing, opens the desktop's Shortcuts settings and answers the session's list.
        // It keeps what a session held under the session's token, and a later session of that
        // token gets those keys back, whatever its options prefer.
        Plasma527,
    };

    // What the portal does.
    Flavour flavour = Flavour::BindsWhatBindNames;
    uint version = 1;
    // false: a successful BindShortcuts is answered without the list (as Plasma 6 does after
    // its dialog), so only ListShortcuts tells what is bound.
    bool bindAnswersList = true;
    bool bindsAnything = true;   // false: BindShortcuts succeeds and binds nothing
    QStringList heldElsewhere;   // preferred triggers another program holds ("LOGO+SHIFT+p")
    bool offersShortcuts = true; // false: the interface does not exist (a portal without it)
    uint sessionResponse = 0;    // 0 accepted, 1 cancelled by the user, 2 failed
    uint bindResponse = 0;
    bool answers = true;               // false: the Response never comes
    bool sessionHandleAsString = true; // the documented type; some portals send an object path

    ~FakeShortcutPortal() override;

    bool start();
    void stop();

    // Sends Activated as the portal does when the user presses the shortcut.
    void activate(const QString& session, const QString& id);
    // Sends Deactivated, as a portal that reports releases does when the key goes up.
    void deactivate(const QString& session, const QString& id);

    // Tells the client that the user gave the session's shortcut another key (empty: none).
    void changeKey(const QString& session, const QString& id, const QString& trigger);

    QStringList calls;             // every method called, in order
    QString registeredAppId;       // what the host registry was told
    QStringList sessions;          // created, in order
    QStringList closed;            // closed by the client
    QList<Binding> bindings;       // what BindShortcuts bound
    QList<Binding> sessionOptions; // the shortcuts CreateSession's options carried
    int settingsOpened = 0;        // times the desktop's Shortcuts settings were opened
    int configureCalls = 0;        // ConfigureShortcuts, on portals of version 2

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    struct Held {
        QString id;
        QString description;
        QString trigger; // as the desktop shows it; empty: no key
    };
    QVariant listOf(const QString& session) const;
    Held held(const Binding& binding) const;
    void respond(const QDBusMessage& call, const QString& token, uint response,
                 const QVariantMap& results);

    QString connectionName;
    int serial = 0;
    QHash<QString, QList<Held>> heldBySession;
    QHash<QString, QList<Held>> keptByToken; // Plasma 5.27's memory of earlier sessions
    QHash<QString, QString> tokenOfSession;
};

} // namespace vettra::test
