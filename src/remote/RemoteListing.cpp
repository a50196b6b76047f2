/*
 * Builds the shell scripts that list and stop processes on a remote host, and turns what they
 * print into records. A listing is framed by a first and a last marker line, with a mode line, the
 * tool's records and a stat section between them. RemoteListingStream cuts such listings out of a
 * running session and hands each to parseRemoteListing(), which picks a reader by mode, joins the
 * stat data by pid and leaves one record a port. Output from the host is checked field by field: a
 * bad record is counted and skipped, a bad frame fails the whole listing.
 */
#include "remote/RemoteListing.h"

#include "scanner/ToolRunner.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

namespace vettra {

namespace {

// Tries the three sources in turn and names the one used in the mode line, which tells the parser
// how to read what follows. Lines of ss get the prefix "t " and stat lines "s ", so neither can
// pass for a marker. In the /proc branch the sockets must come before the descriptor listing,
// because awk keeps only descriptors whose inode it has already seen listening. A process that
// ends before its stat is read just has no "s " line.
const char* const listingScript = R"SH(export LC_ALL=C
echo "vettra-remote 1"
pids=
if command -v vettra-cli >/dev/null 2>&1 && o=$(vettra-cli list --json 2>/dev/null); then
  echo "vettra-remote cli"
  printf '%s\n' "$o"
  pids=$(printf '%s\n' "$o" | sed -n 's/^ *"pid": *\([0-9][0-9]*\),*$/\1/p')
elif o=$(ss -Hltnp 2>/dev/null); then
  echo "vettra-remote ss"
  printf '%s\n' "$o" | sed 's/^/t /'
  pids=$(printf '%s\n' "$o" | tr ',' '\n' | sed -n 's/^pid=\([0-9][0-9]*\)$/\1/p')
elif [ -r /proc/net/tcp ]; then
  echo "vettra-remote proc"
  o=$( { awk '$4 == "0A" { print "L", $2, $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
         ls -l /proc/[0-9]*/fd 2>/dev/null; } | awk '
    $1 == "L" { listen[$3] = 1; print "l", $2, $3; next }
    /^\/proc\/[0-9]+\/fd:$/ { d = $0; sub(/^\/proc\//, "", d); sub(/\/fd:$/, "", d); next }
    /socket:\[[0-9]+\]/ { i = $0; sub(/.*socket:\[/, "", i); sub(/\].*/, "", i)
                          if ((i in listen) && d != "") print "p", i, d }')
  printf '%s\n' "$o"
  pids=$(printf '%s\n' "$o" | awk '$1 == "p" { print $3 }')
else
  echo "vettra-remote none"
fi
echo "vettra-remote stat"
for p in $(printf '%s\n' "$pids" | sort -u); do
  s=$(cat "/proc/$p/stat" 2>/dev/null) && printf 's %s\n' "$s"
done
echo "vettra-remote end"
)SH";

// The listing again every 2 s in one session, printed only when it changed since the last one
// printed, and a line every 30 s that says the host is still there (a session the other end
// left fails at that print and ends).
const char* const listingLoop = R"SH(
last= quiet=0
while :; do
  o=$(listing)
  if [ "$o" != "$last" ]; then
    printf '%s\n' "$o" || exit 0
    last=$o quiet=0
  elif [ "$quiet" -ge 14 ]; then
    echo "vettra-remote alive" || exit 0
    quiet=0
  else
    quiet=$((quiet + 1))
  fi
  sleep 2 || exit 0
done
)SH";

// Expects p and t to be set before it. st() succeeds only while the pid exists, is not a zombie
// and has the start time t; it cuts the line at the last ')', so the state is $1 and the start
// time ${20}. When kill fails, st() tells a refused signal from a process that ended in the
// meantime. The wait is 15 steps of 0.1 s, or of 1 s where sleep takes no fractions.
const char* const stopScript = R"SH(export LC_ALL=C
st() {
  s=$(cat "/proc/$p/stat" 2>/dev/null) || return 1
  s=${s##*\)}
  set -- $s
  [ "$1" != Z ] && [ "${20}" = "$t" ]
}
if ! st; then echo "vettra-stop replaced"; exit 0; fi
if ! kill -TERM "$p" 2>/dev/null; then
  if st; then echo "vettra-stop not-permitted"; else echo "vettra-stop stopped"; fi
  exit 0
fi
i=0
while [ "$i" -lt 15 ]; do
  sleep 0.1 2>/dev/null || sleep 1
  st || { echo "vettra-stop stopped"; exit 0; }
  i=$((i + 1))
done
if st && kill -KILL "$p" 2>/dev/null; then echo "vettra-stop forced"; else echo "vettra-stop stopped"; fi
)SH";

// The start time tells a process from a later one that was given the same pid.
struct Stat {
    QString name;
    quint64 startTime = 0;
};

// "PID (comm) S ppid ...": the comm may hold anything, spaces and parentheses too, so it ends
// at the last ')'.
std::optional<std::pair<qint64, Stat>> parseStat(const QByteArray& line) {
    const qsizetype open = line.indexOf('(');
    // For "12 (a) b) S 1 ..." the name is "a) b"; the first ')' would cut it short and shift every
    // field after it.
    const qsizetype close = line.lastIndexOf(')');
    if (open < 1 || close < open)
        return std::nullopt;
    bool ok = false;
    const qint64 pid = line.left(open).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return std::nullopt;
    // The state comes first here although it is the third field of the line, so index 19 is field
    // 22, the start time. This is the same value that the stop script reads as ${20}.
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return std::pair{
        pid, Stat{printableName(QString::fromUtf8(line.mid(open + 1, close - open - 1))), start}};
}

bool isLoopback(const QString& address) {
    if (address == u"localhost")
        return true;
    // A wildcard such as "*", or an empty address, does not parse and so counts as not loopback.
    QHostAddress a(address);
    if (a.isNull())
        return false;
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped)
        return (v4 >> 24) == 127;
    return a.isLoopback();
}

struct Endpoint {
    QString address;
    qint64 port = 0;
};

// "127.0.0.1:8080", "[::1]:631", "*:22", "127.0.0.53%lo:53".
std::optional<Endpoint> parseEndpoint(const QString& text) {
    // The last colon, since an IPv6 address holds colons of its own: "[::1]:631" splits into
    // "[::1]" and 631.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 port = text.mid(colon + 1).toLongLong(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    QString address = text.left(colon);
    // The zone is cut before the brackets are looked at: "[fe80::1]%eth0" ends in ']' only once
    // "%eth0" is gone.
    if (const qsizetype percent = address.indexOf(u'%'); percent >= 0)
        address.truncate(percent);
    if (address.startsWith(u'[') && address.endsWith(u']'))
        address = address.mid(1, address.size() - 2);
    return Endpoint{address, port};
}

// "0100007F:1F90" or the 32 digits of an IPv6 address, as the kernel prints them on a
// little-endian machine: words of four bytes, each in host order.
std::optional<Endpoint> parseProcEndpoint(const QByteArray& text) {
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 2 || (parts[0].size() != 8 && parts[0].size() != 32))
        return std::nullopt;
    bool ok = false;
    // The port is plain hexadecimal with no bytes to swap: 1F90 is 8080.
    const qint64 port = parts[1].toLongLong(&ok, 16);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    Q_IPV6ADDR bytes{};
    const int words = int(parts[0].size() / 8);
    for (int w = 0; w < words; ++w) {
        const quint32 word = parts[0].mid(w * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        // The lowest byte of each word comes first in the address: 0100007F gives 7F, 00, 00, 01,
        // which is 127.0.0.1.
        for (int b = 0; b < 4; ++b)
            bytes[w * 4 + b] = quint8(word >> (8 * b));
    }
    QHostAddress address;
    // setAddress() takes an IPv4 number with the first byte highest, so the four bytes are joined
    // again in that order, here to 0x7F000001.
    if (words == 1)
        address.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 |
                           quint32(bytes[2]) << 8 | bytes[3]);
    else
        address.setAddress(bytes);
    return Endpoint{address.toString(), port};
}

// What the three readers have in common before the stat data is joined. A pid of 0 means that the
// process is not known, and then the record has no start time either.
struct Listener {
    Endpoint endpoint;
    qint64 pid = 0;
    QString name;
    std::optional<quint64> startTime;
};

// users:(("name",pid=12,fd=3),...): the first process named.
void readSsProcess(const QString& rest, Listener& listener) {
    // In users:(("sshd",pid=812,fd=3)) the name runs from after the opening quote to the quote
    // before ",pid=". If either mark is missing, the listener keeps pid 0 and an empty name.
    const qsizetype begin = rest.indexOf(QStringLiteral("((\""));
    const qsizetype pidAt = rest.indexOf(QStringLiteral("\",pid="), begin + 3);
    if (begin < 0 || pidAt < 0)
        return;
    listener.name = printableName(rest.mid(begin + 3, pidAt - begin - 3));
    // Skips the six characters of the mark from the closing quote to '=', then takes digits up to
    // the next comma: 812.
    qsizetype end = pidAt + 6;
    while (end < rest.size() && rest[end].isDigit())
        ++end;
    listener.pid = rest.mid(pidAt + 6, end - pidAt - 6).toLongLong();
}

std::optional<Listener> parseJsonRecord(const QJsonValue& value) {
    const QJsonObject o = value.toObject();
    const QJsonValue port = o.value(QStringLiteral("port"));
    // A port must be a whole number from 1 to 65535, so 80.5 is refused. Something that is not an
    // object has no port and is refused here too.
    if (!port.isDouble() || port.toDouble() != double(port.toInteger()) || port.toInteger() < 1 ||
        port.toInteger() > 65535 || !o.value(QStringLiteral("isLocalOnly")).isBool())
        return std::nullopt;
    Listener listener;
    listener.endpoint.port = port.toInteger();
    listener.endpoint.address =
        o.value(QStringLiteral("isLocalOnly")).toBool() ? QStringLiteral("127.0.0.1") : QString();
    // A missing or unusable pid does not spoil the record: the port is still listed, with its
    // process unknown.
    if (const QJsonValue pid = o.value(QStringLiteral("pid"));
        pid.isDouble() && pid.toInteger() > 0)
        listener.pid = pid.toInteger();
    listener.name = printableName(o.value(QStringLiteral("processName")).toString());
    if (const QJsonValue start = o.value(QStringLiteral("startTime"));
        start.isDouble() && start.toInteger() >= 0)
        listener.startTime = quint64(start.toInteger());
    return listener;
}

} // namespace

std::optional<RemoteWatchEvent> parseRemoteWatchLine(const QByteArray& line) {
    // Tested before any JSON is parsed, so an overlong line costs no parsing.
    if (line.size() > remoteWatchLineLimit)
        return std::nullopt;
    // Text that is not a JSON object gives an empty one, whose event matches neither word below.
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    const QString event = o.value(QStringLiteral("event")).toString();
    if (event != u"opened" && event != u"closed")
        return std::nullopt;
    const auto listener = parseJsonRecord(o);
    if (!listener)
        return std::nullopt;
    // A start time says nothing without a pid, so it is dropped with it.
    const bool known = listener->pid > 0;
    return RemoteWatchEvent{event == u"opened",
                            PortProcess(listener->endpoint.port, known ? listener->pid : 0,
                                        listener->name, !listener->endpoint.address.isEmpty(),
                                        known ? listener->startTime : std::nullopt,
                                        listener->endpoint.address)};
}

QByteArray remoteListingScript() {
    return listingScript;
}

QByteArray remoteListingLoopScript() {
    // The listing becomes the body of a function so that the loop can capture its output and
    // compare it with the last one. The capture strips the final newline and the loop's printf
    // puts it back, which take() needs to recognise the end marker. "alive" comes at the fifteenth
    // unchanged look, 15 times 2 s.
    return QByteArray("listing() {\n") + listingScript + "}\n" + listingLoop;
}

std::optional<RemoteScan> RemoteListingStream::take(QByteArray data) {
    // Data may break anywhere, even inside a marker, so what is not yet whole waits here for the
    // next call.
    buffer += data;
    std::optional<RemoteScan> newest;
    for (;;) {
        // A listing begins at its first line; a line outside one says only that the host is there.
        while (!buffer.isEmpty() && !buffer.startsWith("vettra-remote 1\n")) {
            const qsizetype newline = buffer.indexOf('\n');
            // A line without its newline may still turn out to be the first marker, so it is kept.
            if (newline < 0)
                break;
            buffer.remove(0, newline + 1);
        }
        const qsizetype end = buffer.indexOf("\nvettra-remote end\n");
        if (!buffer.startsWith("vettra-remote 1\n") || end < 0)
            break;
        // end points at the newline before the marker, and sizeof counts the closing NUL, hence
        // the 1 taken off. The length covers the marker's own newline.
        const qsizetype length = end + qsizetype(sizeof("\nvettra-remote end\n") - 1);
        // When several listings came at once, each replaces the one before, and only the last is
        // returned.
        newest = parseRemoteListing(buffer.left(length));
        buffer.remove(0, length);
    }
    // Whole listings are gone by now, so this measures only an unfinished one. The flag stays set
    // for the caller to act on; take() does not clear it.
    if (buffer.size() > remoteListingLimit) {
        tooLarge = true;
        buffer.clear();
    }
    return newest;
}

QByteArray remoteStopScript(qint64 pid, quint64 startTime) {
    // The assignments stand before the script, whose first test already reads both. They are plain
    // numbers and need no quoting, for example "p=812 t=99120".
    return QStringLiteral("p=%1 t=%2\n").arg(pid).arg(startTime).toLatin1() + stopScript;
}

RemoteStopOutcome parseRemoteStop(const QByteArray& output) {
    // The whole output must be one known answer. Empty output, or an answer with other text around
    // it, becomes Unknown.
    const QByteArray answer = output.trimmed();
    if (answer == "vettra-stop stopped")
        return RemoteStopOutcome::Stopped;
    if (answer == "vettra-stop forced")
        return RemoteStopOutcome::Forced;
    if (answer == "vettra-stop replaced")
        return RemoteStopOutcome::Replaced;
    if (answer == "vettra-stop not-permitted")
        return RemoteStopOutcome::NotPermitted;
    return RemoteStopOutcome::Unknown;
}

RemoteScan parseRemoteListing(const QByteArray& output) {
    RemoteScan scan;
    QList<QByteArray> lines = output.split('\n');
    // The newline after the last marker leaves an empty element, which would hide the marker from
    // the test of the last line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty() || lines.first() != "vettra-remote 1") {
        scan.failure = QStringLiteral("the host did not run the listing (is its shell POSIX?)");
        return scan;
    }
    if (lines.last() != "vettra-remote end") {
        scan.failure = QStringLiteral("the listing was cut off");
        return scan;
    }
    // The shortest whole listing has four lines: first marker, mode, stat marker and end marker.
    // This also makes lines[1] valid below.
    if (lines.size() < 4) {
        scan.failure = QStringLiteral("the listing was cut off");
        return scan;
    }
    const QByteArray modeLine = lines[1];
    if (modeLine == "vettra-remote cli")
        scan.mode = RemoteScan::Mode::VettraCli;
    else if (modeLine == "vettra-remote ss")
        scan.mode = RemoteScan::Mode::Ss;
    else if (modeLine == "vettra-remote proc")
        scan.mode = RemoteScan::Mode::ProcNet;
    else {
        scan.failure = QStringLiteral("the host has neither vettra-cli, ss nor /proc/net/tcp");
        return scan;
    }
    const qsizetype statAt = lines.lastIndexOf("vettra-remote stat");
    if (statAt < 2) {
        scan.failure = QStringLiteral("the listing was cut off");
        return scan;
    }

    QHash<qint64, Stat> stats;
    // The bound leaves out the last line, which is the end marker.
    for (qsizetype i = statAt + 1; i + 1 < lines.size(); ++i) {
        const auto stat = lines[i].startsWith("s ") ? parseStat(lines[i].mid(2)) : std::nullopt;
        if (stat)
            stats.insert(stat->first, stat->second);
        else
            ++scan.skippedLines;
    }

    QList<Listener> listeners;
    if (scan.mode == RemoteScan::Mode::VettraCli) {
        QByteArray json;
        for (qsizetype i = 2; i < statAt; ++i)
            json += lines[i] + '\n';
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        // An empty array is a valid answer, a host with no listeners; anything else fails the
        // listing and not just one line.
        if (!document.isArray()) {
            scan.failure = QStringLiteral("the host's vettra-cli printed no list");
            return scan;
        }
        for (const QJsonValue& value : document.array()) {
            if (auto listener = parseJsonRecord(value))
                listeners.append(*listener);
            else
                ++scan.skippedLines;
        }
    } else if (scan.mode == RemoteScan::Mode::Ss) {
        for (qsizetype i = 2; i < statAt; ++i) {
            const QString line = QString::fromUtf8(lines[i]);
            if (line.isEmpty())
                continue;
            const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
            const auto endpoint = fields.size() >= 6 && fields[0] == u"t" && fields[1] == u"LISTEN"
                                      ? parseEndpoint(fields[4])
                                      : std::nullopt;
            if (!endpoint) {
                ++scan.skippedLines;
                continue;
            }
            Listener listener{*endpoint, 0, {}, {}};
            // Searched for in the whole line and not in the fields, because a process name may
            // hold spaces.
            const qsizetype users = line.indexOf(QStringLiteral("users:("));
            if (users >= 0)
                readSsProcess(line.mid(users), listener);
            listeners.append(listener);
        }
    } else {
        // Sockets and their owners come as separate lines, "l" and "p", that share an inode. They
        // are joined after all lines are read.
        QHash<QByteArray, qint64> pidOfInode;
        QList<std::pair<Endpoint, QByteArray>> sockets;
        for (qsizetype i = 2; i < statAt; ++i) {
            const QList<QByteArray> fields = lines[i].split(' ');
            if (lines[i].isEmpty())
                continue;
            if (fields.size() == 3 && fields[0] == "l") {
                if (const auto endpoint = parseProcEndpoint(fields[1])) {
                    sockets.append({*endpoint, fields[2]});
                    continue;
                }
            } else if (fields.size() == 3 && fields[0] == "p") {
                bool ok = false;
                const qint64 pid = fields[2].toLongLong(&ok);
                if (ok && pid > 0) {
                    // A socket can be held by several processes, such as a parent and its workers;
                    // the first one listed is kept.
                    if (!pidOfInode.contains(fields[1]))
                        pidOfInode.insert(fields[1], pid);
                    continue;
                }
            }
            ++scan.skippedLines;
        }
        for (const auto& [endpoint, inode] : sockets)
            listeners.append(Listener{endpoint, pidOfInode.value(inode), {}, {}});
    }

    for (Listener& listener : listeners) {
        // The kernel's stat line replaces the name and start time given by the tool. A process
        // without one keeps the tool's name, and its start time if the tool gave one.
        if (listener.pid > 0 && stats.contains(listener.pid)) {
            const Stat& stat = stats[listener.pid];
            listener.startTime = stat.startTime;
            listener.name = stat.name;
        }
        if (listener.pid <= 0) {
            listener.pid = 0;
            listener.startTime.reset();
        }
        scan.ports.append(PortProcess(listener.endpoint.port, listener.pid, listener.name,
                                      isLoopback(listener.endpoint.address), listener.startTime,
                                      listener.endpoint.address));
    }
    sortByPort(scan.ports);
    // One record a port: the first, as the local list keeps it.
    PortList unique;
    for (PortProcess& p : scan.ports)
        if (unique.isEmpty() || unique.last().port() != p.port())
            unique.append(std::move(p));
    scan.ports = std::move(unique);
    return scan;
}

} // namespace vettra
