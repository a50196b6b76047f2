#include "cli/AgentAsk.h"

#include "desktop/SingleInstance.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QLocalSocket>

namespace vettra::cli {

namespace {

// A little longer than the app waits for the user, so that its own answer arrives first; at
// the end the question is withdrawn (the connection closes, and the app takes it down) and is
// Deny, before the agent's client gives up on the request: a later Allow stops nothing.
constexpr int answerSlackMs = 5000;
constexpr int connectWaitMs = 2000;

// A connection to this user's running Vettra; false when there is none, or the socket is held
// by a process of another user.
bool connectToApp(QLocalSocket& socket) {
    const QString path = SingleInstance::defaultSocketPath();
    if (path.isEmpty())
        return false;
    socket.connectToServer(path);
    if (!socket.waitForConnected(connectWaitMs))
        return false;
    if (!SingleInstance::isSameUser(socket.socketDescriptor())) {
        socket.abort();
        return false;
    }
    return true;
}

QByteArray line(const QByteArray& prefix, const QJsonObject& body) {
    return prefix + QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

AgentAnswer askRunningApp(const QJsonObject& request) {
    QLocalSocket socket;
    if (!connectToApp(socket))
        return AgentAnswer::NoApp;
    const QByteArray message = line(SingleInstance::agentAskPrefix, request);
    if (message.size() > SingleInstance::maxAgentMessageBytes) // never sent cut short
        return AgentAnswer::Denied;
    socket.write(message);
    if (!socket.waitForBytesWritten(connectWaitMs))
        return AgentAnswer::NoApp;
    QDeadlineTimer deadline(SingleInstance::agentAnswerWaitFromEnvironment() + answerSlackMs);
    while (!socket.canReadLine()) {
        if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired() ||
            socket.bytesAvailable() > 64)
            return AgentAnswer::Denied; // the app went away or said something else: no consent
        socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
    }
    const QByteArray answer = socket.readLine(64);
    return answer == SingleInstance::agentAllowReply ? AgentAnswer::Allowed : AgentAnswer::Denied;
}

void reportToRunningApp(const QJsonObject& report) {
    QLocalSocket socket;
    if (!connectToApp(socket))
        return;
    const QByteArray message = line(SingleInstance::agentReportPrefix, report);
    if (message.size() > SingleInstance::maxAgentMessageBytes)
        return;
    socket.write(message);
    socket.waitForBytesWritten(connectWaitMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(connectWaitMs);
}

} // namespace vettra::cli
