#pragma once

#include "desktop/DesktopEntries.h"
#include "scanner/PortProcess.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace vettra {

// The application icons of listed processes, worked out once per process (pid and start time)
// on a worker thread, so that drawing a row is a lookup. Until a process's icon is known, and
// for processes without one, icon() gives nothing and the row draws its symbol; changed() tells
// the views to draw again when icons arrive.
class ProcessIcons : public QObject {
    Q_OBJECT
public:
    // The instance the views share, on the shared desktop entries; made on first use on the main
    // thread.
    static ProcessIcons& shared();

    explicit ProcessIcons(DesktopEntries& entries, QObject* parent = nullptr);
    ~ProcessIcons() override;

    // Never waits. The first call for a process (or for a pid that now carries another name)
    // asks for its icon in the background.
    std::optional<QIcon> icon(qint64 pid, const QString& processName);
    // Whether the icon of the process has been worked out (with or without an icon).
    bool isSettled(qint64 pid, const QString& processName) const;
    // The processes listed now: new ones are worked out before they are drawn, a pid that names
    // a process started since is worked out again, icons lent by the name of another running
    // application are checked again, and processes no longer listed are forgotten.
    void setListed(const PortList& ports);
    // Whether any process is being worked out or waits to be.
    bool isBusy() const { return working || startScheduled || !queued.isEmpty(); }
    // Processes remembered (listed or drawn since the last listing).
    int size() const { return int(known.size()); }
    // How often a listing looks again at which running application lends its icon by name:
    // that looks at every process on the machine.
    static constexpr int lendingRecheckMs = 10000;
    void setLendingRecheckMs(int ms) { lendingRecheck = ms; }

signals:
    void changed();

public:
    // One process to work out; knownStart and knownOwn describe what was found before.
    struct Request {
        qint64 pid = 0;
        QString processName;
        bool revalidate = false; // only work it out again if the process or the others changed
        std::optional<quint64> knownStart;
        bool knownDependsOnOthers = false;
        bool matchNameAnyway = false; // the icon of its own application could not be loaded
    };
    struct Result {
        qint64 pid = 0;
        QString processName;
        bool unchanged = false;
        std::optional<quint64> startTime;
        std::optional<DesktopEntry> own;   // the running application the process is
        std::optional<DesktopEntry> named; // the running application that matches its name
        bool nameMatched = false;          // named was looked for
        bool dependsOnOthers = false;      // named came from other processes
    };
    // What the worker does, on any thread.
    static QList<Result> work(const QList<Request>& requests, const DesktopIndex& index);

private:
    struct Known {
        QString processName;
        bool settled = false;
        std::optional<quint64> startTime;
        bool dependsOnOthers = false;
        bool matchNameAnyway = false;
        qint64 workedOutAtMs = 0;
        std::optional<QIcon> icon;
    };
    static Known pendingFor(const QString& processName);
    void ask(const Request& request);
    void startWork();
    void apply(const QList<Result>& results);
    std::optional<QIcon> loadIcon(const std::optional<DesktopEntry>& entry);

    DesktopEntries& entries;
    QHash<qint64, Known> known;
    QHash<qint64, Request> queued;
    // Where a finished job sends its results, until this object goes.
    struct Delivery {
        std::mutex mutex;
        ProcessIcons* to = nullptr;
    };
    std::shared_ptr<Delivery> delivery;
    QFuture<void> job;    // the last job sent to the worker
    bool working = false; // until its results are applied
    bool startScheduled = false;
    QHash<QString, QIcon> iconsByName; // theme name or file -> icon, loaded once
    QElapsedTimer clock;
    int lendingRecheck = lendingRecheckMs;
};

} // namespace vettra
