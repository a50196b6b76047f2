#include "hotkey/PortalShortcut.h"

#include "hotkey/HotkeyLetter.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace vettra {

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

// The portal's handles arrive as object paths or, from some portals, as strings.
QString pathOf(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QVariantMap mapOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

// The letter the stored "hotkeyKey" stands for (P unless it is one of "A" to "Z").
QString storedLetter(Defaults& defaults) {
    return QString(QLatin1Char(letterForSetting(defaults.value(Settings::hotkeyKey))));
}

} // namespace

} // namespace vettra

Q_DECLARE_METATYPE(vettra::PortalShortcutEntry)

namespace vettra {

PortalShortcut::PortalShortcut(std::function<void()> onActivated, Defaults& store,
                               QDBusConnection connection, QObject* parent)
    : QObject(parent)
    , callback(std::move(onActivated))
    , defaults(store)
    , bus(std::move(connection)) {
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
    // Only the owner of the portal's name is heard.
    bus.connect(service, path, interface, QStringLiteral("Activated"), this,
                SLOT(onActivated(QDBusMessage)));
    bus.connect(service, path, interface, QStringLiteral("Deactivated"), this,
                SLOT(onDeactivated(QDBusMessage)));
}

PortalShortcut::~PortalShortcut() {
    closeSession();
}

QString PortalShortcut::preferredTrigger(const QString& letter) {
    return QStringLiteral("LOGO+SHIFT+") + letter.toLower();
}

bool PortalShortcut::isAvailable() const {
    return current == State::Bound || (current == State::Off && portalWorks);
}

void PortalShortcut::setState(State state) {
    current = state;
    if (onStateChanged)
        onStateChanged();
}

void PortalShortcut::registerHotkey() {
    closeSession();
    held = false;
    const quint64 mine = ++generation;
    const bool enabled = defaults.value(Settings::hotkeyEnabled);
    letter = storedLetter(defaults);
    registerAppId();
    if (enabled)
        setState(State::Pending);
    else
        setState(State::Off);

    // Whether the desktop has the portal at all: its interface answers for its version.
    QDBusMessage probe = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    probe << interface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(probe), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, mine, enabled](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                if (mine != generation)
                    return;
                portalWorks = !call->isError();
                if (!enabled) {
                    setState(State::Off); // tells the settings whether the portal is there
                    return;
                }
                if (!portalWorks) {
                    setState(State::NoPortal);
                    return;
                }
                createSession();
            });
}

void PortalShortcut::registerAppId() {
    // Newer portals name a program that is not sandboxed by the app id it registers, which
    // must come before its other portal calls; older ones do not know the call. Messages of
    // one connection arrive in order, so there is nothing to wait for.
    if (appIdRegistered)
        return;
    appIdRegistered = true;
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.host.portal.Registry"),
        QStringLiteral("Register"));
    call << QStringLiteral("vettra") << QVariantMap();
    bus.asyncCall(call);
}

void PortalShortcut::unregisterHotkey() {
    ++generation;
    closeSession();
    setState(State::Off);
}

void PortalShortcut::request(const QString& method, const QVariantList& arguments,
                             const QString& token,
                             std::function<void(uint, const QVariantMap&)> then) {
    // The portal names the Request object after our unique name and the token; listen there
    // before calling, so that a quick answer is not missed.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString expected =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    pendingRequest = expected;
    pendingThen = std::move(then);
    bus.connect(service, expected, requestInterface, QStringLiteral("Response"), this,
                SLOT(onResponse(QDBusMessage)));

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    const quint64 mine = generation;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, mine, expected](QDBusPendingCallWatcher* pending) {
                pending->deleteLater();
                if (mine != generation || pendingRequest != expected)
                    return;
                QDBusPendingReply<QDBusObjectPath> reply = *pending;
                if (reply.isError()) {
                    auto failed = std::move(pendingThen);
                    bus.disconnect(service, expected, requestInterface, QStringLiteral("Response"),
                                   this, SLOT(onResponse(QDBusMessage)));
                    pendingRequest.clear();
                    if (failed)
                        failed(2, {});
                    return;
                }
                // An older portal may have chosen another path: follow it.
                const QString handle = reply.value().path();
                if (handle != expected) {
                    bus.disconnect(service, expected, requestInterface, QStringLiteral("Response"),
                                   this, SLOT(onResponse(QDBusMessage)));
                    pendingRequest = handle;
                    bus.connect(service, handle, requestInterface, QStringLiteral("Response"), this,
                                SLOT(onResponse(QDBusMessage)));
                }
            });
}

void PortalShortcut::onResponse(const QDBusMessage& message) {
    if (message.path() != pendingRequest || pendingRequest.isEmpty())
        return;
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    bus.disconnect(service, pendingRequest, requestInterface, QStringLiteral("Response"), this,
                   SLOT(onResponse(QDBusMessage)));
    pendingRequest.clear();
    auto then = std::move(pendingThen);
    pendingThen = nullptr;
    if (then)
        then(arguments.at(0).toUInt(), mapOf(arguments.at(1)));
}

void PortalShortcut::createSession() {
    const QString token = QStringLiteral("vettra%1").arg(generation);
    QVariantMap options{
        {QStringLiteral("handle_token"), token},
        {QStringLiteral("session_handle_token"),
         QStringLiteral("vettra_session%1").arg(generation)},
    };
    request(QStringLiteral("CreateSession"), {options}, token,
            [this](uint response, const QVariantMap& results) {
                const QString handle = pathOf(results.value(QStringLiteral("session_handle")));
                if (response != 0 || handle.isEmpty()) {
                    setState(State::Refused);
                    return;
                }
                session = handle;
                bind();
            });
}

void PortalShortcut::bind() {
    const QString token = QStringLiteral("vettra_bind%1").arg(generation);
    const QList<PortalShortcutEntry> shortcuts{{
        shortcutId,
        {
            {QStringLiteral("description"), tr("Open or close the Vettra panel")},
            {QStringLiteral("preferred_trigger"), preferredTrigger(letter)},
        },
    }};
    QVariantMap options{{QStringLiteral("handle_token"), token}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(shortcuts),
             QString(), options},
            token, [this](uint response, const QVariantMap&) {
                setState(response == 0 ? State::Bound : State::Refused);
            });
}

void PortalShortcut::closeSession() {
    if (!pendingRequest.isEmpty()) {
        bus.disconnect(service, pendingRequest, requestInterface, QStringLiteral("Response"), this,
                       SLOT(onResponse(QDBusMessage)));
        pendingRequest.clear();
        pendingThen = nullptr;
    }
    if (session.isEmpty())
        return;
    bus.asyncCall(QDBusMessage::createMethodCall(service, session, sessionInterface,
                                                 QStringLiteral("Close")));
    session.clear();
}

void PortalShortcut::onActivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (current != State::Bound || arguments.size() < 2 || session.isEmpty())
        return;
    if (pathOf(arguments.at(0)) != session || arguments.at(1).toString() != shortcutId)
        return;
    if (reportsReleases && held)
        return;
    held = true;
    // The signal arrives inside D-Bus dispatching: run the callback on a later turn.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (callback)
                callback();
        },
        Qt::QueuedConnection);
}

void PortalShortcut::onDeactivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || session.isEmpty() || pathOf(arguments.at(0)) != session ||
        arguments.at(1).toString() != shortcutId)
        return;
    reportsReleases = true;
    held = false;
}

} // namespace vettra
