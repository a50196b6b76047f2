/*
 * Plays the desktop's notification service for tests: start() opens a separate bus connection and
 * claims the service name, after which D-Bus calls arrive at the slots. The list of shown ids
 * decides whether Notify replaces or adds, and whether closing emits a signal. Incoming calls are
 * logged for tests to read, and stop() gives up the connection.
 */
#include "FakeNotificationServer.h"

#include <QDBusConnectionInterface>

namespace vettra::test {

FakeNotificationServer::FakeNotificationServer(QStringList caps)
    : capabilities(std::move(caps)) {}

FakeNotificationServer::~FakeNotificationServer() {
    stop();
}

bool FakeNotificationServer::start() {
    // Qt keeps connections by name for the whole process, so each start takes a new name and never
    // picks up an earlier connection.
    static int serial = 0;
    connectionName = QStringLiteral("fake-notification-server-%1").arg(++serial);
    QDBusConnection bus = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), connectionName);
    if (!bus.isConnected())
        return false;
    uniqueName_ = bus.baseService();
    // The object goes first, so a client that sees the service name appear can already call it. If
    // that fails, the name is not claimed.
    return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                              QDBusConnection::ExportAllSlots |
                                  QDBusConnection::ExportAllSignals) &&
           bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void FakeNotificationServer::stop() {
    if (connectionName.isEmpty())
        return;
    // The name is emptied as it is handed over, so the destructor does nothing after an explicit
    // stop().
    QDBusConnection::disconnectFromBus(std::exchange(connectionName, {}));
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                    const QString& summary, const QString& body,
                                    const QStringList& actions, const QVariantMap& hints,
                                    int expireTimeout) {
    // Like a real server: a known id is replaced in place, anything else is a new notification.
    const uint id = shown.contains(replacesId) ? replacesId : ++lastId;
    // Ids start at 1, so a replacesId of 0 is never found. Replacing a shown 1 returns 1 and adds
    // no second entry; once 1 is closed, the same request gets a new id.
    if (!shown.contains(id))
        shown.append(id);
    calls.append(
        Call{appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id});
    return id;
}

QStringList FakeNotificationServer::GetCapabilities() {
    return capabilities;
}

void FakeNotificationServer::CloseNotification(uint id) {
    // Logged before the lookup, so requests for ids that are not shown are recorded too.
    closeCalls.append(id);
    // Closed by a call: reason 3. An id that is not shown is answered without the signal.
    if (shown.removeAll(id) > 0)
        emit NotificationClosed(id, 3);
}

void FakeNotificationServer::dismiss(uint id) {
    // Dismissed by the user: reason 2.
    if (shown.removeAll(id) > 0)
        emit NotificationClosed(id, 2);
}

// Qt sends the return value as the first output and the reference parameters after it, in order.
QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& protocolVersion) {
    vendor = QStringLiteral("Vettra tests");
    version = QStringLiteral("1");
    protocolVersion = QStringLiteral("1.2");
    return QStringLiteral("fake");
}

} // namespace vettra::test
