#include "desktop/SingleInstance.h"

#include <QAbstractEventDispatcher>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vettra {

namespace {

constexpr qint64 maxMessageBytes = 64;

// A folder that is this user's alone: owned by us, not a link, no access for anyone else.
bool isPrivateFolder(const QString& folder) {
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

QString privateFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
        return runtime;
    const QString fallback = QDir::tempPath() + QStringLiteral("/vettra-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(fallback).constData(), 0700);
    return isPrivateFolder(fallback) ? fallback : QString();
}

} // namespace

QString SingleInstance::defaultSocketPath() {
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return {};
    // One per display, so that two desktop sessions of the same user each have their tray icon.
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        display = qgetenv("WAYLAND_DISPLAY");
    const QString tag = QString::fromLatin1(
        QCryptographicHash::hash(display, QCryptographicHash::Sha1).toHex().left(12));
    return folder + QStringLiteral("/vettra-%1-%2.socket").arg(::getuid()).arg(tag);
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent)
    , path(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    if (server)
        server->close(); // removes the socket file
    // The lock file stays: removing it could let a start that already opened it and one that
    // opens a new file both hold "the" lock.
    if (lockFd >= 0)
        ::close(lockFd);
}

bool SingleInstance::askRunningInstance(int waitMs) {
    QLocalSocket probe;
    probe.connectToServer(path);
    if (!probe.waitForConnected(waitMs))
        return false;
    probe.write(request);
    probe.waitForBytesWritten(waitMs);
    probe.disconnectFromServer();
    if (probe.state() != QLocalSocket::UnconnectedState)
        probe.waitForDisconnected(waitMs);
    return true;
}

SingleInstance::Role SingleInstance::start(int waitMs) {
    if (path.isEmpty())
        return Role::Alone;

    // Not inherited by the tools Vettra runs, so that no child keeps the lock after Vettra ends.
    lockFd = ::open(QFile::encodeName(lockPath()).constData(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        // No way to tell who is first: ask, but never remove a socket on a guess.
        return askRunningInstance(waitMs) ? Role::Secondary : Role::Alone;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        lockFd = -1;
        // The first one may still be starting up: give it until the deadline to listen.
        QDeadlineTimer deadline(waitMs);
        do {
            if (askRunningInstance(int(std::max<qint64>(deadline.remainingTime(), 1))))
                return Role::Secondary;
            QThread::msleep(50);
        } while (!deadline.hasExpired());
        return Role::Unreachable;
    }

    // The lock is ours, so whatever socket file is there was left by an instance that has ended.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        QLocalServer::removeServer(path);
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        delete server;
        server = nullptr;
        // The lock stays held: a later start then says it cannot reach this one rather than
        // becoming a second full instance.
        return Role::Alone;
    }
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    // Qt closes the server, socket file and all, when accepting fails (out of descriptors, for
    // one); while this process holds the lock it listens again, so later starts reach it once it
    // has descriptors to spare. Accepting runs on this thread, so a look before the thread next
    // waits finds the server closed; only then does a coarse timer try again, so that an idle
    // Vettra is not woken for it.
    auto* retry = new QTimer(this);
    retry->setTimerType(Qt::VeryCoarseTimer);
    retry->setInterval(relistenIntervalMs);
    connect(retry, &QTimer::timeout, this, [this, retry] {
        if (server->isListening()) {
            retry->stop();
            return;
        }
        QLocalServer::removeServer(path);
        if (server->listen(path))
            retry->stop();
    });
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, retry,
            [this, retry] {
                if (!retry->isActive() && !server->isListening())
                    retry->start();
            });
    return Role::Primary;
}

void SingleInstance::accept() {
    while (QLocalSocket* peer = server->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        // The socket's folder is this user's alone; the peer's credentials say so again, since
        // an agent's question is a request to stop a process.
        if (!isSameUser(peer->socketDescriptor())) {
            peer->abort();
            continue;
        }
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] { read(peer); });
    }
}

void SingleInstance::read(QLocalSocket* peer) {
    // One short line is all a peer may send (an agent's, up to its own bound); anything else
    // ends the conversation.
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > maxAgentMessageBytes)
            peer->abort();
        return;
    }
    const QByteArray line = peer->readLine(maxAgentMessageBytes + 1);
    if (!line.endsWith('\n')) {
        peer->abort();
        return;
    }
    const bool ask = line.startsWith(agentAskPrefix);
    if (ask || line.startsWith(agentReportPrefix)) {
        const QByteArray body =
            line.mid(ask ? agentAskPrefix.size() : agentReportPrefix.size()).chopped(1);
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (!doc.isObject()) {
            peer->abort();
            return;
        }
        if (!ask) {
            if (onAgentReport)
                onAgentReport(doc.object());
            peer->disconnectFromServer();
            return;
        }
        if (!onAgentAsk) {
            peer->write(agentDenyReply);
            peer->disconnectFromServer();
            return;
        }
        // One question a connection: a peer that sends more after it is not the server that
        // waits for its answer, and is not buffered without end; it loses its question.
        disconnect(peer, &QLocalSocket::readyRead, this, nullptr);
        if (peer->bytesAvailable() > 0) {
            peer->abort();
            return;
        }
        const quint64 ticket = ++lastTicket;
        askers.insert(ticket, peer);
        connect(peer, &QLocalSocket::disconnected, this, [this, ticket] {
            if (askers.remove(ticket) && onAgentGone)
                onAgentGone(ticket);
        });
        connect(peer, &QLocalSocket::readyRead, peer, &QLocalSocket::abort);
        onAgentAsk(ticket, doc.object());
        return;
    }
    if (line.size() <= maxMessageBytes) {
        if (line == showPanelMessage && onShowPanel)
            onShowPanel();
        else if (line == togglePanelMessage && onTogglePanel)
            onTogglePanel();
    }
    peer->disconnectFromServer();
}

void SingleInstance::answerAgent(quint64 ticket, bool allowed) {
    const QPointer<QLocalSocket> peer = askers.take(ticket);
    if (!peer)
        return;
    peer->write(allowed ? agentAllowReply : agentDenyReply);
    peer->disconnectFromServer();
}

int SingleInstance::agentAnswerWaitFromEnvironment() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("VETTRA_AGENT_ASK_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : agentAnswerWaitMs;
}

bool SingleInstance::isSameUser(qintptr socketDescriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (socketDescriptor < 0 ||
        ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace vettra
