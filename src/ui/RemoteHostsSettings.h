#pragma once

#include "platform/Published.h"

#include <QWidget>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vettra {

class RemoteHosts;
class SettingsLabel;

// The settings' rows for the remote hosts: each host with its state (connected, connecting, or
// failed with the reason) and a Remove button, then a field and Add for another destination,
// with the reason when one is refused.
class RemoteHostsSettings : public QWidget {
    Q_OBJECT
public:
    explicit RemoteHostsSettings(RemoteHosts& hosts, QWidget* parent = nullptr);

    QLineEdit* destinationField() const { return field; }
    QPushButton* addButton() const { return add; }
    // What the row of each host says, in order ("dev@box: connected").
    QStringList hostLines() const;
    QString problemText() const;

private:
    void rebuildHosts();
    void addHost();

    RemoteHosts& hosts;
    Cancellable sectionsCancellable;
    QVBoxLayout* hostRows = nullptr;
    QLineEdit* field = nullptr;
    QPushButton* add = nullptr;
    SettingsLabel* problem = nullptr;
    QStringList lines;
};

} // namespace vettra
