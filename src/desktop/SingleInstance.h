#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace vettra {

// One Vettra per user and desktop session. The first start takes a lock beside a local socket
// that only this user can reach, and listens there; a later start finds the lock held, asks the
// first over the socket to open its panel, and exits. The kernel drops the lock when its holder
// ends, however it ends, so a socket file is only ever replaced when nobody holds the lock.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How often the first one makes sure that it still listens.
    static constexpr int relistenIntervalMs = 5000;

    static inline const QByteArray showPanelMessage = QByteArrayLiteral("show-panel\n");
    // `vettra --toggle`: open the panel when it is closed, close it when it is open.
    static inline const QByteArray togglePanelMessage = QByteArrayLiteral("toggle-panel\n");

    // An agent's question, from `vettra-cli mcp` of this user: "agent-ask " and a JSON object,
    // one line; answered with agentAllowReply or agentDenyReply on the same connection.
    static inline const QByteArray agentAskPrefix = QByteArrayLiteral("agent-ask ");
    // What came of an agent's request: "agent-report " and a JSON object, one line; no answer.
    static inline const QByteArray agentReportPrefix = QByteArrayLiteral("agent-report ");
    static inline const QByteArray agentAllowReply = QByteArrayLiteral("allow\n");
    static inline const QByteArray agentDenyReply = QByteArrayLiteral("deny\n");
    static constexpr qint64 maxAgentMessageBytes = 4096;
    // How long a question waits for the user: well under the minute after which many MCP
    // clients give up on a request, so that the answer, and the stop it allows, reach an agent
    // that still listens. VETTRA_AGENT_ASK_TIMEOUT_MS, where it holds a positive number, stands
    // in for it (for tests).
    static constexpr int agentAnswerWaitMs = 45 * 1000;
    static int agentAnswerWaitFromEnvironment();

    // Whether the process at the other end of a connected local socket runs as this user (the
    // kernel's credentials of the peer); false when they cannot be read.
    static bool isSameUser(qintptr socketDescriptor);

    enum class Role {
        Primary,     // this process listens; onShowPanel runs when a later start asks
        Secondary,   // another Vettra runs and has been sent the request
        Alone,       // no socket could be set up; this process runs without the guard
        Unreachable, // another Vettra holds the lock but did not answer; nothing was touched
    };

    // The socket of this user on this display: in $XDG_RUNTIME_DIR when it is usable, else in a
    // private folder of this user under the temporary directory.
    static QString defaultSocketPath();

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Decides the role. waitMs bounds how long talking to a running instance may take (one that
    // holds the lock but is not listening yet is given that long too).
    Role start(int waitMs = 3000);

    // What a later start sends to the running one (showPanelMessage or togglePanelMessage).
    QByteArray request = showPanelMessage;

    std::function<void()> onShowPanel;
    std::function<void()> onTogglePanel;

    // An agent's question arrived; answerAgent(ticket, ...) answers it, once. onAgentGone runs
    // when the asking side went away before an answer.
    std::function<void(quint64 ticket, const QJsonObject& request)> onAgentAsk;
    std::function<void(quint64 ticket)> onAgentGone;
    std::function<void(const QJsonObject& report)> onAgentReport;
    void answerAgent(quint64 ticket, bool allowed);

    QString socketPath() const { return path; }
    QString lockPath() const { return path + QStringLiteral(".lock"); }

private:
    void accept();
    void read(QLocalSocket* peer);
    bool askRunningInstance(int waitMs);

    QString path;
    QLocalServer* server = nullptr;
    int lockFd = -1;
    quint64 lastTicket = 0;
    QHash<quint64, QPointer<QLocalSocket>> askers;
};

} // namespace vettra
