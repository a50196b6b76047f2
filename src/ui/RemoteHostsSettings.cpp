/*
 * Lists remote hosts and lets the user add or remove one, keeping no host data of its own beyond
 * the row texts. Add, Return and Remove only call the shared RemoteHosts; they never touch the
 * rows. The rows are redrawn when its sections are published, through the subscription to
 * rebuildHosts.
 */
#include "ui/RemoteHostsSettings.h"

#include "remote/RemoteHosts.h"
#include "ui/PanelStyle.h"
#include "ui/SettingsStyle.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vettra {

namespace {

QString stateText(const RemoteHostState& state) {
    switch (state.connection) {
    case RemoteHostState::Connection::Connecting:
        return RemoteHostsSettings::tr("connecting");
    case RemoteHostState::Connection::Connected:
        return RemoteHostsSettings::tr("connected");
    // Failed shares the return after the switch: a reason of "timeout" reads "failed: timeout".
    case RemoteHostState::Connection::Failed:
        break;
    }
    return RemoteHostsSettings::tr("failed: %1").arg(state.reason);
}

} // namespace

RemoteHostsSettings::RemoteHostsSettings(RemoteHosts& remoteHosts, QWidget* parent)
    : QWidget(parent)
    , hosts(remoteHosts) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(
        new SettingsLabel(tr("Remote hosts"), SystemColor::Primary, PanelStyle::body(), this));
    column->addWidget(new SettingsLabel(tr("Ports of other machines, through your ssh"),
                                        SystemColor::Secondary, PanelStyle::caption(), this));
    hostRows = new QVBoxLayout;
    hostRows->setSpacing(4);
    column->addLayout(hostRows);

    auto* adding = new QHBoxLayout;
    field = new QLineEdit(this);
    field->setPlaceholderText(tr("user@host"));
    field->setAccessibleName(tr("SSH destination"));
    add = new QPushButton(tr("Add"), this);
    adding->addWidget(field, 1);
    adding->addWidget(add);
    column->addLayout(adding);
    problem = new SettingsLabel(QString(), SystemColor::Secondary, PanelStyle::caption(), this);
    problem->setWordWrap(true);
    problem->hide();
    column->addWidget(problem);

    connect(add, &QPushButton::clicked, this, &RemoteHostsSettings::addHost);
    connect(field, &QLineEdit::returnPressed, this, &RemoteHostsSettings::addHost);
    // Subscribed last, so hostRows exists whenever rebuildHosts runs.
    sectionsCancellable =
        hosts.sections().subscribe([this](const QList<RemoteSection>&) { rebuildHosts(); });
}

QStringList RemoteHostsSettings::hostLines() const {
    return lines;
}

QString RemoteHostsSettings::problemText() const {
    // isHidden tells whether the label itself was hidden, so this also works while the panel is
    // not on screen. A hidden label may still hold an earlier refusal's text.
    return problem->isHidden() ? QString() : problem->text();
}

void RemoteHostsSettings::rebuildHosts() {
    while (QLayoutItem* item = hostRows->takeAt(0)) {
        // Deleting a layout item leaves its widget alive. The widget goes later because a rebuild
        // may run inside the click of its own Remove button.
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    lines.clear();
    for (const RemoteSection& section : hosts.sections().value()) {
        const QString host = section.destination.text();
        // Both values go in with one arg call, so a "%2" inside the host text is left as it is.
        const QString line = QStringLiteral("%1: %2").arg(host, stateText(section.state));
        lines.append(line);
        auto* row = new QWidget(this);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new SettingsLabel(line, SystemColor::Secondary, PanelStyle::caption(), row);
        label->setWordWrap(true);
        layout->addWidget(label, 1);
        auto* remove = new QPushButton(tr("Remove"), row);
        remove->setAccessibleName(tr("Remove %1").arg(host));
        // The host is copied into the lambda, as the section it came from does not outlive the
        // loop.
        connect(remove, &QPushButton::clicked, this, [this, host] { hosts.remove(host); });
        layout->addWidget(remove);
        hostRows->addWidget(row);
    }
}

void RemoteHostsSettings::addHost() {
    QString why;
    // A refused destination stays in the field for correcting; only an accepted one clears it.
    if (hosts.add(field->text(), &why)) {
        field->clear();
        problem->hide();
        return;
    }
    problem->setText(tr("Not added: %1").arg(why));
    problem->show();
}

} // namespace vettra
