#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace vettra::test {

// org.freedesktop.portal.Desktop with the GlobalShortcuts interface, on its own connection to the
// test's bus. It answers CreateSession and BindShortcuts the documented way: the method returns
// a Request object's path at once and the answer follows as that object's Response signal.
class FakeShortcutPortal : public QDBusVirtualObject {
    Q_OBJECT
public:
    struct Binding {
        QString session;
        QString id;
        QString description;
        QString preferredTrigger;
    };

    // What the portal does.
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

    QStringList calls;       // every method called, in order
    QString registeredAppId; // what the host registry was told
    QStringList sessions;    // created, in order
    QStringList closed;      // closed by the client
    QList<Binding> bindings;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void respond(const QDBusMessage& call, const QString& token, uint response,
                 const QVariantMap& results);

    QString connectionName;
    int serial = 0;
};

} // namespace vettra::test
