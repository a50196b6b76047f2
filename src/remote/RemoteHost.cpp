/*
 * Lists the listening ports of a host over ssh, stops processes there, and keeps a watcher's
 * published state up to date. A cycle starts in refresh, which runs a blocking listing on a pool
 * thread and queues the result back to published. A good listing leads to a long-lived ssh session
 * whose output updates the state; a failed listing, or the end of that session, arms a timer that
 * starts the cycle again. The running flag spans both listing and session, failures sets the wait
 * between cycles, and alive tells pool threads that the watcher is gone.
 */
#include "remote/RemoteHost.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace vettra {

RemoteScan listRemotePorts(const SshOptions& options, const SshDestination& destination) {
    const SshRun run = runRemoteScript(options, destination, remoteListingScript(),
                                       options.listingTimeout, remoteListingLimit);
    // Checked before the output is parsed, so a failed connection is reported with its own reason
    // and not as a bad listing.
    if (const auto failure = run.connectionFailure()) {
        RemoteScan scan;
        scan.failure = *failure;
        return scan;
    }
    RemoteScan scan = parseRemoteListing(run.output);
    // A listing that parsed is kept whatever the exit status; the status only replaces the
    // parser's reason when both went wrong.
    if (scan.failure && run.status != 0)
        scan.failure = QStringLiteral("the listing failed on the host (status %1)").arg(run.status);
    return scan;
}

// The failure text is written only when the answer is Unknown; with any other outcome the caller's
// string stays untouched.
RemoteStopOutcome stopRemoteProcess(const SshOptions& options, const SshDestination& destination,
                                    qint64 pid, quint64 startTime, QString* failure) {
    // 0 and negative numbers name groups of processes to kill(1): never sent.
    if (pid <= 0) {
        if (failure)
            *failure = QStringLiteral("the listing did not name its process");
        return RemoteStopOutcome::Unknown;
    }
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
    silence.setSingleShot(true);
    silence.setInterval(75000);
    connect(&silence, &QTimer::timeout, this, [this] {
        // The kill is reported through finished, so streamEnded treats a silent session as a
        // failure and schedules the next try.
        if (stream)
            stream->kill();
    });
}

RemoteHostWatcher::~RemoteHostWatcher() {
    *alive = false;
    timer.stop();
    if (stream) {
        // Disconnected before the kill, or the process ending during the wait would call
        // streamEnded on a watcher being destroyed.
        stream->disconnect(this);
        stream->kill();
        stream->waitForFinished(1000);
    }
    // Whatever runs ends at its deadline; the master goes first so that it ends sooner.
    endMasterConnection(sshOptions, destination_);
}

QThreadPool& RemoteHostWatcher::pool() {
    static QThreadPool threads;
    // A static initializer runs once, so the thread limit is set on the first call only.
    static const bool sized = [] {
        threads.setMaxThreadCount(16);
        return true;
    }();
    (void)sized;
    return threads;
}

// Doubles the interval once per failure, up to the cap: 0 failures give 2000 ms, 1 gives 4000, 4
// give 32000, and 5 reach 64000, which is cut to 60000. The loop stops at the cap, so a large
// count cannot overflow the wait.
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
    // Also true while a session is open, so a refresh then does nothing.
    if (running)
        return;
    running = true;
    // A refresh called by hand may come during the wait; the pending timeout would otherwise start
    // another one later.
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
    // From here on the host is followed through one session: its own watch where it has
    // vettra-cli, else the listing run again on the host.
    const bool streams = !scan.failure;
    // Read before apply, which moves the scan away.
    const bool watch = scan.mode == RemoteScan::Mode::VettraCli;
    apply(std::move(scan));
    if (streams)
        startStream(watch);
    else
        scheduleNext();
}

// A failure changes only the connection and its reason, so the last good ports stay visible. Both
// the first listing and those arriving in a listing session come through here.
void RemoteHostWatcher::apply(RemoteScan scan) {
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
}

void RemoteHostWatcher::startStream(bool watch) {
    streamed.clear();
    // Watch events only add or remove single ports, so they need the listing as their starting
    // point. The map is keyed by port: of two records with the same port, the later one stays.
    for (const PortProcess& p : state_.value().ports)
        streamed.insert(p.port(), p);
    streamBuffer.clear();
    listings = RemoteListingStream();
    stream = new QProcess(this);
    stream->setProgram(sshOptions.executable);
    stream->setArguments(sshArguments(sshOptions, destination_,
                                      watch ? QStringLiteral("exec vettra-cli watch --json")
                                            : QStringLiteral("exec sh -s")));
    if (watch)
        stream->setStandardInputFile(QProcess::nullDevice());
    connect(stream, &QProcess::readyReadStandardOutput, this,
            watch ? &RemoteHostWatcher::readStream : &RemoteHostWatcher::readListings);
    connect(stream, &QProcess::finished, this, &RemoteHostWatcher::streamEnded);
    connect(stream, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so its end has to be handled
        // here.
        if (error == QProcess::FailedToStart)
            streamEnded();
    });
    running = true;
    stream->start();
    // A failed start can run streamEnded inside start(), which leaves stream null.
    if (!watch && stream) {
        stream->write(remoteListingLoopScript());
        // The shell reads its script from standard input and sees the end of it only once the
        // channel is closed.
        stream->closeWriteChannel();
        silence.start();
    }
}

void RemoteHostWatcher::readListings() {
    if (!stream)
        return;
    silence.start();
    std::optional<RemoteScan> scan = listings.take(stream->readAllStandardOutput());
    // The flag stays set through the kill, for streamEnded to report the reason.
    if (listings.tooLarge) {
        stream->kill();
        return;
    }
    if (scan)
        apply(std::move(*scan));
}

void RemoteHostWatcher::readStream() {
    if (!stream)
        return;
    streamBuffer += stream->readAllStandardOutput();
    bool changed = false;
    qsizetype newline;
    // Takes whole lines only: from "a\nb\nc" it handles a and b and leaves c in the buffer until
    // its newline arrives.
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
    // However many events one read brought, the state is published once.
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
    // Cleared first, so a second end signal for the same process returns at the top.
    QProcess* ended = std::exchange(stream, nullptr);
    silence.stop();
    const bool tooLarge = std::exchange(listings.tooLarge, false);
    running = false;
    // A session the host ended by itself, all well: its next one starts as a listing would.
    if (!tooLarge && ended->exitStatus() == QProcess::NormalExit && ended->exitCode() == 0 &&
        ended->error() != QProcess::FailedToStart) {
        ended->deleteLater();
        // The state stays Connected and failures is not raised, so after a healthy session the
        // wait is the plain interval.
        scheduleNext();
        return;
    }
    SshRun run;
    run.end = SshRun::End::Exited;
    // A killed process has no usable exit code; 255 is what ssh itself returns for its own errors.
    run.status = ended->exitStatus() == QProcess::NormalExit ? ended->exitCode() : 255;
    run.errorOutput = ended->readAllStandardError().left(8192);
    if (tooLarge)
        run.end = SshRun::End::TooLarge;
    ended->deleteLater();
    ++failures;
    RemoteHostState next = state_.value();
    next.connection = RemoteHostState::Connection::Failed;
    next.reason = run.connectionFailure().value_or(QStringLiteral("the host's session ended"));
    state_.set(std::move(next));
    scheduleNext();
}

void RemoteHostWatcher::scheduleNext() {
    timer.start(backoff(failures));
}

void RemoteHostWatcher::stop(const PortProcess& record,
                             std::function<void(RemoteStopOutcome, QString)> done) {
    // A pid can be reused by a later process, so a record without a start time is turned down.
    // Here done runs before stop returns, not queued.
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
        // Once the watcher is destroyed, done is not called, though the stop may have taken effect
        // on the host.
        if (!*living)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, outcome, failure, done] {
                if (done)
                    done(outcome, failure);
                // Tested after done, since the callback may have deleted the watcher.
                if (self)
                    self->refresh();
            },
            Qt::QueuedConnection);
    });
}

} // namespace vettra
