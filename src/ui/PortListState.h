#pragma once

#include "scanner/ListenerStop.h"
#include "scanner/PortProcess.h"
#include "ui/DeferredCall.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace vettra {

// What the panel's list shows and what its keys do, without any drawing: the PINNED and ACTIVE
// sections derived from the scanner's records, the pinned ports and the search text; the keyboard
// selection over the flat list; and the actions the list triggers. Nothing derived is cached, so
// every use sees the current inputs. Main thread only.
class PortListState {
public:
    // The outside world the model acts on. Absent actions are skipped; an absent scheduler runs
    // the work on the main thread's event loop after the delay.
    struct Actions {
        std::function<void()> refresh;
        std::function<void(qint64 port)> toggle;
        Scheduler scheduleAfter;
        // Stops the process of a remote host's record, on that host.
        std::function<void(const QString& host, const PortProcess& record)> remoteStop;
    };

    // A remote host's listed ports, in the order of its section.
    struct HostPorts {
        QString host;
        PortList ports;
    };
    // A row the keys can select: this machine's (host empty) or a remote host's.
    struct Row {
        QString host;
        PortProcess record;
    };

    static constexpr int firstRescanMs = 400;
    static constexpr int secondRescanMs = 2000;

    // Listeners are stopped through stop (by default the real one).
    explicit PortListState(Actions actions = {}, ListenerStop stop = ListenerStop());

    void setActions(Actions actions);
    const Actions& actions() const { return actions_; }
    void setListenerStop(ListenerStop stop);

    // Each change of an input keeps the selection on its port (see clampSelection()).
    void setPorts(PortList ports);
    void setPinned(QSet<qint64> pinned);
    void setSearchText(QString text);
    // The remote hosts' sections, which follow this machine's rows.
    void setRemoteHosts(QList<HostPorts> hosts);
    const PortList& ports() const { return ports_; }
    const QSet<qint64>& pinned() const { return pinned_; }
    const QString& searchText() const { return searchText_; }

    // One record per pinned port that passes the search, by ascending port; a pinned port with
    // no listener gets a new placeholder record (pid 0, name "—") at every call.
    PortList pinnedPorts() const;
    // The listening records of unpinned ports that pass the search, in the scanner's order.
    PortList activePorts() const;
    // pinnedPorts() followed by activePorts().
    PortList allPorts() const;
    // The records of the remote hosts that pass the search, host after host.
    QList<Row> remoteRows() const;
    // allPorts() then remoteRows(): the rows selectedIndex indexes.
    QList<Row> selectableRows() const;
    // Whether a pinned port passes the search: by its digits, or by the name of its first
    // listening record (never by a placeholder's dash).
    bool matchesSearch(qint64 port) const;
    // Whether the scanner lists the port.
    bool isListening(qint64 port) const;

    // The text the search compares a process name with, and the comparison itself. Port digits
    // compare exactly; names without regard to case, folded the way the user's locale does.
    static bool textMatches(qint64 port, const QString& name, const QString& searchText);
    // A listening record matches by its port, its process name or its project.
    static bool recordMatches(const PortProcess& record, const QString& searchText);
    static PortProcess placeholder(qint64 port);

    // The selection is a port of a host (this machine's: an empty host): the row the user chose
    // stays chosen while its host lists its port, wherever rows appear or leave around it. The
    // index is derived from that host and port.
    std::optional<int> selectedIndex() const;
    std::optional<qint64> selectedPort() const { return selectedPort_; }
    const QString& selectedHost() const { return selectedHost_; }
    // Selects the row at the index (none when out of the list).
    void setSelectedIndex(std::optional<int> index);
    // Told when the selection moves to another index by a key or by the clamp; not when rows
    // appearing or leaving around the selected one shift its index.
    std::function<void(std::optional<int>)> onSelectionChanged;

    void selectPrevious();
    void selectNext();
    void killSelected();
    // Keeps the selection on its port while that port is listed. Once it is not (stopped,
    // filtered out by the search, unpinned), the index it last had is kept inside the list: the
    // last row when the list became shorter than that, none when the list is empty; the row now
    // at that index is the selected one from then on. The setters run it; it is idempotent.
    void clampSelection();
    // Starts stopping what holds the record's port (its process, or its container) and rescans
    // 0.4 s and 2.0 s later.
    void killAndRescan(const PortProcess& record);
    void toggleFavorite(const PortProcess& record);

private:
    const PortProcess* firstRecord(qint64 port) const;
    void schedule(int delayMs, std::function<void()> work) const;
    std::optional<int> indexOfSelected(const QList<Row>& all) const;
    // Selects the row at index of all (none when out of range), telling when the index moved.
    void select(const QList<Row>& all, std::optional<int> index);
    // One row up (-1) or down (+1), staying in the list; without a selection, up starts at the
    // last row and down at the first.
    void step(int delta);

    Actions actions_;
    ListenerStop stop_;
    PortList ports_;
    QSet<qint64> pinned_;
    QString searchText_;
    QList<HostPorts> remote_;
    std::optional<qint64> selectedPort_;
    QString selectedHost_;
    // Where the selected port was last listed: the clamp starts from here once it has left.
    std::optional<int> selectedIndex_;
};

} // namespace vettra
