/*
 * Turns each agent's ask into an open question with its own timer, a notification and a line in
 * the footer, and sends one answer back. The notification's buttons, the footer and the timer all
 * end in answer(), which replies only while the ticket is still in the questions list and then has
 * forget() clear it away. A ticket whose asker has gone goes straight to forget(), with no reply.
 * Reports touch only the outcome text, which the footer shows while no question is open. The
 * SingleInstance must outlive this object, since the destructor still writes to it.
 */
#include "app/AgentApprovals.h"

#include "desktop/SingleInstance.h"
#include "notify/NotificationCenter.h"
#include "scanner/ProcessDetails.h"
#include "ui/PopoverView.h"

#include <QCoreApplication>
#include <QTimer>

namespace vettra {

namespace {

constexpr qsizetype maxNameChars = 64;

// ask() posts under this identifier and forget() withdraws by it, so both must build it here:
// ticket 7 is "agent-ask-7".
QString requestIdentifier(quint64 ticket) {
    return QStringLiteral("agent-ask-%1").arg(ticket);
}

// At most `chars` UTF-16 units, an ellipsis ending what was cut, never half a character.
QString cut(QString text, qsizetype chars) {
    // chars must be at least 2, or back() below would read an empty string. With a limit of 64, a
    // text of 64 units is returned whole, and one of 65 keeps 63 units plus the ellipsis.
    if (text.size() <= chars)
        return text;
    text.truncate(chars - 1);
    // A high surrogate in last place has just lost its other half, so it goes too and the result
    // is one unit shorter.
    if (text.back().isHighSurrogate())
        text.chop(1);
    return text + QChar(0x2026);
}

// A name from the asking side, as one short printable line.
QString shortName(const QJsonValue& value) {
    // Made printable before it is cut, so the limit holds for the text as shown. A missing value,
    // or one that is no string, reads as empty.
    return cut(ProcessDetailsText::printable(value.toString()), maxNameChars);
}

} // namespace

AgentApprovals::AgentApprovals(SingleInstance& single, NotificationCenter& notifications,
                               std::function<PopoverView*()> panelFooter, int waitMs,
                               QObject* parent)
    : QObject(parent)
    , instance(single)
    , center(notifications)
    , footer(std::move(panelFooter))
    , answerWaitMs(waitMs)
    , outcomeTimer(new QTimer(this)) {
    outcomeTimer->setSingleShot(true);
    // An open question stays in the footer here, since showInFooter() looks at the questions
    // before the outcome.
    connect(outcomeTimer, &QTimer::timeout, this, [this] {
        outcome.clear();
        showInFooter();
    });
    // The identifier must equal the categoryIdentifier set in ask(), which ties the two buttons to
    // the question.
    center.setCategories({NotificationCategory{
        QStringLiteral("agent-stop"), {{allowAction, tr("Allow")}, {denyAction, tr("Deny")}}}});
    // The ticket comes back in the userInfo that ask() filled. One that is missing reads as 0, and
    // answer() drops a ticket that is not open.
    center.setResponseHandler([this](const NotificationResponse& response) {
        const quint64 ticket = response.userInfo.value(QStringLiteral("ticket")).toULongLong();
        // A click on the notification itself is no answer; the buttons are.
        if (response.actionIdentifier == allowAction || response.actionIdentifier == denyAction)
            answer(ticket, response.actionIdentifier == allowAction);
    });
    instance.onAgentAsk = [this](quint64 ticket, const QJsonObject& request) {
        ask(ticket, request);
    };
    instance.onAgentGone = [this](quint64 ticket) { forget(ticket); };
    instance.onAgentReport = [this](const QJsonObject& o) { report(o); };
}

AgentApprovals::~AgentApprovals() {
    // The handlers capture this, and the instance lives on: left in place, the next ask would call
    // into a destroyed object.
    instance.onAgentAsk = nullptr;
    instance.onAgentGone = nullptr;
    instance.onAgentReport = nullptr;
}

int AgentApprovals::answerWaitFromEnvironment() {
    return SingleInstance::agentAnswerWaitFromEnvironment();
}

QString AgentApprovals::questionText(const QJsonObject& request) {
    QString what = shortName(request.value(QStringLiteral("processName")));
    const QString project = shortName(request.value(QStringLiteral("project")));
    if (!project.isEmpty())
        what += QStringLiteral(" · ") + project;
    const qint64 port = request.value(QStringLiteral("port")).toInteger();
    // The user allows the stop of every holder of the port, and is told so.
    const qint64 others = request.value(QStringLiteral("others")).toInteger();
    // tr() takes its count as an int, so the number is capped before the cast: 12000 others show
    // as 9999. Untranslated, node in shop on port 3000 with 2 others gives "An agent wants to stop
    // node · shop and 2 more process(es) on :3000".
    if (others > 0)
        return tr("An agent wants to stop %1 and %n more process(es) on :%2", nullptr,
                  int(std::min<qint64>(others, 9999)))
            .arg(what, QString::number(port));
    // In one pass: a name's own "%2" is not taken for a place to fill.
    return tr("An agent wants to stop %1 on :%2").arg(what, QString::number(port));
}

void AgentApprovals::ask(quint64 ticket, const QJsonObject& request) {
    const qint64 port = request.value(QStringLiteral("port")).toInteger();
    // A missing or non-numeric port reads as 0 and is refused at once, with no question shown.
    if (port < 1 || port > 65535) {
        instance.answerAgent(ticket, false);
        return;
    }
    Question q{ticket, questionText(request), new QTimer(this)};
    q.timer->setSingleShot(true);
    // Holds the ticket rather than a place in the list, because places shift as other questions
    // close.
    connect(q.timer, &QTimer::timeout, this, [this, ticket] { answer(ticket, false); });
    q.timer->start(answerWaitMs);
    // In the list before anything is shown: answer() ignores tickets it does not find there, and
    // showInFooter() draws from it.
    questions.append(q);

    NotificationRequest n;
    n.identifier = requestIdentifier(ticket);
    n.title = q.text;
    // The wait is rounded up to whole seconds, so 1500 ms reads as 2 and a wait under a second
    // never reads as 0.
    n.body = tr("A coding agent asked Vettra to stop this listener (pid %1). No answer within "
                "%2 seconds is Deny.")
                 .arg(request.value(QStringLiteral("pid")).toInteger())
                 .arg((answerWaitMs + 999) / 1000);
    n.categoryIdentifier = QStringLiteral("agent-stop");
    n.userInfo.insert(QStringLiteral("ticket"), ticket);
    n.sound = true;
    center.add(n);
    showInFooter();
}

// The first answer wins: forget() takes the ticket off the list, so a later click or timeout for
// it returns early.
void AgentApprovals::answer(quint64 ticket, bool allowed) {
    if (std::none_of(questions.cbegin(), questions.cend(),
                     [ticket](const Question& q) { return q.ticket == ticket; }))
        return; // answered already, or gone
    instance.answerAgent(ticket, allowed);
    forget(ticket);
}

void AgentApprovals::forget(quint64 ticket) {
    for (qsizetype i = 0; i < questions.size(); ++i) {
        if (questions[i].ticket != ticket)
            continue;
        // The call may come from this timer's own timeout, so it cannot be deleted on the spot. If
        // it still fires before it goes, answer() no longer finds the ticket.
        questions[i].timer->deleteLater();
        questions.removeAt(i);
        center.remove(requestIdentifier(ticket));
        break;
    }
    showInFooter();
}

void AgentApprovals::report(const QJsonObject& o) {
    const QString message =
        cut(ProcessDetailsText::printable(o.value(QStringLiteral("message")).toString()), 300);
    outcome = tr("Agent: %1").arg(message);
    // Starting a running timer restarts it, so a newer report gets its full time.
    outcomeTimer->start(outcomeShownMs);
    showInFooter();
}

// Without a view nothing is lost: the questions and the outcome keep the state, and the next call
// draws from them.
void AgentApprovals::showInFooter() {
    PopoverView* view = footer ? footer() : nullptr;
    if (!view)
        return;
    // The oldest open question first; the last outcome while none is open.
    if (!questions.isEmpty()) {
        const quint64 ticket = questions.first().ticket;
        view->setAgentNotice(questions.first().text,
                             [this, ticket](bool allowed) { answer(ticket, allowed); });
    } else {
        // No answer callback goes with an outcome. The text is empty once its time is over.
        view->setAgentNotice(outcome);
    }
}

} // namespace vettra
