/*
 * Adds process details to a list of listening ports, keeping what it learns about a process under
 * its pid and start time for as long as scans list it. A scan's attach() first looks under the
 * mutex for what is missing or stale, then reads /proc and asks the container engines without it,
 * then takes it again to store, compose and hand out the results. Folders and HEAD files go
 * through a separate reader: requests are queued, dispatched and later collected, and each answer
 * advances a counter that tells which details must be composed again. DetailedPortSource lists,
 * attaches, waits briefly for those readings, and attaches once more if there were some.
 */
#include "scanner/ProcessDetailsCache.h"

#include "platform/ProcessStartTime.h"
#include "scanner/ContainerEngine.h"
#include "scanner/ProcessInspector.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <tuple>

namespace vettra {

namespace {

using Clock = std::chrono::steady_clock;

// A git folder's HEAD that cannot be watched is read again at most this often.
constexpr std::chrono::seconds unwatchedHeadInterval{5};

// Now, in the clock ticks since boot that /proc gives start times in.
std::optional<quint64> ticksSinceBoot() {
    // CLOCK_BOOTTIME also counts time spent suspended, as the start times in /proc do; a monotonic
    // clock would fall behind them after a suspend. With 100 ticks a second a tick is 10,000,000
    // ns, so 12 s and 345,000,000 ns give 1200 + 34 = 1234.
    timespec now{};
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::nullopt;
    return quint64(now.tv_sec) * quint64(hz) + quint64(now.tv_nsec) / quint64(1000000000 / hz);
}

// The kernel appends this to the link text of a removed working folder. A living folder may carry
// the same ending in its real name, so the text alone proves nothing.
const QLatin1String deletedSuffix(" (deleted)");

// The reading of a folder is shared by the processes working in it; a removed folder's, whose
// link text may name another folder too, is the process's own.
QByteArray folderKey(const QByteArray& path, qint64 pid) {
    if (!path.endsWith(" (deleted)"))
        return path;
    // A path cannot contain a NUL, so this key never equals the plain path of another folder.
    // applyLocked rebuilds the key from a request's path and pid, so both must be passed on
    // unchanged.
    return path + '\0' + QByteArray::number(pid);
}

// Nothing means HEAD was read and its branch or commit can be shown; any other outcome becomes the
// text for branchUnknown.
std::optional<QString> headProblem(SmallFile outcome) {
    switch (outcome) {
    case SmallFile::Read:
        return std::nullopt;
    case SmallFile::Missing:
        return QStringLiteral("the work tree has no HEAD");
    case SmallFile::NotRegular:
        return QStringLiteral("HEAD is not a regular file");
    case SmallFile::TooLarge:
        return QStringLiteral("HEAD is larger than %1 bytes").arg(WorkTreeReader::fileCap);
    case SmallFile::Unreadable:
        break;
    }
    return QStringLiteral("HEAD cannot be read");
}

// Compares the fields composeLocked fills in, not those that come from the base. Whoever replaces
// an entry's base must therefore drop its details too, or the old ones would be taken for current.
// A field newly set in composeLocked has to be added here.
bool sameShown(const ProcessDetails& a, const ProcessDetails& b) {
    return a.cwd == b.cwd && a.isCwdDeleted == b.isCwdDeleted && a.project == b.project &&
           a.gitDir == b.gitDir && a.branch == b.branch && a.detachedAt == b.detachedAt &&
           a.projectUnknown == b.projectUnknown && a.branchUnknown == b.branchUnknown;
}

// The start time the record was listed with. A record without one is not known to be the
// process that now has its pid (the lsof source leaves it out for a pid handed out again while
// lsof ran): it gets no details, which would be another process's.
std::optional<quint64> startTimeOf(const PortProcess& record) {
    return record.startTime();
}

ContainerListener listenerOf(const PortProcess& record) {
    return {record.port(), record.host(), record.pid()};
}

// True while a container is suspected but unnamed: an engine's proxy, or a process whose container
// id is known. A process with neither sign never causes an engine to be asked.
bool needsContainer(const ProcessDetails& d) {
    if (d.container && d.container->name)
        return false;
    return d.isContainerProxy || (d.container && d.container->id);
}

// The engines' container lists, each asked for at most once per scan.
class EngineLists {
public:
    // Tries the sockets in order and takes the first engine that confirms the container. A proxy
    // may have no id, so the listener's port, address and pid go along as well.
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
    // A failed listing is stored as an empty optional, so a silent engine costs one attempt per
    // scan and not one per process. The returned reference stays valid while other sockets are
    // added, because std::map does not move its elements.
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

ProcessDetailsCache::ProcessDetailsCache(DetailsReach reach_)
    : reach(reach_) {
    if (reach == DetailsReach::Everything) {
        // Non-blocking, because noteHeadChangesLocked reads until nothing is left while holding
        // the mutex. If this fails, the descriptor is negative and HEAD files are read again on a
        // timer instead.
        inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Without Everything there is no reader, and entries get no folder key, so the request
        // methods are not reached.
        reader = std::make_unique<WorkTreeReader>(inotify);
    }
}

ProcessDetailsCache::~ProcessDetailsCache() {
    // The reader was given the inotify descriptor, so it goes first; closed earlier, the number
    // could already belong to another file while the reader still used it.
    reader.reset();
    if (inotify >= 0)
        ::close(inotify);
}

// Counts successful inspections, repeated ones of the same process included.
std::uint64_t ProcessDetailsCache::inspectionCount() const {
    std::lock_guard lock(mutex);
    return inspections;
}

// As with the other Locked methods, the caller holds the mutex. This queues at most one reading
// per key at a time; dispatch() has to follow. With again set, a folder already read or failed is
// read anew, and its old reading stays in use meanwhile.
void ProcessDetailsCache::requestFolderLocked(const QByteArray& key, const QByteArray& path,
                                              qint64 pid, bool again) {
    Folder& f = folders[key];
    if (f.isInFlight || (f.isRead && !again) || (f.isFailed && !again))
        return;
    // The time of the request starts the clock for "does not answer". A repeated reading does not
    // restart it, since there is an earlier result to show.
    if (!f.isRead) {
        f.path = path;
        f.pid = pid;
        f.requested = Clock::now();
    }
    f.isInFlight = true;
    reader->request({WorkTreeReader::Kind::Folder, path, pid, false});
}

// Pass watch as false when an existing watch reported the change: the answer then leaves the
// stored watch as it is.
void ProcessDetailsCache::requestHeadLocked(const QByteArray& gitDir, bool watch) {
    GitDir& g = gitDirs[gitDir];
    if (g.isInFlight)
        return;
    if (!g.isRead)
        g.requested = Clock::now();
    g.isInFlight = true;
    reader->request({WorkTreeReader::Kind::Head, gitDir, 0, watch});
}

// Files one answer under its folder or git folder. A repeated reading that fails leaves the
// earlier result in place; a first one that fails is recorded, so that details stop waiting for
// it.
void ProcessDetailsCache::applyLocked(const WorkTreeReader::Answer& answer) {
    const auto now = Clock::now();
    const auto keepWatch = [this](int watch, const QByteArray& gitDir, GitDir& g) {
        if (watch < 0)
            return;
        g.watch = watch;
        gitDirOfWatch.insert(watch, gitDir);
    };
    // inotify gives the same number for a folder that is already watched. If an unwanted answer
    // brings watch 7 while 7 is still mapped to a git folder in use, removing it would silence
    // that one.
    const auto dropWatch = [this](int watch) {
        if (watch >= 0 && !gitDirOfWatch.contains(watch))
            ::inotify_rm_watch(inotify, watch);
    };
    // Counted for failed and unwanted answers too: attach compares this number with the one an
    // entry was composed at, and waitForReads uses it to see whether something came in.
    ++readings;
    const WorkTreeReader::Request& request = answer.request;
    if (request.kind == WorkTreeReader::Kind::Head) {
        auto it = gitDirs.find(request.path);
        if (it == gitDirs.end()) {
            dropWatch(answer.watch); // no longer wanted
            return;
        }
        GitDir& g = *it;
        g.isInFlight = false;
        if (!answer.answered) {
            if (!g.isRead) {
                g.isRead = true;
                g.outcome = SmallFile::Unreadable;
            }
            return;
        }
        g.isRead = true;
        g.lastRead = now;
        g.outcome = answer.head;
        g.head = answer.head == SmallFile::Read ? ProcessDetailsText::parseHead(answer.headText)
                                                : ProcessDetailsText::Head{};
        keepWatch(answer.watch, request.path, g);
        return;
    }
    // The folder may have been forgotten while it was being read; its answer is then dropped along
    // with its watch.
    auto it = folders.find(folderKey(request.path, request.pid));
    if (it == folders.end()) {
        dropWatch(answer.watch);
        return;
    }
    Folder& f = *it;
    f.isInFlight = false;
    // Failure is noted just for a folder never read. attach does not ask for it again while a
    // process keeps it in use.
    if (!answer.answered) {
        if (!f.isRead)
            f.isFailed = true;
        return;
    }
    f.isRead = true;
    f.isFailed = false;
    f.isDeleted = answer.isDeleted;
    f.tree = QFile::decodeName(answer.tree);
    // Cleared before the cases below, so that a folder whose repository has gone does not keep the
    // former git folder or problem.
    f.gitDir.clear();
    f.gitFileProblem.reset();
    // Here the outcome describes the .git file itself. The tree is known all the same, so the
    // project can be named and only its branch stays unknown.
    if (answer.isGitFile && answer.head == SmallFile::TooLarge) {
        f.gitFileProblem =
            QStringLiteral("its .git file is larger than %1 bytes").arg(WorkTreeReader::fileCap);
    } else if (!answer.gitDir.isEmpty()) {
        f.gitDir = answer.gitDir;
        // HEAD came with the folder's answer, so no request of its own is needed. isInFlight is
        // left alone, as a separate HEAD request for this git folder may still be out.
        GitDir& g = gitDirs[f.gitDir];
        g.isRead = true;
        g.lastRead = now;
        g.outcome = answer.head;
        g.head = answer.head == SmallFile::Read ? ProcessDetailsText::parseHead(answer.headText)
                                                : ProcessDetailsText::Head{};
        keepWatch(answer.watch, f.gitDir, g);
    } else if (!answer.dotGitFile.isEmpty()) {
        // A linked work tree or a submodule: its HEAD is in the git folder the file names.
        if (const auto gitDir = ProcessDetailsText::gitDirFromFile(answer.dotGitFile, f.tree)) {
            // A relative path is resolved against the tree: "gitdir: ../.git/worktrees/fix" in
            // /src/fix gives /src/.git/worktrees/fix. A git folder already read through another
            // folder is not requested again; its watch or the timer keeps it current.
            f.gitDir = QFile::encodeName(*gitDir);
            if (!gitDirs.contains(f.gitDir) || !gitDirs.value(f.gitDir).isRead)
                requestHeadLocked(f.gitDir, true);
        } else {
            // The .git file names no git folder, so the folder counts as outside any work tree and
            // no project is shown.
            f.tree.clear();
        }
    }
}

void ProcessDetailsCache::noteHeadChangesLocked() {
    const auto now = Clock::now();
    // requestHeadLocked looks up a key that is already present, so nothing is inserted while this
    // loop runs. Each timed reading asks for a watch again, and once one is obtained the timer no
    // longer applies.
    for (auto it = gitDirs.begin(); it != gitDirs.end(); ++it) {
        if (it->isRead && it->watch < 0 && !it->isInFlight &&
            now - it->lastRead >= unwatchedHeadInterval)
            requestHeadLocked(it.key(), true);
    }
    if (inotify < 0)
        return;
    // An event is followed by a name of varying length. read() fails if the next event does not
    // fit, so there is room for sixteen of the longest, aligned for the cast below.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t length = ::read(inotify, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break; // EAGAIN: nothing has changed
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Moves on before the event is handled, so that each continue below goes to the next
            // event and not round the same one.
            at += ssize_t(sizeof(inotify_event) + event->len);
            // Events of a watch no longer mapped are skipped, among them the IN_IGNORED that
            // follows its removal in forgetUnusedLocked.
            const QByteArray gitDir = gitDirOfWatch.value(event->wd);
            if (gitDir.isEmpty())
                continue;
            if (event->mask & IN_IGNORED) {
                // The folder went away: its work trees are read again as they are now.
                gitDirOfWatch.remove(event->wd);
                // The git folder may have a newer watch by now, which must stay. With -1 the timed
                // reading takes over.
                if (auto g = gitDirs.find(gitDir); g != gitDirs.end() && g->watch == event->wd)
                    g->watch = -1;
                for (auto f = folders.begin(); f != folders.end(); ++f) {
                    if (f->gitDir == gitDir)
                        requestFolderLocked(f.key(), f->path, f->pid, true);
                }
                continue;
            }
            // The watch is on the folder because git replaces HEAD by renaming a lock file over
            // it, which would end a watch on the file itself. Changes to other files there are
            // ignored.
            if (event->len > 0 && std::strcmp(event->name, "HEAD") == 0)
                requestHeadLocked(gitDir, false);
        }
    }
}

void ProcessDetailsCache::pumpLocked() {
    if (!reader)
        return;
    // The order matters: answers bring the watch numbers that the events are looked up by, and
    // both steps may queue requests, which dispatch() then starts.
    for (const WorkTreeReader::Answer& answer : reader->collect())
        applyLocked(answer);
    if (!gitDirs.isEmpty())
        noteHeadChangesLocked();
    reader->dispatch();
}

// Lays what is known of the folder and its HEAD over the entry's base, and sets isWaiting when an
// answer is still due. The base itself is never changed, as earlier results may share it.
std::shared_ptr<const ProcessDetails> ProcessDetailsCache::composeLocked(Entry& entry,
                                                                         Clock::time_point now) {
    entry.isWaiting = false;
    if (entry.folder.isEmpty())
        return entry.base;
    const auto f = folders.constFind(entry.folder);
    if (f == folders.cend())
        return entry.base;
    ProcessDetails d = *entry.base;
    if (!f->isRead) {
        // A failed folder is final, an unread one is not: its reason turns from "not read yet" to
        // "does not answer" once unansweredAfter has passed, without any new answer.
        entry.isWaiting = !f->isFailed;
        d.projectUnknown = f->isFailed ? QStringLiteral("its folder could not be read")
                           : now - f->requested >= unansweredAfter
                               ? QStringLiteral("its folder's file system does not answer")
                               : QStringLiteral("its folder is not read yet");
    } else if (f->isDeleted) {
        // The reader's finding decides, not the text: "/srv/shop (deleted)" becomes "/srv/shop"
        // here, while an existing folder with such a name keeps it.
        if (d.cwd && d.cwd->endsWith(deletedSuffix))
            d.cwd->chop(deletedSuffix.size());
        d.isCwdDeleted = true;
    } else if (!f->tree.isEmpty() && f->gitFileProblem) {
        d.project = ProcessDetailsText::printable(QFileInfo(f->tree).fileName());
        d.branchUnknown = f->gitFileProblem;
    } else if (!f->tree.isEmpty() && !f->gitDir.isEmpty()) {
        d.project = ProcessDetailsText::printable(QFileInfo(f->tree).fileName());
        // The root folder has an empty file name, and an empty project would be left out of the
        // row.
        if (d.project->isEmpty())
            d.project = QStringLiteral("/");
        d.gitDir = QFile::decodeName(f->gitDir);
        const auto g = gitDirs.constFind(f->gitDir);
        if (g == gitDirs.cend() || !g->isRead) {
            entry.isWaiting = true;
            const bool late = g != gitDirs.cend() && now - g->requested >= unansweredAfter;
            d.branchUnknown = late ? QStringLiteral("its git folder's file system does not answer")
                                   : QStringLiteral("HEAD is not read yet");
        } else if (const auto problem = headProblem(g->outcome)) {
            d.branchUnknown = problem;
        } else {
            // Both stay absent when HEAD holds neither a ref nor a full commit id.
            d.branch = g->head.branch;
            d.detachedAt = g->head.detachedAt;
        }
    }
    // Returns the former object when nothing shown has changed, so an unchanged process keeps the
    // same pointer from scan to scan.
    if (entry.details && sameShown(*entry.details, d))
        return entry.details;
    return std::make_shared<const ProcessDetails>(std::move(d));
}

// Works from entries to folders to git folders, since each level is wanted only through the one
// before. A reading still in flight for a forgotten folder is dropped when its answer arrives.
void ProcessDetailsCache::forgetUnusedLocked() {
    QSet<QByteArray> wantedFolders;
    for (const auto& [key, entry] : entries) {
        if (!entry.folder.isEmpty())
            wantedFolders.insert(entry.folder);
    }
    QSet<QByteArray> wantedGitDirs;
    for (auto it = folders.begin(); it != folders.end();) {
        if (!wantedFolders.contains(it.key())) {
            it = folders.erase(it);
            continue;
        }
        if (!it->gitDir.isEmpty())
            wantedGitDirs.insert(it->gitDir);
        ++it;
    }
    for (auto it = gitDirs.begin(); it != gitDirs.end();) {
        if (wantedGitDirs.contains(it.key())) {
            ++it;
            continue;
        }
        // Two paths to one git folder share a watch number, and the map names the path that got it
        // last; the other must not remove it. The mapping goes first, so the closing event finds
        // no owner.
        if (it->watch >= 0 && gitDirOfWatch.value(it->watch) == it.key()) {
            gitDirOfWatch.remove(it->watch);
            ::inotify_rm_watch(inotify, it->watch);
        }
        it = gitDirs.erase(it);
    }
}

// Returns the same records in the same order. Those that already have details, or have no pid, are
// passed over. Call it without the mutex: it locks twice and may block on an engine in between.
PortList ProcessDetailsCache::attach(PortList ports) {
    // A process by its record, and by its place among the record's holders: -1 for the record
    // itself (its first holder too), 1 and on for the other processes that hold its port.
    struct Wanted {
        qsizetype index;
        Key key;
        qsizetype holder = -1;
    };
    struct Missing {
        Key key;
        qsizetype index; // the first record it is seen on
        qsizetype holder = -1;
    };
    const auto nameOf = [&ports](qsizetype index, qsizetype holder) {
        const PortProcess& record = ports.at(index);
        return holder < 0 ? record.processName() : record.holders().at(holder).name;
    };
    const auto listenerAt = [&ports](qsizetype index, qsizetype holder) {
        const PortProcess& record = ports.at(index);
        if (holder < 0)
            return listenerOf(record);
        const PortHolder& h = record.holders().at(holder);
        return ContainerListener{record.port(), h.addresses.value(0), h.pid};
    };
    std::vector<Wanted> wanted;
    wanted.reserve(size_t(ports.size()));
    std::vector<Missing> missing;
    std::unordered_set<Key, KeyHash> missingKeys;
    std::vector<std::tuple<Key, ContainerListener, std::shared_ptr<const ProcessDetails>>> retry;
    std::unordered_map<qint64, std::optional<quint64>> startTimes; // one look per process
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex);
        pumpLocked();
        const auto want = [&](qsizetype i, qsizetype holder, qint64 pid,
                              const std::optional<quint64>& startTime) {
            // The first start time seen for a pid holds for the whole scan. A process 42 listening
            // on 80 and 443 gets one key and one inspection, but two Wanted items, so both records
            // receive its details.
            auto known = startTimes.find(pid);
            if (known == startTimes.end())
                known = startTimes.emplace(pid, startTime).first;
            const auto start = known->second;
            if (!start)
                return; // ended since it was listed
            const Key key{pid, *start};
            wanted.push_back({i, key, holder});
            auto it = entries.find(key);
            // Read again: a process read within its start tick (another one may have its key by
            // now), and one that has executed another program since.
            const bool stale = it == entries.end() || !it->second.isSettled ||
                               it->second.processName != nameOf(i, holder);
            if (stale) {
                if (missingKeys.insert(key).second)
                    missing.push_back({key, i, holder});
            } else if (needsContainer(*it->second.base) &&
                       now - it->second.containerTried >= containerRetry) {
                // Set before the engines are asked, so a failed attempt also waits out
                // containerRetry.
                it->second.containerTried = now;
                retry.emplace_back(key, listenerAt(i, holder), it->second.base);
            }
        };
        for (qsizetype i = 0; i < ports.size(); ++i) {
            const PortProcess& record = ports.at(i);
            if (record.details() || record.pid() <= 0)
                continue;
            want(i, -1, record.pid(), startTimeOf(record));
            const QList<PortHolder>& holders = record.holders();
            // Starts at 1 because the first holder is the record's own process, handled above.
            for (qsizetype h = 1; h < holders.size(); ++h) {
                if (holders.at(h).pid > 0 && holders.at(h).pid != record.pid())
                    want(i, h, holders.at(h).pid, holders.at(h).startTime);
            }
        }
    }

    // Reading /proc and the engines happens outside the lock; the folders are read apart.
    EngineLists engines;
    std::vector<std::pair<Key, Entry>> inspected;
    std::vector<QByteArray> folderPaths;
    for (const Missing& m : missing) {
        const QString processName = nameOf(m.index, m.holder);
        // No later process can have this pid and start time once its start tick is over (one
        // more for rounding); before that, what is read here may be another's by the next scan.
        const auto begun = ticksSinceBoot();
        auto inspection = inspectProcess(m.key.pid, m.key.startTime, processName);
        if (!inspection)
            continue;
        if (needsContainer(inspection->details)) {
            if (auto container =
                    engines.resolve(inspection->details, listenerAt(m.index, m.holder)))
                inspection->details.container = container;
        }
        Entry entry;
        entry.base = std::make_shared<const ProcessDetails>(std::move(inspection->details));
        entry.processName = processName;
        // With start tick 1234, an inspection begun at 1235 is not settled and is repeated next
        // scan; one begun at 1236 is. A partial inspection is repeated as well.
        entry.isSettled = begun && *begun >= m.key.startTime + 2 && !inspection->isPartial;
        entry.containerTried = Clock::now();
        if (reach == DetailsReach::Everything && !inspection->folder.isEmpty())
            entry.folder = folderKey(inspection->folder, m.key.pid);
        // Added even when the folder is not used, because the paths and the inspected entries are
        // matched by index below.
        folderPaths.push_back(inspection->folder);
        inspected.emplace_back(m.key, std::move(entry));
    }
    std::vector<std::pair<Key, std::shared_ptr<const ProcessDetails>>> resolved;
    for (const auto& [key, listener, base] : retry) {
        if (auto container = engines.resolve(*base, listener)) {
            // The base is shared and const, so the container goes into a copy.
            auto copy = std::make_shared<ProcessDetails>(*base);
            copy->container = container;
            resolved.emplace_back(key, std::move(copy));
        }
    }

    std::lock_guard lock(mutex);
    inspections += inspected.size();
    for (size_t i = 0; i < inspected.size(); ++i) {
        auto& [key, entry] = inspected[i];
        // Done before the entry is moved from. A folder that another process has already had read
        // is not requested again.
        if (!entry.folder.isEmpty())
            requestFolderLocked(entry.folder, folderPaths[i], key.pid, false);
        entries.insert_or_assign(key, std::move(entry));
    }
    for (auto& [key, base] : resolved) {
        // The mutex was free meanwhile, so the entry may have gone; its container is then dropped.
        if (auto it = entries.find(key); it != entries.end()) {
            it->second.base = std::move(base);
            it->second.details.reset(); // made again from the new base
            it->second.composed = 0;
        }
    }
    // pumpLocked ran before these requests existed, so they are started here and not at the next
    // scan.
    if (reader && !inspected.empty())
        reader->dispatch();
    // Only the processes of this scan stay.
    ++scans;
    // Entries are marked with this scan's number and the unmarked ones erased. The new entries are
    // stored by now, so forgetUnusedLocked sees their folders as wanted.
    for (const Wanted& w : wanted) {
        if (auto it = entries.find(w.key); it != entries.end())
            it->second.lastScan = scans;
    }
    const size_t before = entries.size();
    std::erase_if(entries, [this](const auto& e) { return e.second.lastScan != scans; });
    if (!inspected.empty() || entries.size() != before)
        forgetUnusedLocked();

    const auto composedAt = Clock::now();
    // The holders' details go with their records, the record's own with its first holder.
    QHash<qsizetype, QList<PortHolder>> holdersOf;
    for (const Wanted& w : wanted) {
        auto it = entries.find(w.key);
        if (it == entries.end())
            continue;
        Entry& entry = it->second;
        // Details still waiting for their folder are made again: their reason may have changed.
        if (entry.composed != readings || !entry.details || entry.isWaiting) {
            entry.details = composeLocked(entry, composedAt);
            entry.composed = readings;
        }
        const PortProcess& record = ports.at(w.index);
        if (!record.holders().isEmpty()) {
            // A record's holders are copied once, filled in over several rounds of this loop, and
            // put back together at the end.
            auto held = holdersOf.find(w.index);
            if (held == holdersOf.end())
                held = holdersOf.insert(w.index, record.holders());
            PortHolder& holder = (*held)[w.holder < 0 ? 0 : w.holder];
            // The first holder receives the record's details only if it is the same process.
            if (holder.pid == w.key.pid)
                holder.details = entry.details;
        }
        if (w.holder < 0)
            ports[w.index] = PortProcess(record).withDetails(entry.details);
    }
    for (auto it = holdersOf.begin(); it != holdersOf.end(); ++it)
        ports[it.key()] = PortProcess(ports.at(it.key())).withHolders(std::move(*it));
    return ports;
}

// Waits up to limit for readings begun since the given time. Done and Pending both mean that
// attaching again may show more; None means the details already attached are current.
ProcessDetailsCache::Reads ProcessDetailsCache::waitForReads(Clock::time_point since,
                                                             std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    bool waited = false;
    std::optional<std::uint64_t> before;
    {
        std::lock_guard lock(mutex);
        if (!reader || reader->pipesSince(since).empty())
            return Reads::None; // the steady state: a look, no reading
    }
    for (;;) {
        std::vector<int> pipes;
        bool answered = false;
        {
            std::lock_guard lock(mutex);
            if (!before)
                before = readings;
            // Applying an answer can start another reading, as with the HEAD of a linked work
            // tree, so the pipes are listed anew after each round.
            pumpLocked();
            answered = readings != *before;
            if (reader)
                pipes = reader->pipesSince(since);
        }
        // Answers that came before the first look count as much as those waited for.
        if (pipes.empty())
            return waited || answered ? Reads::Done : Reads::None;
        waited = true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Reads::Pending;
        // Polls without the mutex, so other callers are not held up. A timeout or an interrupted
        // call just leads to another look, and the deadline ends the loop.
        std::vector<pollfd> polled;
        for (int fd : pipes)
            polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), nfds_t(polled.size()), int(std::min<qint64>(left.count(), 1000)));
    }
}

DetailedPortSource::DetailedPortSource(std::shared_ptr<PortSource> inner_, DetailsReach reach,
                                       std::chrono::milliseconds settle_)
    : inner(std::move(inner_))
    , details(reach)
    , settle(settle_) {}

ScanResult DetailedPortSource::listPorts() {
    // Taken before the listing, so that the readings attach starts fall within the wait.
    const auto started = std::chrono::steady_clock::now();
    ScanResult listed = inner->listPorts();
    if (!listed.ok())
        return listed; // a failure stays one: no details for records that are not there
    // Kept because attach skips records that already have details: run on its own result, the
    // second pass would change nothing. That pass takes settled processes from the cache without
    // inspecting them again.
    const PortList plain = listed.ports();
    PortList attached = details.attach(std::move(listed.ports()));
    if (settle.count() <= 0 ||
        details.waitForReads(started, settle) == ProcessDetailsCache::Reads::None)
        return attached;
    // What the folders told meanwhile.
    return details.attach(plain);
}

} // namespace vettra
