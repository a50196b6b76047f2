#include "notify/NotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace vettra {

namespace {

const QString appName = QStringLiteral("Vettra");
const QString desktopEntry = QStringLiteral("vettra");
// The freedesktop sound theme's name for an incoming message.
const QString soundName = QStringLiteral("message-new-instant");
constexpr int callTimeoutMs = 10000;

QDBusMessage methodCall(const QString& method) {
    return QDBusMessage::createMethodCall(NotificationCenter::serviceName,
                                          NotificationCenter::objectPath,
                                          NotificationCenter::interfaceName, method);
}

// Runs then(reply) on the main thread once the call is answered (or fails).
template <typename Then>
void whenAnswered(const QDBusConnection& connection, const QDBusMessage& call, QObject* context,
                  Then then) {
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, then](QDBusPendingCallWatcher*) {
                         watcher->deleteLater();
                         then(watcher->reply());
                     });
}

} // namespace

NotificationCenter::NotificationCenter(QObject* parent)
    : NotificationCenter(QDBusConnection::sessionBus(), parent) {}

NotificationCenter::NotificationCenter(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , connection(bus) {
    if (!connection.isConnected())
        return;
    // No sender in the match rules: resolving the service's owner here would be a blocking call.
    // Each signal is checked against the server that holds the notification instead.
    connection.connect(QString(), objectPath, interfaceName, QStringLiteral("ActionInvoked"),
                       QStringLiteral("us"), this,
                       SLOT(actionInvoked(uint, QString, QDBusMessage)));
    connection.connect(QString(), objectPath, interfaceName, QStringLiteral("NotificationClosed"),
                       QStringLiteral("uu"), this,
                       SLOT(notificationClosed(uint, uint, QDBusMessage)));
    auto* watcher = new QDBusServiceWatcher(serviceName, connection,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString&) { serverChanged(); });
}

NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::setResponseHandler(
    std::function<void(const NotificationResponse&)> handler) {
    responseHandler = std::move(handler);
}

void NotificationCenter::setCategories(const QList<NotificationCategory>& list) {
    categories.clear();
    for (const auto& category : list)
        categories.insert(category.identifier, category.actions);
}

void NotificationCenter::add(const NotificationRequest& request) {
    if (!connection.isConnected())
        return;
    if (!capabilities) {
        // The body can only be prepared once the server has said whether it reads markup.
        auto same = [&](const NotificationRequest& r) {
            return r.identifier == request.identifier;
        };
        if (auto it = std::find_if(awaitingServer.begin(), awaitingServer.end(), same);
            it != awaitingServer.end())
            *it = request;
        else
            awaitingServer.append(request);
        queryCapabilities();
        return;
    }
    if (inFlight.contains(request.identifier)) {
        // Sent once the server has told us the id it should replace.
        next.insert(request.identifier, request);
        return;
    }
    send(request);
}

void NotificationCenter::remove(const QString& identifier) {
    awaitingServer.removeIf(
        [&](const NotificationRequest& r) { return r.identifier == identifier; });
    next.remove(identifier);
    if (inFlight.contains(identifier)) {
        // The server's id is not known yet: closed as soon as it is.
        closeWhenAnswered.insert(identifier);
        return;
    }
    const auto it = serverIds.constFind(identifier);
    if (it == serverIds.cend())
        return;
    const uint id = *it;
    serverIds.erase(it);
    close(id);
}

void NotificationCenter::close(uint id) {
    // Forgotten at once: a Kill chosen on it while the server closes it answers nothing.
    posted.remove(id);
    QDBusMessage call = methodCall(QStringLiteral("CloseNotification"));
    call << id;
    whenAnswered(connection, call, this, [](const QDBusMessage&) {});
}

QString NotificationCenter::escapedForMarkup(const QString& text) {
    return text.toHtmlEscaped();
}

void NotificationCenter::respond(const NotificationResponse& response) {
    if (responseHandler)
        responseHandler(response);
}

void NotificationCenter::queryCapabilities() {
    if (capabilitiesPending)
        return;
    capabilitiesPending = true;
    const quint64 generation = serverGeneration;
    // Sent to the well-known name, so a server that is started on demand is started now.
    whenAnswered(
        connection, methodCall(QStringLiteral("GetCapabilities")), this,
        [this, generation](const QDBusMessage& reply) { capabilitiesAnswered(reply, generation); });
}

void NotificationCenter::capabilitiesAnswered(const QDBusMessage& reply, quint64 forGeneration) {
    if (forGeneration != serverGeneration)
        return; // serverChanged() has asked the new server already
    capabilitiesPending = false;
    const QList<NotificationRequest> waiting = std::exchange(awaitingServer, {});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QStringLiteral("as"))
        return; // no server: what waited is dropped, the next request asks again
    const QStringList names = reply.arguments().constFirst().toStringList();
    capabilities = QSet<QString>(names.begin(), names.end());
    for (const auto& request : waiting)
        add(request);
}

void NotificationCenter::send(const NotificationRequest& request) {
    const bool markup = capabilities->contains(QStringLiteral("body-markup"));
    QStringList actions;
    if (capabilities->contains(QStringLiteral("actions"))) {
        QList<NotificationAction> all = categories.value(request.categoryIdentifier);
        all += request.actions;
        for (const auto& action : all)
            actions << action.identifier << action.title;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
    if (request.sound)
        hints.insert(QStringLiteral("sound-name"), soundName);
    else
        hints.insert(QStringLiteral("suppress-sound"), true);

    QDBusMessage call = methodCall(QStringLiteral("Notify"));
    call << appName << serverIds.value(request.identifier, 0u) << QString() << request.title
         << (markup ? escapedForMarkup(request.body) : request.body) << actions << hints
         << qint32(-1);
    inFlight.insert(request.identifier);
    whenAnswered(connection, call, this,
                 [this, request](const QDBusMessage& reply) { notifyAnswered(request, reply); });
}

void NotificationCenter::notifyAnswered(const NotificationRequest& request,
                                        const QDBusMessage& reply) {
    inFlight.remove(request.identifier);
    if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QStringLiteral("u")) {
        const uint id = reply.arguments().constFirst().toUInt();
        const uint previous = serverIds.value(request.identifier, 0u);
        if (previous != 0 && previous != id)
            posted.remove(previous);
        serverIds.insert(request.identifier, id);
        posted.insert(id, Posted{request.identifier, request.userInfo, reply.service()});
        if (closeWhenAnswered.remove(request.identifier)) {
            serverIds.remove(request.identifier);
            close(id);
        }
    } else {
        closeWhenAnswered.remove(request.identifier);
        // The server is gone or broken; whoever answers next is asked what it can do.
        capabilities.reset();
    }
    if (next.contains(request.identifier))
        add(next.take(request.identifier));
}

void NotificationCenter::serverChanged() {
    // A new server knows none of the old ids and may read markup differently.
    ++serverGeneration;
    capabilities.reset();
    capabilitiesPending = false;
    serverIds.clear();
    posted.clear();
    closeWhenAnswered.clear();
    if (!awaitingServer.isEmpty())
        queryCapabilities();
}

void NotificationCenter::actionInvoked(uint id, const QString& actionKey,
                                       const QDBusMessage& message) {
    const auto it = posted.constFind(id);
    // Any bus client can emit this signal; only the server that holds the notification counts.
    if (it == posted.cend() || message.service() != it->owner)
        return;
    respond(NotificationResponse{actionKey, it->identifier, it->userInfo});
}

void NotificationCenter::notificationClosed(uint id, uint, const QDBusMessage& message) {
    const auto it = posted.constFind(id);
    if (it == posted.cend() || message.service() != it->owner)
        return;
    if (serverIds.value(it->identifier) == id)
        serverIds.remove(it->identifier);
    posted.erase(it);
}

} // namespace vettra
