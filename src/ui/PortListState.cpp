/*
 * Builds the rows of the port list, this machine's first and then those of remote hosts, and keeps
 * the keyboard selection tied to a host and port rather than to a position. Each input setter
 * stores its value and then runs clampSelection(), which looks the selected port up in the new
 * rows or falls back to a neighbouring row. Keys go through step() and select(), the one place
 * that changes which port is selected. Local stops go through stop_ followed by two delayed
 * refreshes, remote ones through the remoteStop action.
 */
#include "ui/PortListState.h"

#include "scanner/ProcessDetails.h"

#include <QLocale>

#include <algorithm>

namespace vettra {

namespace {

// Folding through the user's locale, so that for instance a Turkish user's dotted and dotless i
// compare the way that user expects.
QString folded(const QString& text) {
    return QLocale().toLower(text).toCaseFolded();
}

} // namespace

PortListState::PortListState(Actions actions, ListenerStop stop)
    : actions_(std::move(actions))
    , stop_(std::move(stop)) {}

void PortListState::setActions(Actions actions) {
    actions_ = std::move(actions);
}

void PortListState::setListenerStop(ListenerStop stop) {
    stop_ = std::move(stop);
}

PortProcess PortListState::placeholder(qint64 port) {
    return PortProcess(port, 0, QStringLiteral("\u2014"), true);
}

const PortProcess* PortListState::firstRecord(qint64 port) const {
    return firstRecordFor(ports_, port);
}

bool PortListState::isListening(qint64 port) const {
    return firstRecord(port) != nullptr;
}

bool PortListState::textMatches(qint64 port, const QString& name, const QString& searchText) {
    if (searchText.isEmpty())
        return true;
    if (QString::number(port).contains(searchText, Qt::CaseSensitive))
        return true;
    // The name is tested for being empty first, so a pinned port without a listener, which
    // matchesSearch() passes in with an empty name, is found by its digits alone.
    return !name.isEmpty() && folded(name).contains(folded(searchText), Qt::CaseSensitive);
}

bool PortListState::recordMatches(const PortProcess& record, const QString& searchText) {
    // Covers the empty search too, so a record without details is still listed when nothing is
    // searched for.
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

bool PortListState::matchesSearch(qint64 port) const {
    if (searchText_.isEmpty())
        return true;
    const PortProcess* record = firstRecord(port);
    return record ? recordMatches(*record, searchText_) : textMatches(port, QString(), searchText_);
}

PortList PortListState::pinnedPorts() const {
    PortList result;
    if (pinned_.isEmpty())
        return result;
    QList<qint64> sorted(pinned_.cbegin(), pinned_.cend());
    std::sort(sorted.begin(), sorted.end());
    for (qint64 port : sorted) {
        if (!matchesSearch(port))
            continue;
        // When the scanner lists the port, its real record is used; the placeholder fills in only
        // for a pinned port that nobody listens on.
        const PortProcess* record = firstRecord(port);
        result.append(record ? *record : placeholder(port));
    }
    return result;
}

PortList PortListState::activePorts() const {
    PortList result;
    for (const PortProcess& record : ports_) {
        if (pinned_.contains(record.port()))
            continue;
        if (recordMatches(record, searchText_))
            result.append(record);
    }
    return result;
}

PortList PortListState::allPorts() const {
    return pinnedPorts() + activePorts();
}

void PortListState::setPorts(PortList ports) {
    ports_ = std::move(ports);
    // Has to follow the assignment, since the clamp searches the rows that result from the new
    // input.
    clampSelection();
}

void PortListState::setPinned(QSet<qint64> pinned) {
    pinned_ = std::move(pinned);
    clampSelection();
}

void PortListState::setSearchText(QString text) {
    searchText_ = std::move(text);
    clampSelection();
}

void PortListState::setRemoteHosts(QList<HostPorts> hosts) {
    remote_ = std::move(hosts);
    clampSelection();
}

// The search text filters remote records as it does local ones, but pinned_ is not consulted: a
// port pinned here still shows under each remote host that lists it.
QList<PortListState::Row> PortListState::remoteRows() const {
    QList<Row> rows;
    for (const HostPorts& host : remote_)
        for (const PortProcess& record : host.ports)
            if (recordMatches(record, searchText_))
                rows.append(Row{host.host, record});
    return rows;
}

// Local rows carry an empty host. indexOfSelected() and killSelected() rely on that to tell them
// from remote rows.
QList<PortListState::Row> PortListState::selectableRows() const {
    QList<Row> rows;
    for (const PortProcess& record : allPorts())
        rows.append(Row{QString(), record});
    return rows + remoteRows();
}

std::optional<int> PortListState::indexOfSelected(const QList<Row>& all) const {
    if (!selectedPort_)
        return std::nullopt;
    // A port is listed at most once for each host: the scanner and the listing keep one record
    // a port, and a pinned port leaves the ACTIVE section.
    for (int i = 0; i < all.size(); ++i) {
        // Port 5432 on this machine and port 5432 on a remote host are two different rows, so the
        // host has to match as well.
        if (all.at(i).record.port() == *selectedPort_ && all.at(i).host == selectedHost_)
            return i;
    }
    return std::nullopt;
}

std::optional<int> PortListState::selectedIndex() const {
    return indexOfSelected(selectableRows());
}

void PortListState::select(const QList<Row>& all, std::optional<int> index) {
    // An index outside the list counts as no selection; at() below needs a valid one.
    if (index && (*index < 0 || *index >= all.size()))
        index.reset();
    // Port, host and index are all stored before the callback runs, so a listener that asks for
    // the selection gets the new one. Only the index is compared: when another port takes over the
    // same index, nobody is told.
    const std::optional<int> before = selectedIndex_;
    selectedPort_ = index ? std::optional<qint64>(all.at(*index).record.port()) : std::nullopt;
    selectedHost_ = index ? all.at(*index).host : QString();
    selectedIndex_ = index;
    if (index != before && onSelectionChanged)
        onSelectionChanged(index);
}

void PortListState::setSelectedIndex(std::optional<int> index) {
    select(selectableRows(), index);
}

void PortListState::selectPrevious() {
    step(-1);
}

void PortListState::selectNext() {
    step(+1);
}

void PortListState::step(int delta) {
    const QList<Row> all = selectableRows();
    const int n = int(all.size());
    if (n == 0)
        return;
    // Looked up in the same list that select() then reads, so the index cannot refer to other
    // rows. With 5 rows, a step down from index 4 stays at 4.
    const std::optional<int> current = indexOfSelected(all);
    select(all, current ? std::clamp(*current + delta, 0, n - 1) : (delta < 0 ? n - 1 : 0));
}

void PortListState::killSelected() {
    // The record of the selected port as its host lists it now, never whatever row holds its
    // old index.
    const QList<Row> all = selectableRows();
    const std::optional<int> index = indexOfSelected(all);
    if (!index)
        return;
    const Row& row = all.at(*index);
    // Pinned ports without a listener have pid 0 and are passed over.
    if (row.record.pid() <= 0)
        return;
    // A local row is stopped and rescanned here. A remote row is handed on only when its start
    // time is known and the action is set; no rescan is scheduled for it here.
    if (row.host.isEmpty())
        killAndRescan(row.record);
    else if (row.record.startTime() && actions_.remoteStop)
        actions_.remoteStop(row.host, row.record);
}

void PortListState::clampSelection() {
    if (!selectedPort_)
        return;
    const QList<Row> all = selectableRows();
    // The stored index is refreshed for the sake of a later fallback. With 3000, 5173 and 8080
    // listed and 5173 selected, the loss of 3000 moves it from 1 to 0; if 5173 then leaves too,
    // the search for a neighbour starts at 0 and finds 8080.
    if (const std::optional<int> index = indexOfSelected(all)) {
        // Still listed: the selection follows its port, silently.
        selectedIndex_ = index;
        return;
    }
    const int n = int(all.size());
    const int last = selectedIndex_.value_or(0);
    // A last index of 4 with 3 rows left selects index 2. The port found there becomes the
    // selected one, so a former port that comes back later does not regain the selection.
    select(all, n == 0 ? std::nullopt : std::optional<int>(std::min(last, n - 1)));
}

void PortListState::schedule(int delayMs, std::function<void()> work) const {
    callAfter(actions_.scheduleAfter, delayMs, std::move(work));
}

void PortListState::killAndRescan(const PortProcess& record) {
    // The port is freed: every process that holds it is stopped, not only the row's.
    stop_.startEvery(record);
    // Copies of the action, not the model, so the rescans still run when the panel is gone.
    const auto refresh = actions_.refresh;
    // Without a refresh action the stop has still been started; only the rescans are left out.
    if (!refresh)
        return;
    schedule(firstRescanMs, refresh);
    schedule(secondRescanMs, refresh);
}

void PortListState::toggleFavorite(const PortProcess& record) {
    if (actions_.toggle)
        actions_.toggle(record.port());
}

} // namespace vettra
