#include "scanner/PortScanner.h"

#include "scanner/DefaultPortSource.h"
#include "scanner/ToolPortSource.h"

#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace vettra {

namespace {

QFuture<PortList> scanOnPool(std::shared_ptr<PortSource> source) {
    return QtConcurrent::run(QThreadPool::globalInstance(), [source = std::move(source)] {
        PortList ports = source->scan();
        sortByPort(ports);
        return ports;
    });
}

} // namespace

PortScanner::PortScanner(std::shared_ptr<PortSource> source_, QObject* parent)
    : QObject(parent)
    , source(source_ ? std::move(source_) : defaultPortSource()) {}

PortScanner::~PortScanner() {
    // No tick runs once the timer's thread has ended, and none can reach this object after.
    if (ticker) {
        ticker->quit();
        ticker->wait();
    }
}

void PortScanner::start() {
    if (ticker)
        return;
    refresh();
    // The timer ticks on a thread of its own: the main thread then wakes once a scan, for the
    // result, and not also for the tick that starts it.
    ticker = new QThread(this);
    ticker->setObjectName(QStringLiteral("vettra-scan-timer"));
    auto* timer = new QTimer;
    timer->setInterval(scanIntervalMs);
    timer->moveToThread(ticker);
    connect(ticker, &QThread::started, timer, qOverload<>(&QTimer::start));
    connect(ticker, &QThread::finished, timer, &QObject::deleteLater);
    connect(timer, &QTimer::timeout, timer, [this, timer] { tick(timer); });
    ticker->start();
}

void PortScanner::refresh() {
    // A later refresh supersedes this one: its result is dropped when it arrives.
    const std::uint64_t mine = ++generation;
    QPointer<PortScanner> self(this);
    scanOnPool(source).then(this, [self, mine](PortList ports) {
        if (self)
            self->publish(mine, std::move(ports));
    });
}

void PortScanner::tick(QObject* onTimerThread) {
    // Runs on the timer's thread, as a refresh from the main thread would.
    const std::uint64_t mine = ++generation;
    scanOnPool(source).then(onTimerThread, [this, mine](PortList ports) {
        // Still on the timer's thread, which the destructor ends before this object goes.
        QMetaObject::invokeMethod(
            this,
            [this, mine, ports = std::move(ports)]() mutable { publish(mine, std::move(ports)); },
            Qt::QueuedConnection);
    });
}

void PortScanner::publish(std::uint64_t mine, PortList ports) {
    if (generation.load() == mine)
        ports_ = std::move(ports);
}

} // namespace vettra
