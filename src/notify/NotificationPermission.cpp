#include "notify/NotificationPermission.h"

#include "notify/NotificationCenter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

namespace vettra::NotificationPermission {

namespace {
constexpr int answerTimeoutMs = 10000;
}

void check(std::function<void(bool)> then) {
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        NotificationCenter::serviceName, NotificationCenter::objectPath,
        NotificationCenter::interfaceName, QStringLiteral("GetServerInformation"));
    // A call on a bus that is not there fails at once; the watcher still reports it on a later
    // turn of the event loop, so callers always hear back asynchronously.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, answerTimeoutMs), app);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, app,
                     [watcher, then = std::move(then)](QDBusPendingCallWatcher*) {
                         watcher->deleteLater();
                         const QDBusMessage reply = watcher->reply();
                         const bool answered = reply.type() == QDBusMessage::ReplyMessage &&
                                               reply.signature() == QStringLiteral("ssss");
                         if (then)
                             then(answered);
                     });
}

void request(std::function<void(bool)> then) {
    check(std::move(then));
}

} // namespace vettra::NotificationPermission
