/*
 * Keeps one watcher for each destination in the remote hosts setting and publishes their states as
 * one list. Every change of the setting runs reload(), which reuses the watchers of hosts that
 * stay and starts new ones. A state change in a watcher then leads to publish(), which rebuilds
 * the whole list. add() and remove() only write the setting; the watchers follow when the store
 * reports the change.
 */
#include "remote/RemoteHosts.h"

#include "stores/Defaults.h"

namespace vettra {

RemoteHosts::RemoteHosts(Defaults& store, SshOptions sshOptions, QObject* parent)
    : QObject(parent)
    , defaults(store)
    , options(std::move(sshOptions)) {
    connect(&defaults, &Defaults::changed, this, [this](const QString& key) {
        if (key == Settings::remoteHosts.name)
            reload();
    });
    reload();
}

RemoteHosts::~RemoteHosts() {
    // The subscriptions go before the watchers they came from, so that a watcher's ending does not
    // lead back into publish().
    subscriptions.clear();
    watchers.clear(); // each ends its master
}

void RemoteHosts::reload() {
    problems_.clear();
    const QList<SshDestination> wanted = destinationsFromSetting(
        defaults.value(Settings::remoteHosts).value_or(QVariantList{}), &problems_);
    std::vector<std::unique_ptr<RemoteHostWatcher>> next;
    for (const SshDestination& destination : wanted) {
        // A watcher already moved into next leaves a null pointer behind, hence the test of w. The
        // destinations are distinct, so no watcher is wanted twice.
        auto kept = std::find_if(watchers.begin(), watchers.end(), [&](const auto& w) {
            return w && w->destination() == destination;
        });
        if (kept != watchers.end()) {
            next.push_back(std::move(*kept));
        } else {
            next.push_back(std::make_unique<RemoteHostWatcher>(destination, options));
            next.back()->start();
        }
    }
    // These belong to the old set of watchers and are dropped while all of those still kept are
    // alive.
    subscriptions.clear();
    watchers = std::move(next); // the hosts taken out end here
    for (const auto& watcher : watchers)
        subscriptions.push_back(
            watcher->state().subscribe([this](const RemoteHostState&) { publish(); }));
    // Needed even when no state changes: the order or number of hosts may differ, and a new
    // watcher may have changed state before it was subscribed to.
    publish();
}

void RemoteHosts::publish() {
    QList<RemoteSection> sections;
    for (const auto& watcher : watchers)
        sections.append(RemoteSection{watcher->destination(), watcher->state().value()});
    sections_.set(std::move(sections));
}

void RemoteHosts::stop(const QString& host, const PortProcess& record) {
    // Destinations are distinct, so at most one watcher matches; an unknown host does nothing.
    for (const auto& watcher : watchers)
        if (watcher->destination().text() == host)
            watcher->stop(record, {});
}

void RemoteHosts::refresh() {
    for (const auto& watcher : watchers)
        watcher->refresh();
}

bool RemoteHosts::add(const QString& text, QString* why) {
    const auto destination = SshDestination::check(text.trimmed(), why);
    if (!destination)
        return false;
    // A value that is not a list is the user's to mend: it is never replaced.
    const QVariant stored = defaults.value(QString(Settings::remoteHosts.name));
    if (stored.isValid() && !Settings::remoteHosts.from(stored)) {
        if (why)
            *why = QStringLiteral("\"remoteHosts\" in the settings file is not a list");
        return false;
    }
    const QString added = destination->text();
    const bool written = defaults.update(
        QString(Settings::remoteHosts.name), [added](const QVariant& current, bool*) {
            // Tested again on the value being updated, which may differ from the one read above.
            if (current.isValid() && !Settings::remoteHosts.from(current))
                return current;
            QVariantList list = current.toList();
            // Adding a host that is already listed leaves the list as it was.
            if (!list.contains(added))
                list.append(added);
            return QVariant(list);
        });
    if (!written && why)
        *why = QStringLiteral("the settings could not be written");
    return written;
}

bool RemoteHosts::remove(const QString& text) {
    return defaults.update(QString(Settings::remoteHosts.name),
                           [text](const QVariant& current, bool*) {
                               if (!Settings::remoteHosts.from(current))
                                   return current;
                               QVariantList list = current.toList();
                               // Takes out every copy of exactly this text; unlike add(), nothing
                               // is trimmed first.
                               list.removeAll(text);
                               return QVariant(list);
                           });
}

} // namespace vettra
