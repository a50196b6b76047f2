#include "ui/ProcessIcons.h"

#include "platform/ProcessStartTime.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace vettra {
namespace {

ProcessIcons::Request fullRequest(qint64 pid, const QString& processName) {
    ProcessIcons::Request request;
    request.pid = pid;
    request.processName = processName;
    return request;
}

} // namespace

ProcessIcons::Known ProcessIcons::pendingFor(const QString& processName) {
    Known pending;
    pending.processName = processName;
    return pending;
}

ProcessIcons& ProcessIcons::shared() {
    // Parented to the application so that it goes before Qt does; made again if asked later.
    static QPointer<ProcessIcons> instance;
    if (!instance)
        instance = new ProcessIcons(DesktopEntries::shared(), QCoreApplication::instance());
    return *instance;
}

ProcessIcons::ProcessIcons(DesktopEntries& desktopEntries, QObject* parent)
    : QObject(parent)
    , entries(desktopEntries)
    , delivery(std::make_shared<Delivery>()) {
    delivery->to = this;
    clock.start();
    // Installed or removed applications can change any process's icon.
    connect(&entries, &DesktopEntries::changed, this, [this] {
        iconsByName.clear();
        for (auto it = known.begin(); it != known.end(); ++it) {
            it->matchNameAnyway = false;
            ask(fullRequest(it.key(), it->processName));
        }
    });
}

ProcessIcons::~ProcessIcons() {
    {
        // A job that ends from now on delivers nothing: this object is going.
        std::lock_guard lock(delivery->mutex);
        delivery->to = nullptr;
    }
    // The worker only reads its own copies; let it finish rather than leave it running.
    job.waitForFinished();
}

std::optional<QIcon> ProcessIcons::icon(qint64 pid, const QString& processName) {
    if (pid <= 0)
        return std::nullopt;
    if (auto it = known.constFind(pid); it != known.constEnd() && it->processName == processName)
        return it->settled ? it->icon : std::nullopt;
    known.insert(pid, pendingFor(processName));
    ask(fullRequest(pid, processName));
    return std::nullopt;
}

bool ProcessIcons::isSettled(qint64 pid, const QString& processName) const {
    const auto it = known.constFind(pid);
    return it != known.constEnd() && it->processName == processName && it->settled;
}

void ProcessIcons::setListed(const PortList& ports) {
    QHash<qint64, QString> listed;
    QHash<qint64, std::optional<quint64>> starts;
    for (const PortProcess& port : ports) {
        if (port.pid() > 0 && !listed.contains(port.pid())) {
            listed.insert(port.pid(), port.processName());
            starts.insert(port.pid(), port.startTime());
        }
    }
    for (auto it = known.begin(); it != known.end();) {
        if (listed.contains(it.key()))
            ++it;
        else
            it = known.erase(it);
    }
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        auto found = known.find(it.key());
        const std::optional<quint64> start = starts.value(it.key());
        // A listing that gives the start time names the process itself: another start time is
        // another process under the same pid.
        const bool otherProcess =
            found != known.end() && found->settled && start && start != found->startTime;
        if (found == known.end() || found->processName != it.value() || otherProcess) {
            known.insert(it.key(), pendingFor(it.value()));
            ask(fullRequest(it.key(), it.value()));
        } else if (found->settled) {
            const bool lendersDue =
                found->dependsOnOthers && clock.elapsed() - found->workedOutAtMs >= lendingRecheck;
            // The same process as the listing says, and no lender to look at: nothing to check,
            // so an unchanged list costs no work in the background (and no wake-up after it).
            if (start && !lendersDue)
                continue;
            Request check = fullRequest(it.key(), it.value());
            check.revalidate = true;
            check.knownStart = found->startTime;
            // Between looks at the lenders, only the process itself is checked (a reused pid).
            check.knownDependsOnOthers = lendersDue;
            check.matchNameAnyway = found->matchNameAnyway;
            ask(check);
        }
    }
}

void ProcessIcons::ask(const Request& request) {
    // A full request already waiting for the pid is not weakened to a check.
    if (auto it = queued.constFind(request.pid); request.revalidate && it != queued.constEnd() &&
                                                 !it->revalidate &&
                                                 it->processName == request.processName)
        return;
    queued.insert(request.pid, request);
    // Gather the requests of one paint or one list into one job.
    if (!startScheduled && !working) {
        startScheduled = true;
        QTimer::singleShot(0, this, [this] {
            startScheduled = false;
            startWork();
        });
    }
}

void ProcessIcons::startWork() {
    if (working || queued.isEmpty())
        return;
    // Before the first reading of the desktop entries there is nothing to match; the reading's
    // changed() asks again for every process.
    if (!entries.isReady())
        return;
    const QList<Request> batch = queued.values();
    queued.clear();
    working = true;
    // One delivery back to this thread when the job is done (a watcher would post its start,
    // result and end apart, each waking an idle main thread), and none once this object is going.
    job = QtConcurrent::run([batch, index = entries.snapshot(), to = delivery] {
        QList<Result> results = work(batch, index);
        std::lock_guard lock(to->mutex);
        if (!to->to)
            return;
        QMetaObject::invokeMethod(
            to->to,
            [icons = to->to, results = std::move(results)] {
                icons->working = false;
                icons->apply(results);
                if (!icons->queued.isEmpty())
                    icons->startWork();
            },
            Qt::QueuedConnection);
    });
}

QList<ProcessIcons::Result> ProcessIcons::work(const QList<Request>& requests,
                                               const DesktopIndex& index) {
    QList<Result> results;
    results.reserve(requests.size());
    for (const Request& request : requests) {
        Result result;
        result.pid = request.pid;
        result.processName = request.processName;
        result.startTime = processStartTime(request.pid);
        if (request.revalidate && result.startTime == request.knownStart &&
            !request.knownDependsOnOthers) {
            result.unchanged = true; // the same process, and nothing else decides its icon
            results.append(result);
            continue;
        }
        result.own = index.applicationOf(request.pid);
        // The name is matched among running applications only when the process is none
        // itself, or its own has no icon: an icon of its own always wins.
        if (!result.own || result.own->icon.isEmpty() || request.matchNameAnyway) {
            result.nameMatched = true;
            result.named = index.runningApplicationNamed(request.processName);
            result.dependsOnOthers = index.entryForName(request.processName).has_value();
        }
        results.append(result);
    }
    return results;
}

std::optional<QIcon> ProcessIcons::loadIcon(const std::optional<DesktopEntry>& entry) {
    if (!entry || entry->icon.isEmpty())
        return std::nullopt;
    auto it = iconsByName.constFind(entry->icon);
    if (it == iconsByName.constEnd())
        it = iconsByName.insert(entry->icon, entry->loadIcon());
    if (it->isNull())
        return std::nullopt;
    return *it;
}

void ProcessIcons::apply(const QList<Result>& results) {
    bool any = false;
    for (const Result& result : results) {
        auto it = known.find(result.pid);
        // Forgotten meanwhile, or the pid now names another process whose request is waiting.
        if (it == known.end() || it->processName != result.processName || result.unchanged)
            continue;
        std::optional<QIcon> icon = loadIcon(result.own);
        if (!icon && result.own && !result.nameMatched) {
            // Its application names an icon the theme does not have (only known here, where
            // icons are loaded): then the name decides after all.
            Request again = fullRequest(result.pid, result.processName);
            again.matchNameAnyway = true;
            it->matchNameAnyway = true;
            ask(again);
        }
        if (!icon)
            icon = loadIcon(result.named);
        it->startTime = result.startTime;
        it->dependsOnOthers = result.dependsOnOthers;
        it->workedOutAtMs = clock.elapsed();
        it->icon = icon;
        it->settled = true;
        any = true;
    }
    if (any)
        emit changed();
}

} // namespace vettra
