#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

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
}

SingleInstance::Role SingleInstance::start(int waitMs) {
    if (path.isEmpty())
        return Role::Alone;

    // Someone listening already: pass the request on.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(waitMs)) {
        probe.write(request);
        probe.waitForBytesWritten(waitMs);
        probe.disconnectFromServer();
        if (probe.state() != QLocalSocket::UnconnectedState)
            probe.waitForDisconnected(waitMs);
        return Role::Secondary;
    }

    // Nobody answered, so a socket file left there is stale: only now may it go.
    if (QFileInfo::exists(path))
        QLocalServer::removeServer(path);
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        delete server;
        server = nullptr;
        return Role::Alone;
    }
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Role::Primary;
}

void SingleInstance::accept() {
    while (QLocalSocket* peer = server->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            // One short line is all a peer may send; anything else ends the conversation.
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > maxMessageBytes)
                    peer->abort();
                return;
            }
            const QByteArray line = peer->readLine(maxMessageBytes + 1);
            if (line == showPanelMessage && onShowPanel)
                onShowPanel();
            else if (line == togglePanelMessage && onTogglePanel)
                onTogglePanel();
            peer->disconnectFromServer();
        });
    }
}

} // namespace vettra
