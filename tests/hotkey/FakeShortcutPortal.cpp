#include "FakeShortcutPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>

namespace vettra::test {

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

QVariantMap mapOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

} // namespace

FakeShortcutPortal::~FakeShortcutPortal() {
    stop();
}

bool FakeShortcutPortal::start() {
    static int instances = 0;
    connectionName = QStringLiteral("fake-shortcut-portal-%1").arg(++instances);
    QDBusConnection bus = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), connectionName);
    return bus.isConnected() &&
           bus.registerVirtualObject(portalPath, this, QDBusConnection::SubPath) &&
           bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

void FakeShortcutPortal::stop() {
    if (connectionName.isEmpty())
        return;
    // Off the bus before the object goes: the connection's thread must not reach it afterwards.
    QDBusConnection bus(connectionName);
    bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus.unregisterObject(portalPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(std::exchange(connectionName, {}));
}

QString FakeShortcutPortal::introspect(const QString&) const {
    return {};
}

bool FakeShortcutPortal::handleMessage(const QDBusMessage& message,
                                       const QDBusConnection& connection) {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    calls.append(member);
    if (message.interface() == QLatin1String("org.freedesktop.host.portal.Registry") &&
        member == QLatin1String("Register")) {
        registeredAppId = args.value(0).toString();
        connection.send(message.createReply());
        return true;
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
        member == QLatin1String("Get") && message.path() == portalPath) {
        if (!offersShortcuts || args.value(0).toString() != shortcutsInterface) {
            connection.send(message.createErrorReply(QDBusError::UnknownInterface,
                                                     QStringLiteral("no such interface")));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
        return true;
    }
    if (message.interface() == QLatin1String("org.freedesktop.portal.Session") &&
        member == QLatin1String("Close")) {
        closed.append(message.path());
        connection.send(message.createReply());
        return true;
    }
    if (message.interface() != shortcutsInterface || !offersShortcuts)
        return false;

    if (member == QLatin1String("CreateSession")) {
        const QVariantMap options = mapOf(args.value(0));
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString session =
            QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
        if (sessionResponse == 0)
            sessions.append(session);
        QVariantMap results;
        if (sessionResponse == 0)
            results.insert(QStringLiteral("session_handle"),
                           sessionHandleAsString ? QVariant(session)
                                                 : QVariant::fromValue(QDBusObjectPath(session)));
        respond(message, token, sessionResponse, results);
        return true;
    }
    if (member == QLatin1String("BindShortcuts")) {
        const QString session = args.value(0).value<QDBusObjectPath>().path();
        const QDBusArgument list = args.value(1).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            Binding binding;
            QVariantMap properties;
            list.beginStructure();
            list >> binding.id >> properties;
            list.endStructure();
            binding.session = session;
            binding.description = properties.value(QStringLiteral("description")).toString();
            binding.preferredTrigger =
                properties.value(QStringLiteral("preferred_trigger")).toString();
            if (bindResponse == 0)
                bindings.append(binding);
        }
        list.endArray();
        const QString token = mapOf(args.value(3)).value(QStringLiteral("handle_token")).toString();
        respond(message, token, bindResponse, {});
        return true;
    }
    return false;
}

void FakeShortcutPortal::respond(const QDBusMessage& call, const QString& token, uint response,
                                 const QVariantMap& results) {
    QString sender = call.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    QDBusConnection bus(connectionName);
    bus.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    if (!answers)
        return;
    // The answer comes after the method has returned, as from a real portal.
    QTimer::singleShot(0, this, [this, request, response, results] {
        QDBusMessage signal = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal << response << results;
        QDBusConnection(connectionName).send(signal);
    });
}

void FakeShortcutPortal::activate(const QString& session, const QString& id) {
    QDBusMessage signal =
        QDBusMessage::createSignal(portalPath, shortcutsInterface, QStringLiteral("Activated"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << id << quint64(1) << QVariantMap();
    QDBusConnection(connectionName).send(signal);
}

void FakeShortcutPortal::deactivate(const QString& session, const QString& id) {
    QDBusMessage signal =
        QDBusMessage::createSignal(portalPath, shortcutsInterface, QStringLiteral("Deactivated"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << id << quint64(2) << QVariantMap();
    QDBusConnection(connectionName).send(signal);
}

} // namespace vettra::test
