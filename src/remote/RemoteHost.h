#pragma once

#include "platform/Published.h"
#include "remote/RemoteListing.h"
#include "remote/SshDestination.h"
#include "remote/SshRunner.h"

#include <QMap>
#include <QObject>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <memory>

namespace vettra {

// One listing of destination's ports through ssh. Blocks: call it off the main thread.
RemoteScan listRemotePorts(const SshOptions& options, const SshDestination& destination);

// One stop of the process listed as (pid, startTime) on destination. Blocks for up to about two
// seconds more than the host needs: call it off the main thread. On a connection failure, says
// why in failure and answers Unknown.
RemoteStopOutcome stopRemoteProcess(const SshOptions& options, const SshDestination& destination,
                                    qint64 pid, quint64 startTime, QString* failure = nullptr);

// What is known of one host now.
struct RemoteHostState {
    enum class Connection { Connecting, Connected, Failed };
    Connection connection = Connection::Connecting;
    QString reason;         // why it failed; empty otherwise
    PortList ports;         // the newest good listing (kept while a later look fails)
    bool hasListed = false; // ports come from a listing
    std::optional<RemoteScan::Mode> mode;
};

// Follows one remote host on the main thread: a first listing on a pool thread, then one session
// that stays: the host's own `vettra-cli watch --json`, or the listing run again every 2 s on the
// host and sent only when it changed. After a failure the next try waits longer (2 s, 4 s, ... up
// to a minute) and a success starts again at 2 s. A slow host delays only its own listings.
class RemoteHostWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds interval{2000};
    static constexpr std::chrono::milliseconds longestBackoff{60000};

    RemoteHostWatcher(SshDestination destination, SshOptions options, QObject* parent = nullptr);
    // Asks the host's master connection to end, without waiting for it; a listing or stop still
    // running ends with it or at its deadline and is dropped.
    ~RemoteHostWatcher() override;

    const SshDestination& destination() const { return destination_; }
    const Published<RemoteHostState>& state() const { return state_; }

    void start();
    // A listing now unless one is running.
    void refresh();
    // Stops the process of record on the host (on a pool thread), then lists again; done gets
    // the host's answer on the main thread.
    void stop(const PortProcess& record, std::function<void(RemoteStopOutcome, QString)> done);

    // The threads listings and stops run on, shared by every host: a host that is gone leaves
    // its run to end at its deadline without holding up the main thread.
    static QThreadPool& pool();

    // The wait after `failures` failures in a row.
    static std::chrono::milliseconds backoff(int failures);

private:
    void scheduleNext();
    void published(RemoteScan scan);
    // The state after a listing.
    void apply(RemoteScan scan);
    // Follows the host's own `vettra-cli watch --json` (watch), or the listing run again on the
    // host: one session, changes only.
    void startStream(bool watch);
    void readStream();
    void readListings();
    void streamEnded();

    SshDestination destination_;
    SshOptions sshOptions;
    Published<RemoteHostState> state_;
    QTimer timer;
    bool running = false;
    QProcess* stream = nullptr;
    QByteArray streamBuffer;
    RemoteListingStream listings;
    // A listing session says something every 30 s; one silent for longer is ended.
    QTimer silence;
    QMap<qint64, PortProcess> streamed;
    int failures = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace vettra
