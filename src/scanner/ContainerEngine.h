#pragma once

#include "scanner/ContainerStop.h"
#include "scanner/ProcessDetails.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace vettra {

// The Docker-compatible API of a container engine (Docker, Podman) on a unix socket.
class ContainerEngine {
public:
    static constexpr int listTimeoutMs = 2000;
    // The engine is asked to give the container this long to stop before it kills it, and is
    // waited for a little longer than that.
    static constexpr int stopGraceSeconds = 10;
    static constexpr int stopTimeoutMs = (stopGraceSeconds + 5) * 1000;

    // The sockets that may serve, in the order they are tried: DOCKER_HOST and CONTAINER_HOST
    // when they name a unix socket, then Docker's system socket, the user's Podman socket and
    // Podman's system socket.
    static QStringList candidateSockets();

    // The running containers (/containers/json); nothing when the socket cannot be reached or
    // read by this user, or its answer is not a JSON array.
    static std::optional<QJsonArray> listContainers(const QString& socket);

    // The container of a list that the engine confirms holds the listener, or nothing. With an
    // id (read from the process's cgroup, which anyone may name so), that container, and only
    // when it publishes the listener's TCP port on the listener's address, or when its own pid
    // or network namespace (not this process's) holds the listener's process. Without one, the
    // container publishing the port on that address.
    static std::optional<ContainerInfo> confirm(const QString& socket, const QJsonArray& containers,
                                                const std::optional<QString>& id,
                                                const ContainerListener& listener);

    // Whether a container of the list publishes the TCP port on the address the listener is
    // bound to (a wildcard only for a wildcard).
    static bool publishes(const QJsonObject& container, const ContainerListener& listener);

    using Stop = ContainerStop;
    // Asks the engine to stop the container once it confirms again that the listener is the
    // container's. Blocks for as long as the engine takes (at most stopTimeoutMs and a list):
    // call it off the main thread.
    static Stop stopContainer(const QString& socket, const QString& id,
                              const ContainerListener& listener);

    // Whether the text is a container id that may go into a request path.
    static bool isValidId(const QString& id);

    struct Response {
        int status = 0;
        QByteArray body;
    };
    // One HTTP/1.0 request on the socket; nothing when it fails or times out.
    static std::optional<Response> request(const QString& socket, const QByteArray& method,
                                           const QByteArray& path, int timeoutMs);
    // The whole of an engine's reply as request() reads it: its status and its body (joined
    // when chunked); nothing when it is not an HTTP/1.x reply or its chunks are malformed.
    static std::optional<Response> parseResponse(const QByteArray& reply);
};

} // namespace vettra
