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
    for (const qint64 port : newPorts) {
        postOccupiedNotification(*firstRecordFor(ports, port));
    }
}

void NotificationManager::postOccupiedNotification(const PortProcess& process) {
    NotificationRequest request;
    request.identifier = requestIdentifierPrefix + QString::number(process.port());
    request.title = tr("Port :%1 occupied").arg(process.port());
    const ProcessDetails* details = process.details();
    if (details && (details->isOtherUser || details->isUninspectable)) {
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
