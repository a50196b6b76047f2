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
    if (stream) {
        stream->disconnect(this);
        stream->kill();
        stream->waitForFinished(1000);
    }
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
    // A host with vettra-cli is followed through its own watch from here on.
    const bool streams = !scan.failure && scan.mode == RemoteScan::Mode::VettraCli;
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
    if (streams)
        startStream();
    else
        scheduleNext();
}

void RemoteHostWatcher::startStream() {
    streamed.clear();
    for (const PortProcess& p : state_.value().ports)
        streamed.insert(p.port(), p);
    streamBuffer.clear();
    stream = new QProcess(this);
    stream->setProgram(sshOptions.executable);
    stream->setArguments(
        sshArguments(sshOptions, destination_, QStringLiteral("exec vettra-cli watch --json")));
    stream->setStandardInputFile(QProcess::nullDevice());
    connect(stream, &QProcess::readyReadStandardOutput, this, &RemoteHostWatcher::readStream);
    connect(stream, &QProcess::finished, this, &RemoteHostWatcher::streamEnded);
    connect(stream, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            streamEnded();
    });
    running = true;
    stream->start();
}

void RemoteHostWatcher::readStream() {
    if (!stream)
        return;
    streamBuffer += stream->readAllStandardOutput();
    bool changed = false;
    qsizetype newline;
    while ((newline = streamBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = streamBuffer.left(newline);
        streamBuffer.remove(0, newline + 1);
        const auto event = parseRemoteWatchLine(line);
        if (!event)
            continue;
        if (event->opened)
            streamed.insert(event->record.port(), event->record);
        else
            streamed.remove(event->record.port());
        changed = true;
    }
    // A line longer than any record, or more ports than a machine has: not a watch.
    if (streamBuffer.size() > remoteWatchLineLimit || streamed.size() > 65535) {
        stream->kill();
        return;
    }
    if (!changed)
        return;
    failures = 0;
    RemoteHostState next = state_.value();
    next.connection = RemoteHostState::Connection::Connected;
    next.reason.clear();
    next.ports = PortList(streamed.begin(), streamed.end());
    state_.set(std::move(next));
}

void RemoteHostWatcher::streamEnded() {
    if (!stream)
        return;
    QProcess* ended = std::exchange(stream, nullptr);
    SshRun run;
    run.end = SshRun::End::Exited;
    run.status = ended->exitStatus() == QProcess::NormalExit ? ended->exitCode() : 255;
    run.errorOutput = ended->readAllStandardError().left(8192);
    ended->deleteLater();
    running = false;
    ++failures;
    RemoteHostState next = state_.value();
    next.connection = RemoteHostState::Connection::Failed;
    next.reason = run.connectionFailure().value_or(QStringLiteral("the host's watch ended"));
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
