#pragma once

#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <optional>

namespace vettra {

// A new record id: random, unique, not secret. QUuid::createUuid() draws on the system's
// generator (here a CPU instruction per word, about a microsecond an id), which made ids the
// largest cost of a scan of many ports; the application's seeded generator is enough here.
inline QUuid newRecordId() {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    // Version 4 (random) and the RFC 4122 variant, as createUuid() marks them.
    const quint16 w1 = quint16(words[1] >> 16);
    const quint16 w2 = quint16((words[1] & 0x0fff) | 0x4000);
    const quint8 b1 = quint8(((words[2] >> 24) & 0x3f) | 0x80);
    return QUuid(words[0], w1, w2, b1, quint8(words[2] >> 16), quint8(words[2] >> 8),
                 quint8(words[2]), quint8(words[3] >> 24), quint8(words[3] >> 16),
                 quint8(words[3] >> 8), quint8(words[3]));
}

struct ProcessDetails;

// One process that holds a listening port, with the addresses it listens on there ("127.0.0.1",
// "[::1]", "*", as lsof -n prints them). Processes that only share another one's socket (the
// workers a server forked) are not holders of their own: the socket's holder is its lowest pid.
struct PortHolder {
    qint64 pid = 0;
    QString name;
    std::optional<quint64> startTime; // as the record's: without it, it cannot be stopped
    QStringList addresses;
    std::shared_ptr<const ProcessDetails> details; // null when nothing more is known
};

// One listening TCP port. Immutable; every construction draws a new id, so whatever follows a
// port from one scan to the next keys on port, never on id. startTime is when the process
// started (clock ticks since boot), read when the port was listed: with the pid it names one
// process, so a stop never reaches a later process that reuses the pid. A record without it
// cannot be stopped. host is the address its first socket is bound to, as lsof -n prints it
// ("*", "127.0.0.1", "[::1]"); empty when not known.
class PortProcess {
public:
    PortProcess(qint64 port, qint64 pid, QString processName, bool isLocalOnly,
                std::optional<quint64> startTime = std::nullopt, QString host = {})
        : id_(newRecordId())
        , port_(port)
        , pid_(pid)
        , processName_(std::move(processName))
        , isLocalOnly_(isLocalOnly)
        , startTime_(startTime)
        , host_(std::move(host)) {}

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
    const std::optional<quint64>& startTime() const { return startTime_; }
    const QString& host() const { return host_; }

    // Every process that holds the port, the record's own first (lowest pid); empty when the
    // source told only the record's. A port held by more than one process is free only once
    // all of them have gone.
    const QList<PortHolder>& holders() const { return holders_; }
    // How many processes besides the record's hold the port.
    qsizetype otherHolderCount() const { return std::max<qsizetype>(0, holders_.size() - 1); }
    // The record with its port's holders, before anyone has seen it: it keeps its id.
    PortProcess withHolders(QList<PortHolder> holders) && {
        PortProcess completed(std::move(*this));
        completed.holders_ = std::move(holders);
        return completed;
    }

private:
    QUuid id_;
    qint64 port_;
    qint64 pid_;
    QString processName_;
    bool isLocalOnly_;
    std::shared_ptr<const ProcessDetails> details_;
    std::optional<quint64> startTime_;
    QString host_;
    QList<PortHolder> holders_;
};

using PortList = QList<PortProcess>;

// The first record for the port in the list's order, or null. A port listed more than once (on two
// address families) is shown, found and announced by its first record.
inline const PortProcess* firstRecordFor(const PortList& ports, qint64 port) {
    const auto it = std::find_if(ports.cbegin(), ports.cend(),
                                 [port](const PortProcess& p) { return p.port() == port; });
    return it == ports.cend() ? nullptr : &*it;
}

// Sorts the records by port, ascending; the records of one port keep their order.
inline void sortByPort(PortList& ports) {
    std::stable_sort(ports.begin(), ports.end(), [](const PortProcess& a, const PortProcess& b) {
        return a.port() < b.port();
    });
}

} // namespace vettra
