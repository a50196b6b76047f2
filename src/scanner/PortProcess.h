#pragma once

#include <QList>
#include <QString>
#include <QUuid>

namespace vettra {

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

private:
    QUuid id_;
    qint64 port_;
    qint64 pid_;
    QString processName_;
    bool isLocalOnly_;
};

using PortList = QList<PortProcess>;

} // namespace vettra
