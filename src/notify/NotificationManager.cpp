#include "notify/NotificationManager.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ListenerStop.h"
#include "scanner/PortScanner.h"
#include "scanner/ProcessDetails.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QTimer>

namespace vettra {

namespace {

// A pid handed back in the user info, if it is a whole number that names a single process (0 and
// negative numbers would signal groups of processes).
std::optional<qint64> pidFrom(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qint64 pid = value.toLongLong(&ok);
        if (ok && pid > 0)
            return pid;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

NotificationManager::NotificationManager(NotificationCenter* center, QObject* parent)
    : QObject(parent)
    , center_(center ? center : new NotificationCenter(this)) {}

NotificationManager::~NotificationManager() = default;

void NotificationManager::observe(PortScanner& scanner) {
    observe(scanner.ports());
}

void NotificationManager::observe(const Published<PortList>& ports) {
    QPointer<NotificationManager> self(this);
    center_->setResponseHandler([self](const NotificationResponse& response) {
        if (self)
            self->didReceive(response);
    });
    registerCategories();
    cancellable = ports.subscribeOnMainLoop([self](const PortList& list) {
        if (self)
            self->handle(list);
    });
}

void NotificationManager::registerCategories() {
    const NotificationAction kill{killActionIdentifier, tr("Kill Process")};
    center_->setCategories({NotificationCategory{categoryIdentifier, {kill}}});
}

void NotificationManager::handle(const PortList& ports) {
    QSet<qint64> current;
    for (const auto& process : ports)
        current.insert(process.port());
    if (!initialized) {
        knownPorts_ = std::move(current);
        initialized = true;
        return;
    }
    const QSet<qint64> newPorts = current - knownPorts_;
    knownPorts_ = std::move(current);

    // A port no longer held: its notification, whose Kill would stop nothing, goes.
    for (auto it = announcedPorts.begin(); it != announcedPorts.end();) {
        if (knownPorts_.contains(*it)) {
            ++it;
            continue;
        }
        center_->remove(requestIdentifierPrefix + QString::number(*it));
        it = announcedPorts.erase(it);
    }
    if (!summarizedPorts.isEmpty()) {
        summarizedPorts &= knownPorts_;
        if (summarizedPorts.isEmpty())
            center_->remove(summaryIdentifier);
    }

    // In the list's order, each new port by its first record this user may stop or owns.
    QList<const PortProcess*> toAnnounce;
    QSet<qint64> seen;
    for (const auto& process : ports) {
        const qint64 port = process.port();
        if (!newPorts.contains(port) || seen.contains(port))
            continue;
        const ProcessDetails* details = process.details();
        if (details && details->isOtherUser)
            continue; // a later record of the port may be the user's own
        seen.insert(port);
        toAnnounce.append(&process);
    }
    QList<qint64> rest;
    for (qsizetype i = 0; i < toAnnounce.size(); ++i) {
        // Past the limit, the rest are counted in one summary.
        if (toAnnounce.size() > maxAnnounced && i >= maxAnnounced)
            rest.append(toAnnounce[i]->port());
        else
            postOccupiedNotification(*toAnnounce[i]);
    }
    if (!rest.isEmpty())
        postSummaryNotification(rest);
}

void NotificationManager::postOccupiedNotification(const PortProcess& process) {
    NotificationRequest request;
    request.identifier = requestIdentifierPrefix + QString::number(process.port());
    request.title = tr("Port :%1 occupied").arg(process.port());
    const ProcessDetails* details = process.details();
    if (details && details->isOtherUser) {
        // Only the owner is known; there is no process this user could stop.
        request.body = process.processName();
    } else {
        request.body = ProcessDetails::nameWithProject(process.processName(), details) +
                       QStringLiteral(" \u00B7 PID ") + QString::number(process.pid());
    }
    // A port nothing here may stop gets no Kill action.
    if (canBeStopped(process))
        request.categoryIdentifier = categoryIdentifier;
    request.userInfo.insert(pidKey, process.pid());
    request.userInfo.insert(portKey, process.port());
    // Lets a late answer tell the announced process from a later one that reuses its pid.
    if (const auto& started = process.startTime())
        request.userInfo.insert(startTimeKey, *started);
    request.sound = true;
    announcedPorts.insert(process.port());
    center_->add(request);
}

void NotificationManager::postSummaryNotification(const QList<qint64>& ports) {
    NotificationRequest request;
    request.identifier = summaryIdentifier;
    request.title = tr("%n more port(s) occupied", nullptr, int(ports.size()));
    // Built from data, so it is not translated.
    constexpr qsizetype shown = 12;
    QStringList numbers;
    for (qsizetype i = 0; i < ports.size() && i < shown; ++i)
        numbers << QStringLiteral(":") + QString::number(ports[i]);
    request.body = numbers.join(QStringLiteral(", "));
    if (ports.size() > shown)
        request.body += QStringLiteral(", \u2026");
    // One sound for the batch comes with the ports announced before it.
    request.sound = false;
    summarizedPorts = QSet<qint64>(ports.begin(), ports.end());
    center_->add(request);
}

void NotificationManager::didReceive(const NotificationResponse& response) {
    if (response.actionIdentifier != killActionIdentifier)
        return; // clicking the notification itself, or anything else, does nothing
    const auto pid = pidFrom(response.userInfo.value(pidKey));
    if (!pid)
        return;
    const QVariant announcedStart = response.userInfo.value(startTimeKey);
    QTimer::singleShot(0, this, [this, pid = *pid, announcedStart] {
        // Only the process that was announced may be stopped; without its start time there is
        // nothing to tell it from a stranger that reuses the pid. Whether the pid still has it
        // is checked where the signal is sent.
        bool ok = false;
        const quint64 announced = announcedStart.toULongLong(&ok);
        if (!ok)
            return;
        if (onKill)
            onKill(pid, announced);
    });
}

} // namespace vettra
