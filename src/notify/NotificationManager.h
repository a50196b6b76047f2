#pragma once

#include "notify/NotificationCenter.h"
#include "platform/Published.h"
#include "scanner/PortProcess.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>

namespace vettra {

class PortScanner;

// Announces every port that turns up in the scanner's list and not in the list before, with a
// "Kill Process" action that hands the pid to onKill. Ports of other users, which this user
// cannot stop, are not announced; past maxAnnounced new ports in one list the rest are counted
// in one summary. A notification is withdrawn once its port is no longer listed. Confined to
// the main thread.
class NotificationManager : public QObject {
    Q_OBJECT
public:
    static inline const QString categoryIdentifier = QStringLiteral("PORT_OCCUPIED");
    static inline const QString killActionIdentifier = QStringLiteral("KILL");
    static inline const QString requestIdentifierPrefix = QStringLiteral("vetra-port-");
    // User-info keys.
    static inline const QString pidKey = QStringLiteral("pid");
    static inline const QString portKey = QStringLiteral("port");
    static inline const QString startTimeKey = QStringLiteral("startTime");
    // New ports of one list announced one by one; any more go into the summary.
    static constexpr qsizetype maxAnnounced = 5;
    static inline const QString summaryIdentifier = QStringLiteral("vettra-more-ports");

    // Posts through center, which must outlive the manager; with none, through a centre of its
    // own on the session bus.
    explicit NotificationManager(NotificationCenter* center = nullptr, QObject* parent = nullptr);
    ~NotificationManager() override;

    // Runs on the main thread when the user picks "Kill Process", with the pid and the start time
    // of the announced process; stopping goes through the check that the pid still has it.
    std::function<void(qint64 pid, quint64 startTime)> onKill;

    // Takes the centre's responses, registers the category and follows the list, delivered on the
    // main loop; a previous subscription ends. The baseline is kept across calls.
    void observe(PortScanner& scanner);
    void observe(const Published<PortList>& ports);

    void handle(const PortList& ports);
    void postOccupiedNotification(const PortProcess& process);
    // "N more ports occupied", without actions, for ports not announced one by one.
    void postSummaryNotification(const QList<qint64>& ports);

    NotificationCenter& center() { return *center_; }

    const QSet<qint64>& knownPorts() const { return knownPorts_; }
    bool isInitialized() const { return initialized; }

private:
    void registerCategories();
    void didReceive(const NotificationResponse& response);

    QPointer<NotificationCenter> center_;
    QSet<qint64> knownPorts_;
    bool initialized = false;
    QSet<qint64> announcedPorts;  // ports whose own notification may still be on screen
    QSet<qint64> summarizedPorts; // the listed ports the summary on screen counts
    Cancellable cancellable;
};

} // namespace vettra
