#include "scanner/LsofParser.h"

#include <QHash>

#include <algorithm>

#include <limits>

namespace vettra {

std::optional<qint64> parseInteger(QStringView text) {
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits too.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}

bool isLocalOnlyAddress(const QString& host) {
    const QString lower = host.toLower();
    QStringView h(lower);
    while (!h.isEmpty() && (h.front() == u'[' || h.front() == u']'))
        h = h.mid(1);
    while (!h.isEmpty() && (h.back() == u'[' || h.back() == u']'))
        h.chop(1);

    for (const char16_t* any : {u"*", u"0.0.0.0", u"::", u"0:0:0:0:0:0:0:0"}) {
        if (h == QStringView(any))
            return false;
    }
    for (const char16_t* loopback : {u"localhost", u"127.0.0.1", u"::1", u"0:0:0:0:0:0:0:1"}) {
        if (h == QStringView(loopback))
            return true;
    }
    return h.startsWith(u"127.");
}

namespace {

QStringView stripParentheses(QStringView field) {
    while (!field.isEmpty() && (field.front() == u'(' || field.front() == u')'))
        field = field.mid(1);
    while (!field.isEmpty() && (field.back() == u'(' || field.back() == u')'))
        field.chop(1);
    return field;
}

struct Address {
    QStringView host;
    qint64 port = 0;
};

// The rightmost field that reads as host:port with a port in 1-65535; the state field is passed
// over, so a line with or without "(LISTEN)" reads the same.
std::optional<Address> findAddress(const QList<QStringView>& fields) {
    for (qsizetype i = fields.size() - 1; i >= 0; --i) {
        const QStringView field = stripParentheses(fields[i]);
        if (field == u"LISTEN")
            continue;
        const qsizetype colon = field.lastIndexOf(u':');
        if (colon < 0)
            continue;
        const auto port = parseInteger(field.mid(colon + 1));
        if (!port || *port < 1 || *port > 65535)
            continue;
        return Address{field.left(colon), *port};
    }
    return std::nullopt;
}

} // namespace

PortList parseLsofOutput(const QString& text) {
    const QList<QStringView> lines = QStringView(text).split(u'\n');
    PortList result;
    if (lines.size() < 2)
        return result;

    // Per port: its record in result, and which process holds each of its sockets (the DEVICE
    // column, the socket's inode on Linux): a socket shared by fork is listed under each of its
    // processes, lowest pid first, and held by that first one only.
    struct Seen {
        qsizetype record = 0;
        QList<PortHolder> holders;
        QHash<QStringView, qint64> socketHolder;
    };
    QHash<qint64, Seen> seenPorts;
    QList<qint64> order;
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QStringView line = lines[n];
        if (line.isEmpty())
            continue;
        const QList<QStringView> fields = line.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 8)
            continue;
        const auto pid = parseInteger(fields[1]);
        if (!pid)
            continue;
        const auto address = findAddress(fields);
        if (!address)
            continue;
        const QString host = address->host.toString();
        const bool local = isLocalOnlyAddress(host);
        auto seen = seenPorts.find(address->port);
        if (seen == seenPorts.end()) {
            seen = seenPorts.insert(address->port, Seen{result.size(), {}, {}});
            order.append(address->port);
            result.append(
                PortProcess(address->port, *pid, fields[0].toString(), local, std::nullopt, host));
        } else if (!local && result.at(seen->record).isLocalOnly()) {
            // Pid and name stay those of the first line; the port is local only while every
            // address it is listened on is loopback.
            const PortProcess& first = result.at(seen->record);
            result[seen->record] = PortProcess(first.port(), first.pid(), first.processName(),
                                               false, first.startTime(), first.host());
        }
        // A device that does not read as a number tells no socket apart: the line is its own.
        const QStringView device = fields[5];
        const bool known = parseInteger(device).has_value();
        if (known) {
            const auto holder = seen->socketHolder.constFind(device);
            if (holder != seen->socketHolder.cend() && *holder != *pid)
                continue; // shared with the process listed before
            seen->socketHolder.insert(device, *pid);
        }
        auto it = std::find_if(seen->holders.begin(), seen->holders.end(),
                               [&](const PortHolder& h) { return h.pid == *pid; });
        if (it == seen->holders.end()) {
            seen->holders.append(PortHolder{*pid, fields[0].toString(), std::nullopt, {}, {}});
            it = seen->holders.end() - 1;
        }
        if (!it->addresses.contains(host))
            it->addresses.append(host);
    }
    for (qint64 port : order) {
        Seen& seen = seenPorts[port];
        result[seen.record] =
            PortProcess(result.at(seen.record)).withHolders(std::move(seen.holders));
    }
    return result;
}

} // namespace vettra
