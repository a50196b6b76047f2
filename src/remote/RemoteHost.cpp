#include "remote/RemoteHost.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace vettra {

RemoteScan listRemotePorts(const SshOptions& options, const SshDestination& destination) {
    const SshRun run = runRemoteScript(options, destination, remoteListingScript(),
                                       options.listingTimeout, remoteListingLimit);
    if (const auto failure = run.connectionFailure()) {
        RemoteScan scan;
        scan.failure = *failure;
        return scan;
    }
    RemoteScan scan = parseRemoteListing(run.output);
    if (scan.failure && run.status != 0)
        scan.failure = QStringLiteral("the listing failed on the host (status %1)").arg(run.status);
    return scan;
}

RemoteStopOutcome stopRemoteProcess(const SshOptions& options, const SshDestination& destination,
                                    qint64 pid, quint64 startTime, QString* failure) {
    const SshRun run = runRemoteScript(options, destination, remoteStopScript(pid, startTime),
                                       options.stopTimeout, 4096);
    if (const auto why = run.connectionFailure()) {
        if (failure)
            *failure = *why;
        return RemoteStopOutcome::Unknown;
    }
    const RemoteStopOutcome outcome = parseRemoteStop(run.output);
    if (outcome == RemoteStopOutcome::Unknown && failure)
        *failure = QStringLiteral("the host did not say how the stop ended");
    return outcome;
}

RemoteHostWatcher::RemoteHostWatcher(SshDestination destination, SshOptions options,
                                     QObject* parent)
    : QObject(parent)
    , destination_(std::move(destination))
    , sshOptions(std::move(options)) {
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &RemoteHostWatcher::refresh);
}

RemoteHostWatcher::~RemoteHostWatcher() {
    *alive = false;
    timer.stop();
    // Whatever runs ends at its deadline; the master goes first so that it ends sooner.
    endMasterConnection(sshOptions, destination_);
}

QThreadPool& RemoteHostWatcher::pool() {
    static QThreadPool threads;
    static const bool sized = [] {
        threads.setMaxThreadCount(16);
        return true;
    }();
    (void)sized;
    return threads;
}

std::chrono::milliseconds RemoteHostWatcher::backoff(int failures) {
    if (failures <= 0)
        return interval;
    std::chrono::milliseconds wait = interval;
    for (int i = 0; i < failures && wait < longestBackoff; ++i)
        wait *= 2;
    return std::min(wait, longestBackoff);
}

void RemoteHostWatcher::start() {
    refresh();
}

void RemoteHostWatcher::refresh() {
    if (running)
        return;
    running = true;
    timer.stop();
    QPointer<RemoteHostWatcher> self(this);
    const std::shared_ptr<bool> living = alive;
    (void)QtConcurrent::run(&pool(),
                            [self, living, options = sshOptions, destination = destination_] {
                                RemoteScan scan = listRemotePorts(options, destination);
                                if (!*living)
                                    return;
                                QMetaObject::invokeMethod(
                                    self.data(),
                                    [self, scan = std::move(scan)]() mutable {
                                        if (self)
                                            self->published(std::move(scan));
                                    },
                                    Qt::QueuedConnection);
                            });
}

void RemoteHostWatcher::published(RemoteScan scan) {
    running = false;
    RemoteHostState next = state_.value();
    if (scan.failure) {
        ++failures;
        next.connection = RemoteHostState::Connection::Failed;
        next.reason = *scan.failure;
    } else {
        failures = 0;
        next.connection = RemoteHostState::Connection::Connected;
        next.reason.clear();
        next.ports = std::move(scan.ports);
        next.hasListed = true;
        next.mode = scan.mode;
    }
    state_.set(std::move(next));
    scheduleNext();
}

void RemoteHostWatcher::scheduleNext() {
    timer.start(backoff(failures));
}

void RemoteHostWatcher::stop(const PortProcess& record,
                             std::function<void(RemoteStopOutcome, QString)> done) {
    if (record.pid() <= 0 || !record.startTime()) {
        if (done)
            done(RemoteStopOutcome::Unknown,
                 QStringLiteral("the listing did not name its process"));
        return;
    }
    QPointer<RemoteHostWatcher> self(this);
    const std::shared_ptr<bool> living = alive;
    (void)QtConcurrent::run(&pool(), [self, living, options = sshOptions,
                                      destination = destination_, pid = record.pid(),
                                      start = *record.startTime(), done = std::move(done)] {
        QString failure;
        const RemoteStopOutcome outcome =
            stopRemoteProcess(options, destination, pid, start, &failure);
        if (!*living)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, outcome, failure, done] {
                if (done)
                    done(outcome, failure);
                if (self)
                    self->refresh();
            },
            Qt::QueuedConnection);
    });
}

} // namespace vettra
