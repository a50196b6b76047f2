#pragma once

#include "platform/Published.h"
#include "scanner/PortProcess.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

namespace vettra {

// Where a scan's records come from. scan() runs on a pool thread, takes nothing from the caller's
// state, and returns the records sorted by port, one per port.
class PortSource {
public:
    virtual ~PortSource() = default;
    virtual PortList scan() = 0;
};

// The one object that knows which TCP ports are listened on. Confined to the main thread; scans
// run on the thread pool and only the newest refresh may publish.
class PortScanner : public QObject {
    Q_OBJECT
public:
    static constexpr int scanIntervalMs = 2000;

    // With no source given, the scanner uses the platform's default source.
    explicit PortScanner(std::shared_ptr<PortSource> source = {}, QObject* parent = nullptr);
    ~PortScanner() override;

    void start();
    void refresh();

    const Published<PortList>& ports() const { return ports_; }

private:
    void tick(QObject* onTimerThread);
    void publish(std::uint64_t mine, PortList ports);

    std::shared_ptr<PortSource> source;
    Published<PortList> ports_;
    QThread* ticker = nullptr; // the timer's thread, once started
    // Stands in for cancelling the refresh in flight; ticks count on the timer's thread.
    std::atomic<std::uint64_t> generation{0};
};

} // namespace vettra
