/*
 * Plays the desktop portal's shortcut service on a test's message bus, so that a client can be run
 * against different desktops and failures. start() puts the object on the bus, after which
 * handleMessage() receives the calls, records them and answers according to the public switches.
 * CreateSession must come first in a client's run, because the session path it hands out is the
 * key under which later calls find their held shortcuts. Binding, listing and key changes all work
 * on that one table, and listOf() turns it back into the wire format. Answers to session, bind and
 * list requests pass through respond(), which returns the request path first and signals the
 * outcome later.
 */
#include "FakeShortcutPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>

namespace vettra::test {

// One entry of the portal's a(sa{sv}) lists.
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};

// Writes one (sa{sv}) structure. The field order is the wire signature, so it has to match the
// reading operator below.
QDBusArgument& operator<<(QDBusArgument& argument, const ShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace vettra::test

// Stands outside the namespace with the full name, as the macro specialises a global template, and
// before any code that puts the type into a QVariant.
Q_DECLARE_METATYPE(vettra::test::ShortcutEntry)

namespace vettra::test {

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// A map inside a D-Bus message arrives still marshalled, as a QDBusArgument, and has to be cast.
// Anything else goes through toMap(), so a missing argument gives an empty map.
QVariantMap mapOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

// The a(sa{sv}) list of a call, with the session it is for.
QList<FakeShortcutPortal::Binding> bindingsOf(const QVariant& value, const QString& session) {
    QList<FakeShortcutPortal::Binding> out;
    // A call that carries no list, such as CreateSession without a "shortcuts" option, yields an
    // empty result.
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return out;
    // The const matters: on a QDBusArgument it selects the overloads of beginArray() and
    // beginStructure() that read, where a non-const object would pick those that write.
    const QDBusArgument list = value.value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        FakeShortcutPortal::Binding binding;
        QVariantMap properties;
        list.beginStructure();
        list >> binding.id >> properties;
        list.endStructure();
        binding.session = session;
        binding.description = properties.value(QStringLiteral("description")).toString();
        binding.preferredTrigger = properties.value(QStringLiteral("preferred_trigger")).toString();
        out.append(binding);
    }
    list.endArray();
    return out;
}

// "LOGO+SHIFT+p" as KDE shows it: "Meta+Shift+P".
QString shownTrigger(const QString& preferred) {
    // Splits at the plus signs and recases each part: "LOGO" becomes "Meta", a single letter goes
    // to upper case, and a longer name keeps only its first capital, so "CTRL+p" gives "Ctrl+P".
    // An empty trigger stays empty, which means no key.
    QStringList parts = preferred.split(QLatin1Char('+'));
    for (QString& part : parts) {
        if (part == QLatin1String("LOGO"))
            part = QStringLiteral("Meta");
        else if (part.size() == 1)
            part = part.toUpper();
        else
            part = part.left(1) + part.mid(1).toLower();
    }
    return parts.join(QLatin1Char('+'));
}

} // namespace

FakeShortcutPortal::~FakeShortcutPortal() {
    stop();
}

bool FakeShortcutPortal::start() {
    // Both the entry and its list must be registered before listOf()'s value can be marshalled
    // into a reply or signal.
    qDBusRegisterMetaType<ShortcutEntry>();
    qDBusRegisterMetaType<QList<ShortcutEntry>>();
    static int instances = 0;
    // A number per start gives each connection its own name; connecting under a name already in
    // use would return the existing connection.
    connectionName = QStringLiteral("fake-shortcut-portal-%1").arg(++instances);
    QDBusConnection bus = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), connectionName);
    // The object is registered before the service name, so a client that sees the name appear can
    // already call it. SubPath also brings in calls to the session paths below the portal's, which
    // Close needs. If a step fails, connectionName stays set and stop() still cleans up.
    return bus.isConnected() &&
           bus.registerVirtualObject(portalPath, this, QDBusConnection::SubPath) &&
           bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

void FakeShortcutPortal::stop() {
    // An empty name means never started or already stopped, so the destructor may follow an
    // explicit stop().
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
    // Recorded before any check, so calls that are then refused are counted too.
    calls.append(member);
    if (message.interface() == QLatin1String("org.freedesktop.host.portal.Registry") &&
        member == QLatin1String("Register")) {
        registeredAppId = args.value(0).toString();
        connection.send(message.createReply());
        return true;
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
        member == QLatin1String("Get") && message.path() == portalPath) {
        // Without the interface, reading its version fails with an error, which is how a client
        // can tell that this portal has no shortcuts.
        if (!offersShortcuts || args.value(0).toString() != shortcutsInterface) {
            connection.send(message.createErrorReply(QDBusError::UnknownInterface,
                                                     QStringLiteral("no such interface")));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(version))));
        return true;
    }
    if (message.interface() == QLatin1String("org.freedesktop.portal.Session") &&
        member == QLatin1String("Close")) {
        closed.append(message.path());
        // Only the session's own table goes. What keptByToken remembers outlives the session, so a
        // later one with the same token can get its keys back.
        heldBySession.remove(message.path());
        connection.send(message.createReply());
        return true;
    }
    // Returning false leaves it to QtDBus to answer the caller with an error.
    if (message.interface() != shortcutsInterface || !offersShortcuts)
        return false;

    if (member == QLatin1String("CreateSession")) {
        const QVariantMap options = mapOf(args.value(0));
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        // The sender's unique name becomes a path element: ":1.42" loses its colon and turns into
        // "1_42", giving a session path ending in "/1_42/" and the client's token.
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString session =
            QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
        const auto carried = bindingsOf(options.value(QStringLiteral("shortcuts")), session);
        sessionOptions += carried;
        QVariantMap results;
        // A refused session leaves no trace in the tables and its answer carries no handle.
        if (sessionResponse == 0) {
            sessions.append(session);
            QList<Held>& list = heldBySession[session];
            if (flavour == Flavour::Plasma527) {
                const QString kept =
                    options.value(QStringLiteral("session_handle_token")).toString();
                tokenOfSession.insert(session, kept);
                for (const auto& binding : carried) {
                    Held h = held(binding);
                    // A remembered key wins over the preferred one, even if it is empty. If the
                    // user had changed "toggle" to "Meta+K", a new session preferring
                    // "LOGO+SHIFT+p" still lists "Meta+K".
                    for (const Held& before : keptByToken.value(kept))
                        if (before.id == h.id)
                            h.trigger = before.trigger;
                    list.append(h);
                }
                // Replaces the token's memory with this session's list, so a shortcut the new
                // session did not carry is forgotten.
                keptByToken.insert(kept, list);
            }
            results.insert(QStringLiteral("session_handle"),
                           sessionHandleAsString ? QVariant(session)
                                                 : QVariant::fromValue(QDBusObjectPath(session)));
        }
        respond(message, token, sessionResponse, results);
        return true;
    }
    if (member == QLatin1String("BindShortcuts")) {
        const QString session = args.value(0).value<QDBusObjectPath>().path();
        const auto named = bindingsOf(args.value(1), session);
        // The options are the fourth argument; the third, the parent window, is not read.
        const QString token = mapOf(args.value(3)).value(QStringLiteral("handle_token")).toString();
        // This flavour answers success whatever bindResponse says, and the named shortcuts are not
        // added.
        if (flavour == Flavour::Plasma527) {
            ++settingsOpened;
            respond(message, token, 0, {{QStringLiteral("shortcuts"), listOf(session)}});
            return true;
        }
        if (bindResponse == 0 && bindsAnything) {
            bindings += named;
            QList<Held>& list = heldBySession[session];
            for (const auto& binding : named) {
                // Binding an id again replaces the held entry, so the list never shows it twice
                // after a bind.
                list.removeIf([&](const Held& h) { return h.id == binding.id; });
                list.append(held(binding));
            }
        }
        QVariantMap results;
        // With bindsAnything off the call still succeeds, and the list shows only what the session
        // held before.
        if (bindResponse == 0 && bindAnswersList)
            results.insert(QStringLiteral("shortcuts"), listOf(session));
        respond(message, token, bindResponse, results);
        return true;
    }
    if (member == QLatin1String("ListShortcuts")) {
        const QString session = args.value(0).value<QDBusObjectPath>().path();
        const QString token = mapOf(args.value(1)).value(QStringLiteral("handle_token")).toString();
        respond(message, token, 0, {{QStringLiteral("shortcuts"), listOf(session)}});
        return true;
    }
    // Answered directly, with no Request object. Below version 2 the method falls through and is
    // refused as unknown.
    if (member == QLatin1String("ConfigureShortcuts") && version >= 2) {
        ++configureCalls;
        connection.send(message.createReply());
        return true;
    }
    return false;
}

FakeShortcutPortal::Held FakeShortcutPortal::held(const Binding& binding) const {
    // Compared in the preferred form, "LOGO+SHIFT+p", not the shown one. A taken key does not fail
    // the binding; the shortcut is held with an empty trigger.
    const bool taken = heldElsewhere.contains(binding.preferredTrigger);
    return Held{binding.id, binding.description,
                taken ? QString() : shownTrigger(binding.preferredTrigger)};
}

QVariant FakeShortcutPortal::listOf(const QString& session) const {
    QList<ShortcutEntry> list;
    // An unknown or closed session gives an empty list. A shortcut without a key is still listed,
    // with an empty trigger_description.
    for (const Held& h : heldBySession.value(session))
        list.append({h.id,
                     {{QStringLiteral("description"), h.description},
                      {QStringLiteral("trigger_description"), h.trigger}}});
    return QVariant::fromValue(list);
}

void FakeShortcutPortal::respond(const QDBusMessage& call, const QString& token, uint response,
                                 const QVariantMap& results) {
    QString sender = call.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    // Built from the caller's name and handle_token alone, so a client can work out the path and
    // subscribe to it before it makes the call.
    const QString request =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    QDBusConnection bus(connectionName);
    bus.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    // The method has been answered by now, so the client is left with a request path on which no
    // Response arrives.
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
    // Sent without checking that the session holds the id. The timestamp is an unsigned 64-bit
    // value, 1 here and 2 in deactivate(), so a release is later than its press.
    signal << QVariant::fromValue(QDBusObjectPath(session)) << id << quint64(1) << QVariantMap();
    QDBusConnection(connectionName).send(signal);
}

void FakeShortcutPortal::changeKey(const QString& session, const QString& id,
                                   const QString& trigger) {
    // The trigger is stored as given, so it must already be in the shown form, such as
    // "Meta+Shift+K". An unknown id changes nothing, yet the signal still goes out.
    for (Held& h : heldBySession[session])
        if (h.id == id)
            h.trigger = trigger;
    // Only Plasma527 sessions have a token here. Copying the list into the memory makes the user's
    // new key survive into the next session of that token.
    if (tokenOfSession.contains(session))
        keptByToken.insert(tokenOfSession.value(session), heldBySession.value(session));
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface,
                                                     QStringLiteral("ShortcutsChanged"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << listOf(session);
    QDBusConnection(connectionName).send(signal);
}

void FakeShortcutPortal::deactivate(const QString& session, const QString& id) {
    QDBusMessage signal =
        QDBusMessage::createSignal(portalPath, shortcutsInterface, QStringLiteral("Deactivated"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << id << quint64(2) << QVariantMap();
    QDBusConnection(connectionName).send(signal);
}

} // namespace vettra::test
