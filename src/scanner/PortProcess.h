#pragma once

#include <QList>
#include <QString>
#include <QUuid>

#include <memory>

namespace vettra {

struct ProcessDetails;

// One listening TCP port. Immutable; every construction draws a new id, so whatever follows a
// port from one scan to the next keys on port, never on id.
class PortProcess {
public:
    PortProcess(qint64 port, qint64 pid, QString processName, bool isLocalOnly)
        : id_(QUuid::createUuid())
        , port_(port)
        , pid_(pid)
        , processName_(std::move(processName))
        , isLocalOnly_(isLocalOnly) {}

    const QUuid& id() const { return id_; }
    qint64 port() const { return port_; }
    qint64 pid() const { return pid_; }
    const QString& processName() const { return processName_; }
    bool isLocalOnly() const { return isLocalOnly_; }
    // What else is known of the process (command, folder, project, ...); null when nothing is.
    const ProcessDetails* details() const { return details_.get(); }
    const std::shared_ptr<const ProcessDetails>& sharedDetails() const { return details_; }

    // The record completed by its scan with the details of its process, before anyone has seen
    // it: it keeps its id, as the record it is made from ends here.
    PortProcess withDetails(std::shared_ptr<const ProcessDetails> details) && {
        PortProcess completed(std::move(*this));
        completed.details_ = std::move(details);
        return completed;
    }

private:
    QUuid id_;
    qint64 port_;
    qint64 pid_;
    QString processName_;
    bool isLocalOnly_;
    std::shared_ptr<const ProcessDetails> details_;
};

using PortList = QList<PortProcess>;

} // namespace vettra
