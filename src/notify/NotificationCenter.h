#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class QDBusMessage;

namespace vettra {

struct NotificationAction {
    QString identifier;
    QString title;
};

// A set of actions that every request naming the category shows.
struct NotificationCategory {
    QString identifier;
    QList<NotificationAction> actions;
};

struct NotificationRequest {
    // Requests with the same identifier replace each other on the server.
    QString identifier;
    QString title;
    // Plain text; escaped for servers that read markup.
    QString body;
    QString categoryIdentifier;
    // Kept beside the server's id and handed back with every response; never sent to the server.
    QVariantMap userInfo;
    bool sound = false;
    // Shown after the actions of the request's category.
    QList<NotificationAction> actions;
};

struct NotificationResponse {
    QString actionIdentifier;
    QString requestIdentifier;
    QVariantMap userInfo;
};

// The desktop's notification service (org.freedesktop.Notifications on the session bus). Every
// call is asynchronous, so a missing, slow or restarting server never blocks the main thread;
// requests made while no server answers are dropped, as a refused request would be. Confined to
// the main thread.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
    // The action a server reports when the notification itself is clicked.
    static inline const QString defaultActionIdentifier = QStringLiteral("default");

    // On the session bus.
    explicit NotificationCenter(QObject* parent = nullptr);
    explicit NotificationCenter(const QDBusConnection& connection, QObject* parent = nullptr);
    ~NotificationCenter() override;

    // The one receiver of responses (an action chosen on one of our notifications), called on
    // the main thread. Replaces any handler set before.
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler);

    // Replaces every category set before.
    virtual void setCategories(const QList<NotificationCategory>& categories);

    // Posts the request; the outcome is not reported.
    virtual void add(const NotificationRequest& request);

    // Takes the notification of that identifier off the screen (CloseNotification), also one
    // still on its way to the server, and drops any request of that identifier not sent yet.
    // Its actions answer nothing afterwards. Nothing happens for an identifier not shown.
    virtual void remove(const QString& identifier);

    // The body as a server that reads markup shows it as plain text.
    static QString escapedForMarkup(const QString& text);

protected:
    // Hands a response to the handler.
    void respond(const NotificationResponse& response);

private:
    struct Posted {
        QString identifier;
        QVariantMap userInfo;
        QString owner; // the unique bus name of the server that holds it
    };

    void queryCapabilities();
    void capabilitiesAnswered(const QDBusMessage& reply, quint64 forGeneration);
    void send(const NotificationRequest& request);
    void notifyAnswered(const NotificationRequest& request, const QDBusMessage& reply);
    void serverChanged();
    void close(uint id);

private Q_SLOTS:
    void actionInvoked(uint id, const QString& actionKey, const QDBusMessage& message);
    void notificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    QDBusConnection connection;
    std::function<void(const NotificationResponse&)> responseHandler;
    QHash<QString, QList<NotificationAction>> categories;

    // What the current server can do; unknown until it answers GetCapabilities.
    std::optional<QSet<QString>> capabilities;
    bool capabilitiesPending = false;
    quint64 serverGeneration = 0; // bumped whenever the service changes hands
    QList<NotificationRequest> awaitingServer;

    QHash<QString, uint> serverIds;           // request identifier -> the server's id
    QSet<QString> inFlight;                   // identifiers with a Notify call unanswered
    QHash<QString, NotificationRequest> next; // the newest request held behind one in flight
    QSet<QString> closeWhenAnswered;          // removed while its Notify call was unanswered
    QHash<uint, Posted> posted;
};

} // namespace vettra
