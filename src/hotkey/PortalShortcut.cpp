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

// The shortcuts of a portal's answer, a(sa{sv}); nothing when the answer has none.
std::optional<QList<PortalShortcutEntry>> entriesOf(const QVariant& value) {
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(sa{sv})"))
        return std::nullopt;
    QList<PortalShortcutEntry> entries;
    argument >> entries;
    return entries;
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
    bus.connect(service, path, interface, QStringLiteral("ShortcutsChanged"), this,
                SLOT(onShortcutsChanged(QDBusMessage)));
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

bool PortalShortcut::triggerIsPreferred() const {
    if (trigger.trimmed().isEmpty())
        return true;
    QStringList keys;
    for (const QString& part : trigger.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
        const QString key = part.trimmed().toUpper();
        const bool isSuper = key == QLatin1String("META") || key == QLatin1String("SUPER") ||
                             key == QLatin1String("LOGO");
        keys << (isSuper ? QStringLiteral("SUPER") : key);
    }
    keys.sort();
    QStringList wanted{QStringLiteral("SUPER"), QStringLiteral("SHIFT"), letter.toUpper()};
    wanted.sort();
    return keys == wanted;
}

bool PortalShortcut::canConfigure() const {
    return !session.isEmpty() && (current == State::Bound || current == State::NotBound);
}

void PortalShortcut::setState(State state) {
    current = state;
    if (state != State::Bound)
        trigger.clear();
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
                if (portalWorks) {
                    const QDBusPendingReply<QDBusVariant> version = *call;
                    portalVersion = version.value().variant().toUInt();
                }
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

namespace {
QList<PortalShortcutEntry> ourShortcut(const QString& letter, const QString& description) {
    return {{
        PortalShortcut::shortcutId,
        {
            {QStringLiteral("description"), description},
            {QStringLiteral("preferred_trigger"), PortalShortcut::preferredTrigger(letter)},
        },
    }};
}
} // namespace

void PortalShortcut::createSession() {
    const QString token = QStringLiteral("vettra%1").arg(generation);
    QVariantMap options{
        {QStringLiteral("handle_token"), token},
        // One name per letter: Plasma 5.27 keeps a session's shortcut under its token, with the
        // key it got first (or the one the user gave it since), and brings that back for the
        // same token. A token per letter makes a chosen letter find its own key again at the
        // next start, and never the key of a letter chosen before.
        {QStringLiteral("session_handle_token"), QStringLiteral("vettra_%1").arg(letter)},
        // Plasma 5.27 registers only these.
        {QStringLiteral("shortcuts"),
         QVariant::fromValue(ourShortcut(letter, tr("Open or close the Vettra panel")))},
    };
    request(QStringLiteral("CreateSession"), {options}, token,
            [this](uint response, const QVariantMap& results) {
                const QString handle = pathOf(results.value(QStringLiteral("session_handle")));
                if (response != 0 || handle.isEmpty()) {
                    setState(State::Refused);
                    return;
                }
                session = handle;
                // Already held (registered from the options, or kept from an earlier run):
                // BindShortcuts would only open the desktop's settings again.
                list([this](const QVariant& listed) {
                    if (!takeListed(listed))
                        bind();
                });
            });
}

void PortalShortcut::bind() {
    const QString token = QStringLiteral("vettra_bind%1").arg(generation);
    QVariantMap options{{QStringLiteral("handle_token"), token}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session)),
             QVariant::fromValue(ourShortcut(letter, tr("Open or close the Vettra panel"))),
             QString(), options},
            token, [this](uint response, const QVariantMap& results) {
                if (response != 0) {
                    setState(State::Refused);
                    return;
                }
                if (takeListed(results.value(QStringLiteral("shortcuts"))))
                    return;
                // Some portals answer without the list: ask for it. An empty list, or one
                // without ours, means nothing is bound.
                list([this](const QVariant& listed) {
                    if (!takeListed(listed))
                        setState(State::NotBound);
                });
            });
}

void PortalShortcut::list(std::function<void(const QVariant&)> then) {
    const QString token = QStringLiteral("vettra_list%1_%2").arg(generation).arg(++listSerial);
    QVariantMap options{{QStringLiteral("handle_token"), token}};
    request(QStringLiteral("ListShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session)), options}, token,
            [this, then = std::move(then)](uint response, const QVariantMap& results) {
                then(response == 0 ? results.value(QStringLiteral("shortcuts")) : QVariant());
            });
}

bool PortalShortcut::takeListed(const QVariant& shortcuts) {
    const auto entries = entriesOf(shortcuts);
    if (!entries)
        return false;
    for (const auto& entry : *entries) {
        if (entry.id != shortcutId)
            continue;
        // Listed without a key: the desktop took the shortcut but another program has the
        // combination, or the user cleared it.
        const QVariant described = entry.properties.value(QStringLiteral("trigger_description"));
        if (described.isValid() && described.toString().trimmed().isEmpty()) {
            setState(State::NotBound);
            return true;
        }
        trigger = described.toString();
        setState(State::Bound);
        return true;
    }
    return false;
}

void PortalShortcut::configure() {
    if (!canConfigure())
        return;
    if (portalVersion >= 2) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface,
                                                           QStringLiteral("ConfigureShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(session)) << QString() << QVariantMap();
        bus.asyncCall(call);
        return;
    }
    // Older portals open their settings for BindShortcuts; the answer says what is bound now.
    bind();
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

void PortalShortcut::onShortcutsChanged(const QDBusMessage& message) {
    // The user changed the key in the desktop's settings.
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || session.isEmpty() || pathOf(arguments.at(0)) != session)
        return;
    if (current != State::Bound && current != State::NotBound)
        return;
    if (!takeListed(arguments.at(1)))
        setState(State::NotBound);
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
