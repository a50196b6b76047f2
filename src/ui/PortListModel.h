#pragma once

#include "scanner/PortProcess.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace vettra {

// What the panel's list shows and what its keys do, without any drawing: the PINNED and ACTIVE
// sections derived from the scanner's records, the pinned ports and the search text; the keyboard
// selection over the flat list; and the actions the list triggers. Nothing derived is cached, so
// every use sees the current inputs. Main thread only.
class PortListModel {
public:
    using Scheduler = std::function<void(int delayMs, std::function<void()> work)>;

    // The outside world the model acts on. Absent actions are skipped; an absent scheduler runs
    // the work on the main thread's event loop after the delay.
    struct Actions {
        std::function<void(qint64 pid)> terminate;
        std::function<void()> refresh;
        std::function<void(qint64 port)> toggle;
        Scheduler scheduleAfter;
    };

    static constexpr int firstRescanMs = 400;
    static constexpr int secondRescanMs = 2000;

    explicit PortListModel(Actions actions = {});

    void setActions(Actions actions);
    const Actions& actions() const { return actions_; }

    void setPorts(PortList ports) { ports_ = std::move(ports); }
    void setPinned(QSet<qint64> pinned) { pinned_ = std::move(pinned); }
    void setSearchText(QString text) { searchText_ = std::move(text); }
    const PortList& ports() const { return ports_; }
    const QSet<qint64>& pinned() const { return pinned_; }
    const QString& searchText() const { return searchText_; }

    // One record per pinned port that passes the search, by ascending port; a pinned port with
    // no listener gets a new placeholder record (pid 0, name "—") at every call.
    PortList pinnedPorts() const;
    // The listening records of unpinned ports that pass the search, in the scanner's order.
    PortList activePorts() const;
    // pinnedPorts() followed by activePorts(); selectedIndex indexes this list.
    PortList allPorts() const;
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

    std::optional<int> selectedIndex() const { return selectedIndex_; }
    void setSelectedIndex(std::optional<int> index);
    // Told after every change of the selection.
    std::function<void(std::optional<int>)> onSelectionChanged;

    void selectPrevious();
    void selectNext();
    void killSelected();
    // Called when the number of rows has changed: keeps the selection inside the list.
    void clampSelection();
    // Starts stopping the record's process and rescans 0.4 s and 2.0 s later.
    void killAndRescan(const PortProcess& record);
    void toggleFavorite(const PortProcess& record);

private:
    const PortProcess* firstRecord(qint64 port) const;
    void schedule(int delayMs, std::function<void()> work) const;

    Actions actions_;
    PortList ports_;
    QSet<qint64> pinned_;
    QString searchText_;
    std::optional<int> selectedIndex_;
};

} // namespace vettra
