#pragma once

#include "platform/Published.h"
#include "remote/RemoteHost.h"

#include <QObject>

#include <memory>
#include <vector>

namespace vettra {

class Defaults;

// One host of the "remoteHosts" setting and what is known of it.
struct RemoteSection {
    SshDestination destination;
    RemoteHostState state;
};

// The remote hosts the settings name, each followed by its own watcher, in the setting's order.
// Follows the setting as it changes; a host taken out ends its master connection. Nothing runs
// while the setting names no host. Main thread only.
class RemoteHosts : public QObject {
    Q_OBJECT
public:
    RemoteHosts(Defaults& defaults, SshOptions options, QObject* parent = nullptr);
    ~RemoteHosts() override;

    const Published<QList<RemoteSection>>& sections() const { return sections_; }
    // Why entries of the setting are left out, one line each.
    const QStringList& problems() const { return problems_; }

    // Stops the process of a row of host's section; the section shows the truth from the
    // host's next listing.
    void stop(const QString& host, const PortProcess& record);
    void refresh();

    // Adds a destination to the setting (false, with the reason, when it is refused or could not
    // be written) / takes one out.
    bool add(const QString& text, QString* why = nullptr);
    bool remove(const QString& text);

private:
    void reload();
    void publish();

    Defaults& defaults;
    SshOptions options;
    std::vector<std::unique_ptr<RemoteHostWatcher>> watchers;
    std::vector<Cancellable> subscriptions;
    Published<QList<RemoteSection>> sections_;
    QStringList problems_;
};

} // namespace vettra
