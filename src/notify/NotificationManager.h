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
// "Kill Process" action that hands the pid to onKill. Confined to the main thread.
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

    NotificationCenter& center() { return *center_; }

    const QSet<qint64>& knownPorts() const { return knownPorts_; }
    bool isInitialized() const { return initialized; }

private:
    void registerCategories();
    void didReceive(const NotificationResponse& response);

    QPointer<NotificationCenter> center_;
    QSet<qint64> knownPorts_;
    bool initialized = false;
    Cancellable cancellable;
};

} // namespace vettra
