#pragma once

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
    // An engine stops a container with a grace period of its own (10 s by default).
    static constexpr int stopTimeoutMs = 30000;

    // The sockets that may serve, in the order they are tried: DOCKER_HOST and CONTAINER_HOST
    // when they name a unix socket, then Docker's system socket, the user's Podman socket and
    // Podman's system socket.
    static QStringList candidateSockets();

    // The running containers (/containers/json); nothing when the socket cannot be reached or
    // read by this user, or its answer is not a JSON array.
    static std::optional<QJsonArray> listContainers(const QString& socket);

    // The container of a list with this id, or the one publishing this host TCP port.
    static std::optional<ContainerInfo> findById(const QJsonArray& containers, const QString& id,
                                                 const QString& socket);
    static std::optional<ContainerInfo> findByPublishedPort(const QJsonArray& containers,
                                                            qint64 port, const QString& socket);

    // Asks the engine to stop the container; true when it says it has (or it was not running).
    // Blocks for as long as the engine takes: call it off the main thread.
    static bool stopContainer(const QString& socket, const QString& id);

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
