#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace vettra::test {

// A notification server on its own connection to the test's bus: it records every Notify call
// and can answer with ActionInvoked like a desktop's server when the user picks an action.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0; // what the server answered
    };

    explicit FakeNotificationServer(QStringList capabilities);
    ~FakeNotificationServer() override;

    // Connects to the session bus under a name of its own and takes the service name.
    bool start();
    // Leaves the bus, as a server that dies does.
    void stop();
    QString uniqueName() const { return uniqueName_; }

    QList<Call> calls;
    QList<uint> closeCalls; // every CloseNotification asked of the server, in order

    void invokeAction(uint id, const QString& actionKey) { emit ActionInvoked(id, actionKey); }
    // The user closes the notification on screen.
    void dismiss(uint id);
    bool isShown(uint id) const { return shown.contains(id); }

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion);

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    QStringList capabilities;
    QString connectionName;
    QString uniqueName_;
    uint lastId = 0;
    QList<uint> shown;
};

} // namespace vettra::test
