#pragma once

#include "scanner/PortProcess.h"
#include "scanner/PortScanner.h"
#include "scanner/ProcessDetails.h"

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
// process's details. A work tree's branch is read again when its HEAD changes. Safe to use from
// several scans at once.
class ProcessDetailsCache {
public:
    // How long a container that the engine could not name waits before it is asked again.
    static constexpr std::chrono::seconds containerRetry{10};

    ProcessDetailsCache();
    ~ProcessDetailsCache();
    ProcessDetailsCache(const ProcessDetailsCache&) = delete;
    ProcessDetailsCache& operator=(const ProcessDetailsCache&) = delete;

    // The records, each completed with the details of its process. Processes not seen before
    // are inspected now: call it off the main thread. Records that carry details keep them.
    PortList attach(PortList ports);

    // How many process inspections this cache has made so far.
    std::uint64_t inspectionCount() const;

private:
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
        std::shared_ptr<const ProcessDetails> details;
        QString gitDir;
        std::chrono::steady_clock::time_point containerTried;
        std::uint64_t lastScan = 0;
    };

    void watchGitDirs();
    QSet<QString> changedGitDirs();

    mutable std::mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
    std::uint64_t inspections = 0;
    std::uint64_t scans = 0;
    int inotify = -1;
    QHash<int, QString> gitDirOfWatch;
    QHash<QString, int> watchOfGitDir;
    // Git folders that could not be watched, with when their HEAD was last read.
    QHash<QString, std::chrono::steady_clock::time_point> unwatched;
};

// A source whose records carry their processes' details.
class DetailedPortSource : public PortSource {
public:
    explicit DetailedPortSource(std::shared_ptr<PortSource> inner);
    ScanResult listPorts() override;
    PortList scan() override { return listPorts().ports(); }
    ProcessDetailsCache& cache() { return details; }

private:
    std::shared_ptr<PortSource> inner;
    ProcessDetailsCache details;
};

} // namespace vettra
