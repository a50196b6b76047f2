#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include "desktop/SingleInstance.h"

#include <functional>

class QTimer;

namespace vettra {

class NotificationCenter;
class PopoverView;

// The user's say over what coding agents stop: each question that `vettra-cli mcp` sends over
// the single-instance socket is shown as a notification with Allow and Deny, and in the panel's
// footer while the panel is open; the first answer goes back, and no answer in time is Deny.
// What came of each request stays in the footer for a minute.
class AgentApprovals : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultAnswerWaitMs = SingleInstance::agentAnswerWaitMs;
    static constexpr int outcomeShownMs = 60 * 1000;
    static inline const QString allowAction = QStringLiteral("agent-allow");
    static inline const QString denyAction = QStringLiteral("agent-deny");

    // center: where the questions are posted (its response handler becomes this one's); footer
    // answers the panel's view, or null while there is none.
    AgentApprovals(SingleInstance& instance, NotificationCenter& center,
                   std::function<PopoverView*()> footer, int answerWaitMs = defaultAnswerWaitMs,
                   QObject* parent = nullptr);
    ~AgentApprovals() override;

    // How long a question waits: VETTRA_AGENT_ASK_TIMEOUT_MS where it holds a positive number
    // (for tests), else defaultAnswerWaitMs.
    static int answerWaitFromEnvironment();

    // "An agent wants to stop node · shop on :3000", from a question's fields; "others" counts
    // the port's other holders, stopped with it.
    static QString questionText(const QJsonObject& request);

private:
    struct Question {
        quint64 ticket = 0;
        QString text;
        QTimer* timer = nullptr;
    };

    void ask(quint64 ticket, const QJsonObject& request);
    void answer(quint64 ticket, bool allowed);
    void forget(quint64 ticket);
    void report(const QJsonObject& outcome);
    void showInFooter();

    SingleInstance& instance;
    NotificationCenter& center;
    std::function<PopoverView*()> footer;
    int answerWaitMs;
    QList<Question> questions; // oldest first
    QString outcome;           // the last request's outcome, for a minute
    QTimer* outcomeTimer;
};

} // namespace vettra
