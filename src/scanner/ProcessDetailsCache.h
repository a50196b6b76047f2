#pragma once

#include "scanner/PortProcess.h"
#include "scanner/PortScanner.h"
#include "scanner/ProcessDetails.h"
#include "scanner/WorkTreeReader.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vettra {

// The details of listening processes, read once per process and kept while it listens. A
// process is known by its pid and start time together, so a recycled pid never inherits another
// process's details; one read within the clock tick the process started in is read again, since
// a process that takes its pid within that tick has the same start time. A process that shows
// another name than it was read under has executed another program: it is read again. What its
// working folder tells (the work tree, its branch) is read apart by a WorkTreeReader, so a folder
// that never answers costs only the details of the processes in it, shown as unknown with the
// reason; a work tree's branch is read again when its HEAD changes. Safe to use from several
// scans at once.
class ProcessDetailsCache {
public:
    // How long a container that the engine could not name waits before it is asked again.
    static constexpr std::chrono::seconds containerRetry{10};
    // A folder or HEAD read that has waited this long is shown as not answering.
    static constexpr std::chrono::seconds unansweredAfter{2};

    explicit ProcessDetailsCache(DetailsReach reach = DetailsReach::Everything);
    ~ProcessDetailsCache();
    ProcessDetailsCache(const ProcessDetailsCache&) = delete;
    ProcessDetailsCache& operator=(const ProcessDetailsCache&) = delete;

    // The records, each completed with the details of its process. Processes not seen before
    // are inspected now, and the reading of their folders is started: call it off the main
    // thread. It waits for no folder: what is not read yet is shown as unknown, and a later call
    // shows what has come. Records that carry details keep them.
    PortList attach(PortList ports);

    // Waits at most limit for the folder reads started at or after since (and those they lead
    // to). A later attach shows what they read.
    enum class Reads {
        None,    // none was started then: nothing was waited for
        Done,    // all of them have answered
        Pending, // some had not answered within limit
    };
    Reads waitForReads(std::chrono::steady_clock::time_point since,
                       std::chrono::milliseconds limit);

    // How many process inspections this cache has made so far.
    std::uint64_t inspectionCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Key {
        qint64 pid;
        quint64 startTime;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<qint64>()(k.pid) * 31 + std::hash<quint64>()(k.startTime);
        }
    };
    struct Entry {
        std::shared_ptr<const ProcessDetails> base;    // what /proc told
        std::shared_ptr<const ProcessDetails> details; // with what its folder told
        QString processName;                           // the name it was read under
        QByteArray folder;     // the key of its folder's reading; empty when none is read
        bool isSettled = true; // read after its start tick: no later process has its key
        Clock::time_point containerTried;
        std::uint64_t lastScan = 0;
        std::uint64_t composed = 0; // the state of the readings its details were made from
        bool isWaiting = false; // its details wait for a reading: their reason changes with time
    };
    // A working folder's reading: where its work tree is.
    struct Folder {
        QByteArray path;
        qint64 pid = 0; // whose removed folder it is, for a folder whose link says "(deleted)"
        bool isRead = false;
        bool isFailed = false;
        bool isInFlight = false;
        Clock::time_point requested;
        bool isDeleted = false;
        QString tree;      // empty outside a work tree
        QByteArray gitDir; // the git folder; empty until known (a .git file names it)
        std::optional<QString> gitFileProblem; // why its .git file names no git folder
    };
    // A git folder's HEAD.
    struct GitDir {
        bool isRead = false;
        bool isInFlight = false;
        Clock::time_point requested;
        Clock::time_point lastRead;
        SmallFile outcome = SmallFile::Missing;
        ProcessDetailsText::Head head;
        int watch = -1;
    };

    void pumpLocked();
    void applyLocked(const WorkTreeReader::Answer& answer);
    void requestFolderLocked(const QByteArray& key, const QByteArray& path, qint64 pid, bool again);
    void requestHeadLocked(const QByteArray& gitDir, bool watch);
    void noteHeadChangesLocked();
    std::shared_ptr<const ProcessDetails> composeLocked(Entry& entry, Clock::time_point now);
    void forgetUnusedLocked();

    DetailsReach reach;
    mutable std::mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
    QHash<QByteArray, Folder> folders;
    QHash<QByteArray, GitDir> gitDirs;
    QHash<int, QByteArray> gitDirOfWatch;
    std::uint64_t inspections = 0;
    std::uint64_t scans = 0;
    std::uint64_t readings = 1; // changes whenever a folder or HEAD reading does
    int inotify = -1;
    std::unique_ptr<WorkTreeReader> reader;
};

// A source whose records carry their processes' details. settle: how long a listing may wait for
// the folders it has just started reading (so that a folder that answers at once shows its
// project in the same listing); a folder that does not answer by then is shown as unknown.
class DetailedPortSource : public PortSource {
public:
    explicit DetailedPortSource(std::shared_ptr<PortSource> inner,
                                DetailsReach reach = DetailsReach::Everything,
                                std::chrono::milliseconds settle = defaultDetailsSettle);
    ScanResult listPorts() override;
    PortList scan() override { return listPorts().ports(); }
    ProcessDetailsCache& cache() { return details; }

private:
    std::shared_ptr<PortSource> inner;
    ProcessDetailsCache details;
    std::chrono::milliseconds settle;
};

} // namespace vettra
