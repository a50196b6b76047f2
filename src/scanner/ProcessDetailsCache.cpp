#include "scanner/ProcessDetailsCache.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ContainerEngine.h"
#include "scanner/ProcessInspector.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <climits>
#include <sys/inotify.h>
#include <unistd.h>

#include <tuple>

namespace vettra {

namespace {

using Clock = std::chrono::steady_clock;

// A git folder's HEAD that cannot be watched is read again at most this often.
constexpr std::chrono::seconds unwatchedHeadInterval{5};

// The start time the record was listed with. A record without one is not known to be the
// process that now has its pid (the lsof source leaves it out for a pid handed out again while
// lsof ran): it gets no details, which would be another process's.
std::optional<quint64> startTimeOf(const PortProcess& record) {
    return record.startTime();
}

ContainerListener listenerOf(const PortProcess& record) {
    return {record.port(), record.host(), record.pid()};
}

bool needsContainer(const ProcessDetails& d) {
    if (d.container && d.container->name)
        return false;
    return d.isContainerProxy || (d.container && d.container->id);
}

// The engines' container lists, each asked for at most once per scan.
class EngineLists {
public:
    std::optional<ContainerInfo> resolve(const ProcessDetails& d,
                                         const ContainerListener& listener) {
        for (const QString& socket : sockets) {
            const auto list = listOf(socket);
            if (!list)
                continue;
            const auto id = d.container ? d.container->id : std::nullopt;
            if (auto found = ContainerEngine::confirm(socket, *list, id, listener))
                return found;
        }
        return std::nullopt;
    }

private:
    const std::optional<QJsonArray>& listOf(const QString& socket) {
        auto it = lists.find(socket);
        if (it == lists.end())
            it = lists.emplace(socket, ContainerEngine::listContainers(socket)).first;
        return it->second;
    }

    QStringList sockets = ContainerEngine::candidateSockets();
    std::map<QString, std::optional<QJsonArray>> lists;
};

} // namespace

ProcessDetailsCache::ProcessDetailsCache()
    : inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ProcessDetailsCache::~ProcessDetailsCache() {
    if (inotify >= 0)
        ::close(inotify);
}

std::uint64_t ProcessDetailsCache::inspectionCount() const {
    std::lock_guard lock(mutex);
    return inspections;
}

QSet<QString> ProcessDetailsCache::changedGitDirs() {
    QSet<QString> changed;
    const auto now = Clock::now();
    for (auto it = unwatched.begin(); it != unwatched.end(); ++it) {
        if (now - it.value() >= unwatchedHeadInterval) {
            changed.insert(it.key());
            it.value() = now;
        }
    }
    if (inotify < 0)
        return changed;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t length = ::read(inotify, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break; // EAGAIN: nothing has changed
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            const QString gitDir = gitDirOfWatch.value(event->wd);
            if (gitDir.isEmpty())
                continue;
            if (event->mask & IN_IGNORED) {
                // The folder went away: its work tree is read again as it is now.
                gitDirOfWatch.remove(event->wd);
                watchOfGitDir.remove(gitDir);
                changed.insert(gitDir);
                continue;
            }
            if (event->len > 0 && std::strcmp(event->name, "HEAD") == 0)
                changed.insert(gitDir);
        }
    }
    return changed;
}

void ProcessDetailsCache::watchGitDirs() {
    QSet<QString> wanted;
    for (const auto& [key, entry] : entries) {
        if (!entry.gitDir.isEmpty())
            wanted.insert(entry.gitDir);
    }
    for (auto it = watchOfGitDir.begin(); it != watchOfGitDir.end();) {
        if (wanted.contains(it.key())) {
            ++it;
            continue;
        }
        ::inotify_rm_watch(inotify, it.value());
        gitDirOfWatch.remove(it.value());
        it = watchOfGitDir.erase(it);
    }
    for (auto it = unwatched.begin(); it != unwatched.end();)
        it = wanted.contains(it.key()) ? std::next(it) : unwatched.erase(it);
    for (const QString& gitDir : std::as_const(wanted)) {
        if (watchOfGitDir.contains(gitDir) || unwatched.contains(gitDir))
            continue;
        // HEAD is replaced by a rename: watch its folder, not the file.
        const int wd = inotify < 0
                           ? -1
                           : ::inotify_add_watch(inotify, QFile::encodeName(gitDir).constData(),
                                                 IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE |
                                                     IN_DELETE | IN_ONLYDIR);
        if (wd < 0) {
            unwatched.insert(gitDir, Clock::now());
            continue;
        }
        gitDirOfWatch.insert(wd, gitDir);
        watchOfGitDir.insert(gitDir, wd);
    }
}

PortList ProcessDetailsCache::attach(PortList ports) {
    struct Wanted {
        qsizetype index;
        Key key;
    };
    std::vector<Wanted> wanted;
    wanted.reserve(size_t(ports.size()));
    std::vector<std::pair<Key, ContainerListener>> missing; // with the first port each is on
    QSet<QString> changed;
    std::vector<std::pair<Key, ContainerListener>> retry;
    std::unordered_map<qint64, std::optional<quint64>> startTimes; // one look per process
    {
        std::lock_guard lock(mutex);
        changed = changedGitDirs();
        const auto now = Clock::now();
        for (qsizetype i = 0; i < ports.size(); ++i) {
            const PortProcess& record = ports.at(i);
            if (record.details() || record.pid() <= 0)
                continue;
            auto known = startTimes.find(record.pid());
            if (known == startTimes.end())
                known = startTimes.emplace(record.pid(), startTimeOf(record)).first;
            const auto start = known->second;
            if (!start)
                continue; // ended since it was listed
            const Key key{record.pid(), *start};
            wanted.push_back({i, key});
            auto it = entries.find(key);
            if (it == entries.end()) {
                bool listed = false;
                for (const auto& m : missing)
                    listed = listed || m.first == key;
                if (!listed)
                    missing.emplace_back(key, listenerOf(record));
            } else if (needsContainer(*it->second.details) &&
                       now - it->second.containerTried >= containerRetry) {
                it->second.containerTried = now;
                retry.emplace_back(key, listenerOf(record));
            }
        }
    }

    // Reading /proc, the work trees and the engines happens outside the lock.
    EngineLists engines;
    std::vector<std::pair<Key, Entry>> inspected;
    for (const auto& [key, listener] : missing) {
        const PortProcess* record = nullptr;
        for (const Wanted& w : wanted) {
            if (w.key == key) {
                record = &ports.at(w.index);
                break;
            }
        }
        auto inspection = inspectProcess(key.pid, key.startTime, record->processName());
        if (!inspection)
            continue;
        if (needsContainer(inspection->details)) {
            if (auto container = engines.resolve(inspection->details, listener))
                inspection->details.container = container;
        }
        Entry entry{std::make_shared<const ProcessDetails>(std::move(inspection->details)),
                    inspection->gitDir, Clock::now()};
        inspected.emplace_back(key, std::move(entry));
    }
    std::vector<std::pair<Key, std::shared_ptr<const ProcessDetails>>> resolved;
    std::vector<std::pair<QString, ProcessDetailsText::Head>> heads;
    {
        std::unique_lock lock(mutex);
        // Each with the listener it was found on (some may have gone from the cache meanwhile).
        std::vector<std::tuple<Key, std::shared_ptr<const ProcessDetails>, ContainerListener>>
            toResolve;
        for (const auto& [key, listener] : retry) {
            if (auto it = entries.find(key); it != entries.end())
                toResolve.emplace_back(key, it->second.details, listener);
        }
        lock.unlock();
        for (const auto& [key, details, listener] : toResolve) {
            if (auto container = engines.resolve(*details, listener)) {
                auto copy = std::make_shared<ProcessDetails>(*details);
                copy->container = container;
                resolved.emplace_back(key, std::move(copy));
            }
        }
        for (const QString& gitDir : std::as_const(changed))
            heads.emplace_back(gitDir, readHead(gitDir));
    }

    std::lock_guard lock(mutex);
    inspections += inspected.size();
    for (auto& [key, entry] : inspected)
        entries.insert_or_assign(key, std::move(entry));
    for (auto& [key, details] : resolved) {
        if (auto it = entries.find(key); it != entries.end())
            it->second.details = std::move(details);
    }
    for (const auto& [gitDir, head] : heads) {
        for (auto& [key, entry] : entries) {
            if (entry.gitDir != gitDir || (entry.details->branch == head.branch &&
                                           entry.details->detachedAt == head.detachedAt))
                continue;
            auto copy = std::make_shared<ProcessDetails>(*entry.details);
            copy->branch = head.branch;
            copy->detachedAt = head.detachedAt;
            entry.details = std::move(copy);
        }
    }
    // Only the processes of this scan stay.
    ++scans;
    for (const Wanted& w : wanted) {
        if (auto it = entries.find(w.key); it != entries.end())
            it->second.lastScan = scans;
    }
    const size_t before = entries.size();
    std::erase_if(entries, [this](const auto& e) { return e.second.lastScan != scans; });
    if (!inspected.empty() || entries.size() != before || !changed.isEmpty())
        watchGitDirs();

    for (const Wanted& w : wanted) {
        auto it = entries.find(w.key);
        if (it == entries.end())
            continue;
        ports[w.index] = PortProcess(ports.at(w.index)).withDetails(it->second.details);
    }
    return ports;
}

DetailedPortSource::DetailedPortSource(std::shared_ptr<PortSource> inner_)
    : inner(std::move(inner_)) {}

ScanResult DetailedPortSource::listPorts() {
    ScanResult listed = inner->listPorts();
    if (!listed.ok())
        return listed; // a failure stays one: no details for records that are not there
    return details.attach(std::move(listed.ports()));
}

} // namespace vettra
