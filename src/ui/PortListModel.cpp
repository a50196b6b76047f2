/*
 * Derives the two sections of the port list from three inputs (records, pinned ports, search text)
 * and keeps a keyboard selection as a plain index into their concatenation. The lists are built
 * anew at each call, so a row index is meaningful only for the inputs it was taken from. Changing
 * an input does not touch the selection: the owner calls clampSelection() afterwards. Stopping,
 * refreshing and pinning are handed to the callbacks in actions_.
 */
#include "ui/PortListModel.h"

#include "scanner/ProcessDetails.h"

#include <QLocale>
#include <QTimer>

#include <algorithm>

namespace vettra {

namespace {

// Folding through the user's locale, so that for instance a Turkish user's dotted and dotless i
// compare the way that user expects.
QString folded(const QString& text) {
    return QLocale().toLower(text).toCaseFolded();
}

} // namespace

PortListModel::PortListModel(Actions actions)
    : actions_(std::move(actions)) {}

void PortListModel::setActions(Actions actions) {
    actions_ = std::move(actions);
}

PortProcess PortListModel::placeholder(qint64 port) {
    return PortProcess(port, 0, QStringLiteral("\u2014"), true);
}

const PortProcess* PortListModel::firstRecord(qint64 port) const {
    for (const PortProcess& record : ports_) {
        if (record.port() == port)
            return &record;
    }
    return nullptr;
}

bool PortListModel::isListening(qint64 port) const {
    return firstRecord(port) != nullptr;
}

// An empty search matches everything. Digits match anywhere in the port, so 80 finds 8080 and
// 1800; otherwise the folded name has to contain the folded search text. An empty name can match
// by digits only.
bool PortListModel::textMatches(qint64 port, const QString& name, const QString& searchText) {
    if (searchText.isEmpty())
        return true;
    if (QString::number(port).contains(searchText, Qt::CaseSensitive))
        return true;
    return !name.isEmpty() && folded(name).contains(folded(searchText), Qt::CaseSensitive);
}

bool PortListModel::recordMatches(const PortProcess& record, const QString& searchText) {
    // This call also settles the empty search and the port's digits, so the calls further down can
    // only add a match by project or container name.
    if (textMatches(record.port(), record.processName(), searchText))
        return true;
    // The project a listener works on finds it too, and so does its container's name.
    const ProcessDetails* d = record.details();
    if (!d)
        return false;
    return (d->project && textMatches(record.port(), *d->project, searchText)) ||
           (d->container && d->container->name &&
            textMatches(record.port(), *d->container->name, searchText));
}

bool PortListModel::matchesSearch(qint64 port) const {
    if (searchText_.isEmpty())
        return true;
    const PortProcess* record = firstRecord(port);
    return record ? recordMatches(*record, searchText_) : textMatches(port, QString(), searchText_);
}

PortList PortListModel::pinnedPorts() const {
    PortList result;
    if (pinned_.isEmpty())
        return result;
    // A QSet has no defined order; sorting keeps the pinned rows from changing places between
    // calls.
    QList<qint64> sorted(pinned_.cbegin(), pinned_.cend());
    std::sort(sorted.begin(), sorted.end());
    for (qint64 port : sorted) {
        if (!matchesSearch(port))
            continue;
        const PortProcess* record = firstRecord(port);
        result.append(record ? *record : placeholder(port));
    }
    return result;
}

PortList PortListModel::activePorts() const {
    PortList result;
    for (const PortProcess& record : ports_) {
        // Skips every record of a pinned port, so no port appears in both sections.
        if (pinned_.contains(record.port()))
            continue;
        if (recordMatches(record, searchText_))
            result.append(record);
    }
    return result;
}

PortList PortListModel::allPorts() const {
    return pinnedPorts() + activePorts();
}

void PortListModel::setSelectedIndex(std::optional<int> index) {
    // An unchanged index does not reach the callback. A new one is stored without a range check,
    // which is why killSelected() tests it.
    if (index == selectedIndex_)
        return;
    selectedIndex_ = index;
    if (onSelectionChanged)
        onSelectionChanged(selectedIndex_);
}

void PortListModel::selectPrevious() {
    const int n = int(allPorts().size());
    if (n == 0)
        return;
    // With 5 rows, no selection goes to index 4, index 3 goes to 2, and index 0 stays where it is.
    setSelectedIndex(selectedIndex_ ? std::max(*selectedIndex_ - 1, 0) : n - 1);
}

void PortListModel::selectNext() {
    const int n = int(allPorts().size());
    if (n == 0)
        return;
    setSelectedIndex(selectedIndex_ ? std::min(*selectedIndex_ + 1, n - 1) : 0);
}

void PortListModel::killSelected() {
    if (!selectedIndex_)
        return;
    const PortList all = allPorts();
    const int index = *selectedIndex_;
    // The index may lie past the end when the inputs have changed and clampSelection() has not run
    // yet.
    if (index < 0 || index >= all.size())
        return;
    const PortProcess& record = all.at(index);
    // A placeholder for a pinned port without a listener has pid 0, so there is no process to
    // stop.
    if (record.pid() > 0)
        killAndRescan(record);
}

void PortListModel::clampSelection() {
    if (!selectedIndex_)
        return;
    const int n = int(allPorts().size());
    // With 3 rows left, index 4 becomes 2; with no rows left the selection is cleared. An index
    // still inside the list stays, even if another port now sits there.
    if (*selectedIndex_ >= n)
        setSelectedIndex(n == 0 ? std::nullopt : std::optional<int>(n - 1));
}

void PortListModel::schedule(int delayMs, std::function<void()> work) const {
    if (actions_.scheduleAfter)
        actions_.scheduleAfter(delayMs, std::move(work));
    else
        QTimer::singleShot(delayMs, Qt::PreciseTimer, std::move(work));
}

void PortListModel::killAndRescan(const PortProcess& record) {
    if (actions_.terminate)
        actions_.terminate(record.pid());
    // Copies of the action, not the model, so the rescans still run when the panel is gone.
    const auto refresh = actions_.refresh;
    if (!refresh)
        return;
    // Both delays count from this moment, so the second rescan comes 1600 ms after the first.
    schedule(firstRescanMs, refresh);
    schedule(secondRescanMs, refresh);
}

void PortListModel::toggleFavorite(const PortProcess& record) {
    // pinned_ is not changed here; the row changes section once a new set arrives through
    // setPinned().
    if (actions_.toggle)
        actions_.toggle(record.port());
}

} // namespace vettra
