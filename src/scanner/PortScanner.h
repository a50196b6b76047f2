#pragma once

#include "platform/Published.h"
#include "scanner/PortProcess.h"
#include "scanner/ScanResult.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <memory>

namespace vettra {

// Where a scan's records come from. Scans run on a pool thread, take nothing from the caller's
// state, and return the records sorted by port, one per port.
class PortSource {
public:
    virtual ~PortSource() = default;
    // The records, or why they could not be listed. By default a source that cannot fail.
    virtual ScanResult listPorts() { return scan(); }
    // The records alone: empty also when they could not be listed.
    virtual PortList scan() = 0;
};

// The one object that knows which TCP ports are listened on. Confined to the main thread; scans
// run on a pool of their own, one at a time, and only the newest refresh may publish. A scan
// that fails keeps the last good list and publishes why, in failure.
class PortScanner : public QObject {
    Q_OBJECT
public:
    static constexpr int scanIntervalMs = 2000;

    // With no source given, the scanner uses the platform's default source.
    explicit PortScanner(std::shared_ptr<PortSource> source = {}, QObject* parent = nullptr);
    ~PortScanner() override;

    void start();
    // A scan now, superseding one in flight (whose result is then dropped).
    void refresh();

    const Published<PortList>& ports() const { return ports_; }
    // Why the newest scan could not list the ports, or nothing once one has.
    const Published<std::optional<ScanFailure>>& failure() const { return failure_; }

    // The threads scans run on, apart from the application's global pool.
    static QThreadPool& scanPool();

private:
    void tick(QObject* onTimerThread);
    void publish(std::uint64_t mine, ScanResult result);

    std::shared_ptr<PortSource> source;
    Published<PortList> ports_;
    Published<std::optional<ScanFailure>> failure_;
    QThread* ticker = nullptr; // the timer's thread, once started
    // Stands in for cancelling the refresh in flight; ticks count on the timer's thread.
    std::atomic<std::uint64_t> generation{0};
    // Scans started and not yet back: a tick starts none while one runs.
    std::atomic<int> running{0};
};

} // namespace vettra
