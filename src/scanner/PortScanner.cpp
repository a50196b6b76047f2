#include "scanner/PortScanner.h"

#include "scanner/DefaultPortSource.h"
#include "scanner/ToolPortSource.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace vettra {

PortScanner::PortScanner(std::shared_ptr<PortSource> source_, QObject* parent)
    : QObject(parent)
    , source(source_ ? std::move(source_) : defaultPortSource()) {}

PortScanner::~PortScanner() = default;

void PortScanner::start() {
    if (timer)
        return;
    refresh();
    timer = new QTimer(this);
    timer->setInterval(scanIntervalMs);
    QPointer<PortScanner> self(this);
    connect(timer, &QTimer::timeout, timer, [self] {
        if (self)
            self->refresh();
    });
    timer->start();
}

void PortScanner::refresh() {
    // A later refresh supersedes this one: its result is dropped when it arrives.
    const std::uint64_t mine = ++generation;
    std::shared_ptr<PortSource> scanSource = source;
    QPointer<PortScanner> self(this);
    QtConcurrent::run(QThreadPool::globalInstance(), [scanSource] {
        PortList ports = scanSource->scan();
        sortByPort(ports);
        return ports;
    }).then(this, [self, mine](PortList ports) {
        if (self && self->generation == mine)
            self->ports_ = std::move(ports);
    });
}

} // namespace vettra
