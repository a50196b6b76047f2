#include "scanner/PortScanner.h"

#include "scanner/DefaultPortSource.h"
#include "scanner/ToolPortSource.h"

#include <QFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace vettra {

namespace {

QFuture<ScanResult> scanOnPool(std::shared_ptr<PortSource> source) {
    return QtConcurrent::run(&PortScanner::scanPool(), [source = std::move(source)] {
        ScanResult result = source->listPorts();
        sortByPort(result.ports());
        return result;
    });
}

} // namespace

PortScanner::PortScanner(std::shared_ptr<PortSource> source_, QObject* parent)
    : QObject(parent)
    , source(source_ ? std::move(source_) : portSourceForPreference(std::nullopt)) {}

PortScanner::~PortScanner() {
    // No tick runs once the timer's thread has ended, and none can reach this object after.
    if (ticker) {
        ticker->quit();
        ticker->wait();
    }
}

QThreadPool& PortScanner::scanPool() {
    // Never destroyed: a pool's destructor would wait at exit for a tool that hangs.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setObjectName(QStringLiteral("vettra-scans"));
        // Scans mostly wait for their tools; a refresh that supersedes a hanging one must not
        // queue behind it on a machine with few cores.
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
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
    ++running;
    QPointer<PortScanner> self(this);
    scanOnPool(source).then(this, [self, mine](ScanResult result) {
        if (self)
            self->publish(mine, std::move(result));
    });
}

void PortScanner::tick(QObject* onTimerThread) {
    // Runs on the timer's thread, as a refresh from the main thread would. One scan at a time:
    // a tick that finds one running starts none, so scans slower than the interval still
    // publish, at the pace the machine allows.
    if (running.load() > 0)
        return;
    const std::uint64_t mine = ++generation;
    ++running;
    scanOnPool(source).then(onTimerThread, [this, mine](ScanResult result) {
        // Still on the timer's thread, which the destructor ends before this object goes.
        QMetaObject::invokeMethod(
            this,
            [this, mine, result = std::move(result)]() mutable {
                publish(mine, std::move(result));
            },
            Qt::QueuedConnection);
    });
}

// GCC 12 takes the moves of an empty std::optional<ScanFailure> for reads of uninitialised
// memory (a known false positive of -Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void PortScanner::publish(std::uint64_t mine, ScanResult result) {
    --running;
    if (generation.load() != mine)
        return;
    if (!result.ok()) {
        // The last good list stays: a failed scan is not "no ports".
        failure_ = result.failure();
        return;
    }
    if (failure_.value())
        failure_ = std::nullopt;
    ports_ = std::move(result.ports());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace vettra
