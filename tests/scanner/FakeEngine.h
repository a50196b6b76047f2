/*
 * Serves canned container replies over a socket in a temporary folder, on one worker thread
 * started by the constructor. For each client in turn the worker reads up to the blank line,
 * records the request line, answers by mode and closes the connection. The test's thread reads
 * that record and sets inspections meanwhile, so both sit behind one mutex; the container list and
 * the mode are fixed at construction and read without it. Destruction raises a flag that the
 * accept, hang and flood loops watch, then joins the worker.
 */
#pragma once

// A container engine's API on a unix socket, for tests: GET /containers/json answers a fixed
// list, GET /containers/ID/json what it is told of that container, POST /containers/ID/stop
// answers 204; or it hangs, floods or answers garbage.
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vettra::test {

// Answers GET /containers/json with a fixed list and POST /containers/ID/stop with 204, or
// misbehaves as told.
class FakeEngine {
public:
    enum class Mode { Answer, Hang, Garbage, Flood, ServerError, HangOnStop };

    // Runs on the engine's thread when a stop request arrives, before the answer.
    std::function<void(const QByteArray& requestLine)> onStop;

    explicit FakeEngine(QByteArray containersJson, Mode behaviour = Mode::Answer)
        : json(std::move(containersJson))
        , mode(behaviour) {
        path = dir.filePath(QStringLiteral("engine.sock"));
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(un.sun_path, p.constData(), size_t(p.size()));
        ok = ::bind(listener, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0 &&
             ::listen(listener, 16) == 0;
        // Started last, so that the worker finds the listener and the other members already set
        // up.
        worker = std::thread([this] { serve(); });
    }
    ~FakeEngine() {
        // The order matters: the flag ends the worker's loops, the join waits until it no longer
        // uses the listener or the members, and only then is the descriptor closed.
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    bool isListening() const { return ok; }
    QString socket() const { return path; }
    QList<QByteArray> requests() const {
        std::lock_guard lock(mutex);
        return seen;
    }
    // The answer to GET /containers/ID/json; set before any request comes.
    void setInspection(const QString& id, QByteArray answer) {
        std::lock_guard lock(mutex);
        inspections.insert(id.toLatin1(), std::move(answer));
    }
    // Whether the requests hold a stop of the container id.
    bool wasAskedToStop(const QString& id) const {
        // The slashes bound the id, and the next character must end the path or open a query:
        // asking for ab matches /containers/ab/stop?t=5 but not /containers/abc/stop.
        const QByteArray prefix = "POST /containers/" + id.toLatin1() + "/stop";
        for (const QByteArray& line : requests())
            if (line.startsWith(prefix + ' ') || line.startsWith(prefix + '?'))
                return true;
        return false;
    }

private:
    void serve() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            QByteArray request;
            char buffer[4096];
            while (!request.contains("\r\n\r\n")) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
            const QByteArray line = request.left(request.indexOf("\r\n"));
            {
                // Recorded before the answer, so a request that then hangs already shows in
                // requests().
                std::lock_guard lock(mutex);
                seen.append(line);
            }
            respond(client, line);
            ::close(client);
        }
    }
    void respond(int client, const QByteArray& line) {
        auto send = [client](const QByteArray& data) {
            // A send may take only part of the data, so at moves on by what was taken.
            // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE,
            // which would end the test.
            qsizetype at = 0;
            while (at < data.size()) {
                const ssize_t n =
                    ::send(client, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += n;
            }
        };
        switch (mode) {
        case Mode::Hang:
            while (!stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        case Mode::Garbage:
            send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"not\": [an array");
            return;
        case Mode::ServerError:
            send("HTTP/1.1 500 Internal Server Error\r\n\r\n" + json);
            return;
        case Mode::Flood: {
            send("HTTP/1.1 200 OK\r\n\r\n[");
            // Up to 200 chunks of 64 KiB make 12.5 MiB of blanks after the opening bracket, an
            // array that is not closed.
            const QByteArray chunk(64 * 1024, ' ');
            for (int i = 0; i < 200 && !stopping; ++i)
                send(chunk);
            return;
        }
        case Mode::Answer:
        case Mode::HangOnStop:
            break;
        }
        const auto answer = [&](const QByteArray& body) {
            send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        const bool isStop = line.startsWith("POST /containers/") &&
                            (line.contains("/stop ") || line.contains("/stop?"));
        // Only stops hang in this mode; lists and inspections are answered as in Answer mode.
        if (isStop && mode == Mode::HangOnStop) {
            while (!stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        // Copied out under the lock, so the mutex is free again while the answer is sent. An empty
        // inspection counts as none.
        QByteArray inspected;
        {
            std::lock_guard lock(mutex);
            for (auto it = inspections.cbegin(); it != inspections.cend(); ++it)
                if (line.startsWith("GET /containers/" + it.key() + "/json "))
                    inspected = it.value();
        }
        if (line.startsWith("GET /containers/json "))
            answer(json);
        else if (!inspected.isEmpty())
            answer(inspected);
        else if (isStop) {
            // Runs without the mutex held, so it may call requests(), and the 204 goes out only
            // once it returns. Assign it before a client can send a stop, since the worker reads
            // it unguarded.
            if (onStop)
                onStop(line);
            send("HTTP/1.1 204 No Content\r\n\r\n");
        } else
            send("HTTP/1.1 404 Not Found\r\n\r\n");
    }

    QTemporaryDir dir;
    QString path;
    QByteArray json;
    Mode mode;
    int listener = -1;
    bool ok = false;
    std::atomic<bool> stopping{false};
    std::thread worker;
    mutable std::mutex mutex;
    QList<QByteArray> seen;
    QHash<QByteArray, QByteArray> inspections;
};

} // namespace vettra::test
