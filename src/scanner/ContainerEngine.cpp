/*
 * Talks HTTP over a unix socket to a container engine, to list its containers, to decide which of
 * them holds a given listening port, and to stop that one. request() makes the blocking exchange,
 * its waits sharing one deadline, and hands the bytes to parseResponse(); the listing, the
 * namespace check and the stop are built on it. confirm() ties a listener to a container by
 * published port and address, or by comparing namespace links in procfs. stopContainer() lists and
 * confirms afresh before it posts the stop, so an id from an earlier listing is not enough on its
 * own.
 */
#include "scanner/ContainerEngine.h"

#include "platform/ProcFs.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vettra {

namespace {

// Bound on a whole reply, headers included: 8,388,608 bytes. request() gives up beyond it rather
// than letting the buffer grow.
constexpr qsizetype responseCap = 8 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll() takes a negative timeout as "wait without end". Fractions are cut:
// 0.4 ms left gives 0.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// True also when the socket has an error or was hung up, which poll() reports unasked, so the
// caller must still check its next call. The deadline is a point in time, so a wait interrupted by
// a signal resumes with what is left, not with the full timeout.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

std::optional<QString> unixSocketFrom(const char* hostVariable) {
    const QString value = QString::fromLocal8Bit(qgetenv(hostVariable));
    if (!value.startsWith(QLatin1String("unix://")))
        return std::nullopt;
    const QString path = value.mid(7);
    return path.startsWith(u'/') ? std::optional<QString>(path) : std::nullopt;
}

// A chunked body joined; nothing when it is malformed.
std::optional<QByteArray> dechunk(const QByteArray& body) {
    QByteArray result;
    qsizetype at = 0;
    for (;;) {
        // One round per chunk: a size in hexadecimal, CRLF, the data, CRLF. For
        // "5\r\nhello\r\n0\r\n\r\n" the line ends at 1, the data starts at 3, and the next round
        // starts at 10, where size 0 ends the body.
        const qsizetype lineEnd = body.indexOf("\r\n", at);
        if (lineEnd < 0)
            return std::nullopt;
        QByteArray sizeText = body.mid(at, lineEnd - at);
        // What follows a semicolon is a chunk extension, not part of the number.
        if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0)
            sizeText.truncate(semicolon);
        bool ok = false;
        const qsizetype size = sizeText.trimmed().toLongLong(&ok, 16);
        // Checking size against the body first also keeps at + size below from overflowing on a
        // huge number.
        if (!ok || size < 0 || size > body.size())
            return std::nullopt;
        if (size == 0)
            return result;
        at = lineEnd + 2;
        if (at + size > body.size())
            return std::nullopt;
        result += body.mid(at, size);
        at += size + 2;
    }
}

// The engine lists names with a leading slash: "/web" becomes "web". A missing or empty list gives
// an empty string, which infoOf() leaves out.
QString firstName(const QJsonObject& container) {
    const QJsonArray names = container.value(QLatin1String("Names")).toArray();
    QString name = names.isEmpty() ? QString() : names.first().toString();
    if (name.startsWith(u'/'))
        name.remove(0, 1);
    return name;
}

// Fields the engine does not give stay unset. The id is kept only in the form isValidId() accepts,
// since it may later go into a request path.
ContainerInfo infoOf(const QJsonObject& container, const QString& socket) {
    ContainerInfo info;
    const QString name = firstName(container);
    if (!name.isEmpty())
        info.name = ProcessDetailsText::printable(name);
    const QString image = container.value(QLatin1String("Image")).toString();
    if (!image.isEmpty())
        info.image = ProcessDetailsText::printable(image);
    const QString id = container.value(QLatin1String("Id")).toString();
    if (ContainerEngine::isValidId(id))
        info.id = id;
    info.engineSocket = socket;
    return info;
}

} // namespace

QStringList ContainerEngine::candidateSockets() {
    QStringList sockets;
    for (const char* variable : {"DOCKER_HOST", "CONTAINER_HOST"}) {
        if (auto path = unixSocketFrom(variable))
            sockets.append(*path);
    }
    sockets.append(QStringLiteral("/var/run/docker.sock"));
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.startsWith(u'/'))
        sockets.append(runtime + QStringLiteral("/podman/podman.sock"));
    sockets.append(QStringLiteral("/run/podman/podman.sock"));
    // The first occurrence stays, so a DOCKER_HOST that names Docker's system socket keeps its
    // place at the front and is not tried twice.
    sockets.removeDuplicates();
    return sockets;
}

// Lower-case hexadecimal, 12 to 64 characters. No slash, question mark or space gets through, so
// an id put into a path cannot alter the request.
bool ContainerEngine::isValidId(const QString& id) {
    if (id.size() < 12 || id.size() > 64)
        return false;
    for (QChar c : id) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

std::optional<ContainerEngine::Response> ContainerEngine::request(const QString& socket,
                                                                  const QByteArray& method,
                                                                  const QByteArray& path,
                                                                  int timeoutMs) {
    const QByteArray address = QFile::encodeName(socket);
    sockaddr_un un{};
    // The >= leaves room for the closing zero byte, which the zeroed structure supplies.
    if (address.isEmpty() || size_t(address.size()) >= sizeof un.sun_path)
        return std::nullopt;
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.constData(), size_t(address.size()));
    // Non-blocking, so that a call that cannot go on returns and the waiting happens in waitFor(),
    // under the deadline.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    // Set once for connecting, sending and receiving together; a slow step leaves less time for
    // the next.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Once the socket is open, a failing path must return through this, or the descriptor leaks.
    auto fail = [fd]() -> std::optional<Response> {
        ::close(fd);
        return std::nullopt;
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return fail();
        if (!waitFor(fd, POLLOUT, deadline))
            return fail();
        // Being writable does not mean being connected: the result of a connect that finished in
        // the background is in SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return fail();
    }
    // HTTP/1.0: the engine answers with a plain body and closes the connection.
    const QByteArray text = method + ' ' + path +
                            " HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
    qsizetype sent = 0;
    // send() may take just part of the text; sent marks where the next call goes on.
    while (sent < text.size()) {
        // MSG_NOSIGNAL: if the engine has hung up, send() fails with EPIPE instead of raising
        // SIGPIPE, which would end the program by default.
        const ssize_t n =
            ::send(fd, text.constData() + sent, size_t(text.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline))
                return fail();
            continue;
        }
        if (n <= 0)
            return fail();
        sent += n;
    }
    QByteArray reply;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLIN, deadline))
                return fail(); // too slow: a hung engine never holds the scan
            continue;
        }
        if (n < 0)
            return fail();
        // The engine closing the connection marks the end of the reply; no Content-Length is
        // consulted.
        if (n == 0)
            break;
        reply.append(buffer, n);
        if (reply.size() > responseCap)
            return fail();
    }
    ::close(fd);
    return parseResponse(reply);
}

std::optional<ContainerEngine::Response> ContainerEngine::parseResponse(const QByteArray& reply) {
    const qsizetype headerEnd = reply.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    // Splitting on the line feed leaves a carriage return on the lines, which trimmed() takes off
    // below.
    const QList<QByteArray> lines = reply.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    // "HTTP/1.1 200 OK" gives three parts; two are enough, as the reason phrase may be missing.
    if (statusLine.size() < 2 || !statusLine.first().startsWith("HTTP/1."))
        return std::nullopt;
    bool ok = false;
    Response response;
    response.status = statusLine.at(1).toInt(&ok);
    if (!ok)
        return std::nullopt;
    response.body = reply.mid(headerEnd + 4);
    // Starts after the status line. Lower-casing makes the match independent of how the header is
    // written.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed().toLower();
        if (line.startsWith("transfer-encoding:") && line.contains("chunked")) {
            auto joined = dechunk(response.body);
            if (!joined)
                return std::nullopt;
            response.body = *joined;
        }
    }
    return response;
}

std::optional<QJsonArray> ContainerEngine::listContainers(const QString& socket) {
    const auto response = request(socket, "GET", "/containers/json", listTimeoutMs);
    if (!response || response->status != 200)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(response->body);
    // A body that is not JSON gives a null document and ends here too. No running containers is an
    // empty array, which differs from nothing.
    if (!doc.isArray())
        return std::nullopt;
    return doc.array();
}

namespace {

// An address as lsof -n prints it or an engine reports it, in one form: the wildcards are "*".
QString comparableHost(QString host) {
    host = host.toLower();
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty() || host == QLatin1String("0.0.0.0") || host == QLatin1String("::"))
        return QStringLiteral("*");
    return host;
}

// The link's text, such as "net:[4026531840]"; two processes share a namespace when their texts
// are equal. A pid of 0 or less asks for this process. Empty when the link cannot be read.
QByteArray namespaceOf(qint64 pid, const char* kind) {
    char path[procfs::kPathSize];
    if (pid > 0)
        std::snprintf(path, sizeof path, "%lld/ns/%s", static_cast<long long>(pid), kind);
    else
        std::snprintf(path, sizeof path, "self/ns/%s", kind);
    char target[128];
    const ssize_t n = procfs::readLink(path, target, sizeof target);
    return n > 0 ? QByteArray(target, n) : QByteArray();
}

// Whether the container's own namespaces hold the process: its pid or network namespace,
// where that is not this process's.
bool containerNamespacesHold(const QString& socket, const QString& id, qint64 pid) {
    if (pid <= 0 || !ContainerEngine::isValidId(id))
        return false;
    const auto response = ContainerEngine::request(
        socket, "GET", "/containers/" + id.toLatin1() + "/json", ContainerEngine::listTimeoutMs);
    if (!response || response->status != 200)
        return false;
    const QJsonObject inspected = QJsonDocument::fromJson(response->body).object();
    // An engine also resolves names and shortened ids, so the answer must carry exactly the id
    // that was asked for.
    if (inspected.value(QLatin1String("Id")).toString() != id)
        return false;
    const qint64 containerPid =
        inspected.value(QLatin1String("State")).toObject().value(QLatin1String("Pid")).toInteger();
    // The engine reports pid 0 for a container that is not running; namespaceOf() would take that
    // for this process.
    if (containerPid <= 0)
        return false;
    for (const char* kind : {"pid", "net"}) {
        const QByteArray theirs = namespaceOf(containerPid, kind);
        // A namespace shared with this process proves nothing: a container on the host's network
        // has the same one as ordinary host processes. An unreadable link is empty and must not
        // match another unreadable one.
        if (!theirs.isEmpty() && theirs != namespaceOf(0, kind) && theirs == namespaceOf(pid, kind))
            return true;
    }
    return false;
}

} // namespace

bool ContainerEngine::publishes(const QJsonObject& container, const ContainerListener& listener) {
    const QString host = comparableHost(listener.host);
    // Tests the raw address, since comparableHost() has turned an empty one into "*", which would
    // match containers published on all interfaces.
    if (listener.host.isEmpty())
        return false;
    for (const auto& p : container.value(QLatin1String("Ports")).toArray()) {
        const QJsonObject published = p.toObject();
        const QString type = published.value(QLatin1String("Type")).toString();
        if (published.value(QLatin1String("PublicPort")).toInteger(-1) == listener.port &&
            (type.isEmpty() || type == QLatin1String("tcp")) &&
            comparableHost(published.value(QLatin1String("IP")).toString()) == host)
            return true;
    }
    return false;
}

std::optional<ContainerInfo> ContainerEngine::confirm(const QString& socket,
                                                      const QJsonArray& containers,
                                                      const std::optional<QString>& id,
                                                      const ContainerListener& listener) {
    for (const auto& value : containers) {
        const QJsonObject container = value.toObject();
        // With an id the verdict on that container is final: there is no falling back to another
        // one that publishes the port.
        if (id) {
            if (container.value(QLatin1String("Id")).toString() != *id)
                continue;
            // The list already at hand is checked first; the namespace check costs another
            // request, which may wait up to listTimeoutMs.
            if (publishes(container, listener) ||
                containerNamespacesHold(socket, *id, listener.pid))
                return infoOf(container, socket);
            return std::nullopt;
        }
        if (publishes(container, listener))
            return infoOf(container, socket);
    }
    return std::nullopt;
}

ContainerEngine::Stop ContainerEngine::stopContainer(const QString& socket, const QString& id,
                                                     const ContainerListener& listener) {
    if (!isValidId(id))
        return Stop::NotConfirmed;
    const auto containers = listContainers(socket);
    // An engine that cannot be asked is Failed; NotConfirmed is kept for one that answered without
    // confirming the listener.
    if (!containers)
        return Stop::Failed;
    const auto confirmed = confirm(socket, *containers, id, listener);
    if (!confirmed || confirmed->id != id)
        return Stop::NotConfirmed;
    // The engine gets t=10 seconds and the request waits 15,000 ms, so a container killed after
    // its grace can still be reported. Running out of time reads as Failed, even if the engine
    // goes on stopping it.
    const auto response =
        request(socket, "POST",
                "/containers/" + id.toLatin1() + "/stop?t=" + QByteArray::number(stopGraceSeconds),
                stopTimeoutMs);
    // 204: stopped; 304: it was not running.
    return response && (response->status == 204 || response->status == 304) ? Stop::Stopped
                                                                            : Stop::Failed;
}

} // namespace vettra
