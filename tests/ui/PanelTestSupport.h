#pragma once

#include "TestEnvironment.h"
#include "scanner/ListenerStop.h"
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"
#include "ui/ProcessIcons.h"

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

namespace vettra::test {

// Runs the event loop until the condition holds or the (generous) time is up.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// A listener stop that signals nothing: the pids it would signal go into pids (a list the test
// keeps for as long as the stop is used).
template <class Pids> ListenerStop stopInto(Pids& pids) {
    return ListenerStop([&pids](qint64 pid, std::optional<quint64>) {
        pids.push_back(pid);
        return Termination::settled(TerminationOutcome::ExitedOnTerm);
    });
}

// A clock the test moves by hand: scheduled work runs when its time is reached, in order.
class FakeClock {
public:
    void schedule(int delayMs, std::function<void()> work) {
        pending.emplace(std::make_pair(now + delayMs, next++), std::move(work));
    }
    std::function<void(int, std::function<void()>)> scheduler() {
        return [this](int ms, std::function<void()> work) { schedule(ms, std::move(work)); };
    }
    void advance(qint64 ms) {
        const qint64 until = now + ms;
        while (!pending.empty() && pending.begin()->first.first <= until) {
            auto it = pending.begin();
            now = it->first.first;
            auto work = std::move(it->second);
            pending.erase(it);
            work();
        }
        now = until;
    }
    // Delays of the work still waiting, relative to now.
    std::vector<qint64> pendingDelays() const {
        std::vector<qint64> out;
        for (const auto& entry : pending)
            out.push_back(entry.first.first - now);
        return out;
    }
    qint64 elapsed() const { return now; }

private:
    qint64 now = 0;
    quint64 next = 0;
    std::map<std::pair<qint64, quint64>, std::function<void()>> pending;
};

// A port source whose next scan returns whatever the test set.
class FakePortSource : public PortSource {
public:
    void set(PortList next) {
        QMutexLocker lock(&mutex);
        ports = std::move(next);
    }
    // Later scans fail with this reason (none: they list again).
    void fail(std::optional<ScanFailure> reason) {
        QMutexLocker lock(&mutex);
        failure = std::move(reason);
    }
    ScanResult listPorts() override {
        {
            QMutexLocker lock(&mutex);
            if (failure)
                return *failure;
        }
        return scan();
    }
    PortList scan() override {
        QMutexLocker lock(&mutex);
        PortList copy;
        // Every scan makes new records, as the real one does.
        for (const PortProcess& p : ports)
            copy.append(PortProcess(p.port(), p.pid(), p.processName(), p.isLocalOnly())
                            .withDetails(p.sharedDetails())
                            .withHolders(p.holders()));
        return copy;
    }

private:
    QMutex mutex;
    PortList ports;
    std::optional<ScanFailure> failure;
};

// A scanner on a fake source, a defaults store in the test's own config folder and the pinned
// ports kept in it.
struct PanelFixture {
    std::shared_ptr<FakePortSource> source = std::make_shared<FakePortSource>();
    PortScanner scanner{source};
    Defaults defaults{
        QDir(configHome())
            .filePath(
                QStringLiteral("panel-%1.json").arg(QUuid::createUuid().toString(QUuid::Id128)))};
    FavoritesStore favorites{defaults};

    // Publishes the list through a real scan and waits until the scanner holds it.
    bool publish(PortList ports) {
        int seen = 0;
        auto cancellable = scanner.ports().subscribe([&seen](const PortList&) { ++seen; });
        source->set(std::move(ports));
        scanner.refresh();
        return waitUntil([&seen] { return seen > 1; });
    }
};

// Whether a view has come to rest for a picture: none of its animations runs and the icon of
// every listed process has been worked out (both finish at their own pace under load).
inline bool atRest(const QWidget& view, const PortList& listed) {
    for (const QAbstractAnimation* animation : view.findChildren<QAbstractAnimation*>())
        if (animation->state() == QAbstractAnimation::Running)
            return false;
    for (const PortProcess& p : listed)
        if (p.pid() > 0 && !ProcessIcons::shared().isSettled(p.pid(), p.processName()))
            return false;
    return true;
}

} // namespace vettra::test
