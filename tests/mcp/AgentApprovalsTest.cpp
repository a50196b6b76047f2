// The running Vettra's side of an agent's question: it arrives on the single-instance socket,
// shows as a notification with Allow and Deny and in the panel's footer, and the first answer
// (either place, or none in time) goes back on the socket; the question then leaves both places.
#include "FakeNotificationServer.h"
#include "PanelTestSupport.h"

#include "app/AgentApprovals.h"
#include "desktop/SingleInstance.h"
#include "notify/NotificationCenter.h"
#include "ui/Localized.h"
#include "ui/PanelWidgets.h"
#include "ui/PopoverView.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using namespace vettra;
using test::FakeNotificationServer;
using test::waitUntil;

namespace {

class AgentApprovalsTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(server.start());
        ASSERT_EQ(instance.start(), SingleInstance::Role::Primary);
        installTranslations();
        view.show();
    }

    // Asks as vettra-cli mcp does, on a connection of its own.
    std::unique_ptr<QLocalSocket> ask(const QByteArray& request) {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(instance.socketPath());
        EXPECT_TRUE(socket->waitForConnected(5000));
        socket->write(SingleInstance::agentAskPrefix + request + '\n');
        socket->flush();
        return socket;
    }
    // What came back on the connection, once it was closed.
    static QByteArray reply(QLocalSocket& socket) {
        QByteArray got;
        waitUntil([&] {
            got += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        });
        return got + socket.readAll();
    }
    std::optional<FakeNotificationServer::Call> question() const {
        for (const auto& c : server.calls)
            if (c.summary.startsWith(QStringLiteral("An agent wants")))
                return c;
        return std::nullopt;
    }
    PlainButton* footerButton(const char* name) const {
        auto* b = view.findChild<PlainButton*>(QString::fromLatin1(name));
        return b && b->isVisibleTo(&view) ? b : nullptr;
    }

    QTemporaryDir folder;
    FakeNotificationServer server{{QStringLiteral("actions"), QStringLiteral("body")}};
    SingleInstance instance{folder.filePath(QStringLiteral("vettra.socket"))};
    NotificationCenter center;
    test::PanelFixture f;
    PopoverView view{f.scanner, f.favorites, f.defaults};
};

const QByteArray nodeShop = R"({"port":3000,"pid":4242,"processName":"node","project":"shop"})";

} // namespace

TEST_F(AgentApprovalsTest, TheFirstAnswerGoesBackAndTheQuestionLeavesBothPlaces) {
    const struct {
        const char* how;
        std::function<void(AgentApprovalsTest&, uint id)> answer;
        QByteArray expected;
    } cases[] = {
        {"Allow in the notification",
         [](AgentApprovalsTest& t, uint id) { t.server.invokeAction(id, "agent-allow"); },
         SingleInstance::agentAllowReply},
        {"Deny in the notification",
         [](AgentApprovalsTest& t, uint id) { t.server.invokeAction(id, "agent-deny"); },
         SingleInstance::agentDenyReply},
        // A click on the notification's body is no consent: the wait then runs out.
        {"the body clicked, then no answer",
         [](AgentApprovalsTest& t, uint id) { t.server.invokeAction(id, "default"); },
         SingleInstance::agentDenyReply},
        {"Allow in the footer",
         [](AgentApprovalsTest& t, uint) { t.footerButton("agentAllow")->click(); },
         SingleInstance::agentAllowReply},
        {"Deny in the footer",
         [](AgentApprovalsTest& t, uint) { t.footerButton("agentDeny")->click(); },
         SingleInstance::agentDenyReply},
        {"no answer", [](AgentApprovalsTest&, uint) {}, SingleInstance::agentDenyReply},
    };
    // Short, so that the unanswered questions end soon; nothing here depends on how soon.
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        server.calls.clear();
        server.closeCalls.clear();
        auto socket = ask(nodeShop);
        ASSERT_TRUE(waitUntil([&] { return question().has_value(); }));
        const auto q = *question();
        EXPECT_EQ(q.summary, QStringLiteral("An agent wants to stop node · shop on :3000"));
        EXPECT_TRUE(q.actions.contains("agent-allow") && q.actions.contains("agent-deny"));
        ASSERT_TRUE(waitUntil([&] { return footerButton("agentAllow") != nullptr; }));
        EXPECT_EQ(view.agentNoticeText(), q.summary);
        ASSERT_NE(footerButton("agentDeny"), nullptr);

        c.answer(*this, q.id);
        EXPECT_EQ(reply(*socket), c.expected);
        EXPECT_TRUE(waitUntil([&] { return server.closeCalls.contains(q.id); }))
            << "the notification stayed";
        EXPECT_FALSE(view.agentNoticeAsks());
        EXPECT_EQ(footerButton("agentAllow"), nullptr);
    }
}

TEST_F(AgentApprovalsTest, AnAskerThatLeavesTakesItsQuestionAlongAndOutcomesShowInTheFooter) {
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 60000);
    auto socket = ask(nodeShop);
    ASSERT_TRUE(waitUntil([&] { return question().has_value(); }));
    const uint id = question()->id;
    socket->abort();
    EXPECT_TRUE(waitUntil([&] { return server.closeCalls.contains(id); }));
    EXPECT_TRUE(waitUntil([&] { return !view.agentNoticeAsks(); }));

    // What came of a request, as the server reports it; a hostile message stays one plain line.
    QLocalSocket reporter;
    reporter.connectToServer(instance.socketPath());
    ASSERT_TRUE(reporter.waitForConnected(5000));
    reporter.write(SingleInstance::agentReportPrefix +
                   R"({"port":3000,"action":"stopped","message":"stopped node\n<b>x</b>"})" + '\n');
    reporter.flush();
    ASSERT_TRUE(waitUntil([&] { return view.agentNoticeText().startsWith("Agent: "); }));
    EXPECT_FALSE(view.agentNoticeText().contains(u'\n'));
    EXPECT_TRUE(view.agentNoticeText().contains("<b>x</b>")) << "shown as text, not markup";
    EXPECT_FALSE(view.agentNoticeAsks());
}

// A question the app cannot show sensibly is denied at once; malformed lines end the connection.
TEST_F(AgentApprovalsTest, MalformedQuestionsAreDeniedOrDropped) {
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 60000);
    const struct {
        const char* what;
        QByteArray request;
        QByteArray expected;
    } cases[] = {
        {"no port", R"({"pid":1,"processName":"node"})", SingleInstance::agentDenyReply},
        {"port out of range", R"({"port":70000,"processName":"node"})",
         SingleInstance::agentDenyReply},
        {"not JSON", "{port:", QByteArray()},
        {"too long", QByteArray(8192, 'x'), QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto socket = ask(c.request);
        EXPECT_EQ(reply(*socket), c.expected);
    }
    EXPECT_FALSE(question().has_value());
    EXPECT_FALSE(view.agentNoticeAsks());
}

// Only this user's processes are heard, even where the socket's file lets others reach it.
TEST_F(AgentApprovalsTest, AQuestionFromAnotherUserIsNeverShown) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 60000);
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
    ASSERT_TRUE(QFile::setPermissions(instance.socketPath(), QFileDevice::Permissions(0x7777)));
    QProcess other;
    other.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
    });
    other.start(QStringLiteral("/usr/bin/python3"),
                {"-c",
                 "import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.connect(sys.argv[1])\n"
                 "s.sendall(sys.argv[2].encode() + b'\\n')\n"
                 "try:\n"
                 "    r = s.recv(64)\n"
                 "except ConnectionResetError:\n"
                 "    r = b''\n"
                 "print('reply', repr(r))\n",
                 instance.socketPath(),
                 QString::fromUtf8(SingleInstance::agentAskPrefix + nodeShop)});
    ASSERT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(other.exitCode(), 0)
        << other.readAllStandardError().toStdString() << other.errorString().toStdString();
    // Connected, and closed without an answer.
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), "reply b''");
    EXPECT_FALSE(question().has_value());
    EXPECT_FALSE(view.agentNoticeAsks());
}

// What the asking side names comes from process and folder names anyone can choose: the question
// stays one short line of plain text, whole characters only, and says when more than one process
// is stopped.
TEST_F(AgentApprovalsTest, TheQuestionShowsHostileNamesAsOneShortLineAndCountsTheHolders) {
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 60000);
    QString emoji;
    for (int i = 0; i < 63; ++i) // a folder name of 252 bytes
        emoji += QString::fromUcs4(U"\U0001F600", 1);
    const struct {
        const char* what;
        QString name;
        QString project;
        int others;
        QString expected; // empty: only the line's shape is checked
    } cases[] = {
        {"markup", "<b>node</b>&amp;", "shop", 0,
         "An agent wants to stop <b>node</b>&amp; · shop on :3000"},
        {"bidi override and a newline", QString::fromUtf8("node\u202E\n\u2066Allow"), "shop", 0,
         "An agent wants to stop node???Allow · shop on :3000"},
        {"percent signs", "node%1", "sh%2op", 0, "An agent wants to stop node%1 · sh%2op on :3000"},
        {"thousands of characters", QString(3000, u'x'), QString(600, u'y'), 0, {}},
        {"a project of wide characters", "node", emoji, 0, {}},
        {"one more holder", "node", "shop", 1,
         "An agent wants to stop node · shop and 1 more process on :3000"},
        {"two more holders", "node", "shop", 2,
         "An agent wants to stop node · shop and 2 more processes on :3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.calls.clear();
        server.closeCalls.clear();
        const QJsonObject request{{"port", 3000},
                                  {"pid", 4242},
                                  {"processName", c.name},
                                  {"project", c.project},
                                  {"others", c.others}};
        auto socket = ask(QJsonDocument(request).toJson(QJsonDocument::Compact));
        ASSERT_TRUE(waitUntil([&] { return question().has_value(); }));
        const auto q = *question();
        ASSERT_TRUE(waitUntil([&] { return view.agentNoticeAsks(); }));
        const QString shown = view.agentNoticeText();
        EXPECT_EQ(q.summary, shown);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(shown, c.expected);
        }
        EXPECT_TRUE(shown.isValidUtf16()) << "half a character";
        EXPECT_LE(shown.size(), 200);
        EXPECT_TRUE(shown.startsWith("An agent wants to stop ")) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(" on :3000")) << shown.toStdString();
        for (const QChar ch : shown)
            EXPECT_TRUE(ch.isPrint() || ch.isSurrogate()) << "U+" << std::hex << int(ch.unicode());
        socket->abort();
        ASSERT_TRUE(waitUntil([&] { return server.closeCalls.contains(q.id); }));
        ASSERT_TRUE(waitUntil([&] { return !view.agentNoticeAsks(); }));
    }
}

// The asker says one line and then waits; one that sends more after its question is not the
// server waiting for an answer: it loses the question instead of filling the app's memory.
TEST_F(AgentApprovalsTest, AnAskerThatFloodsAfterItsQuestionLosesIt) {
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 60000);
    const struct {
        const char* what;
        bool inTheSameWrite;
    } cases[] = {{"after the question was shown", false}, {"with the question", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.calls.clear();
        server.closeCalls.clear();
        const QByteArray flood(1 << 20, 'x');
        std::unique_ptr<QLocalSocket> socket;
        if (c.inTheSameWrite) {
            socket = ask(nodeShop + '\n' + flood);
        } else {
            socket = ask(nodeShop);
            ASSERT_TRUE(waitUntil([&] { return question().has_value(); }));
            socket->write(flood);
            socket->flush();
        }
        // Closed without an answer, and nothing left asking.
        EXPECT_EQ(reply(*socket), QByteArray());
        if (const auto q = question()) {
            EXPECT_TRUE(waitUntil([&] { return server.closeCalls.contains(q->id); }));
        }
        EXPECT_TRUE(waitUntil([&] { return !view.agentNoticeAsks(); }));
    }
}

// Two agents ask at once: each question has its own notification and answer, and the footer asks
// the oldest open one.
TEST_F(AgentApprovalsTest, TwoAgentsAskingAtOnceGetTheirOwnAnswers) {
    AgentApprovals approvals(
        instance, center, [this] { return &view; }, 60000);
    const auto asked = [&](const char* port) -> std::optional<FakeNotificationServer::Call> {
        for (const auto& c : server.calls)
            if (c.summary.endsWith(QStringLiteral(" on :%1").arg(port)))
                return c;
        return std::nullopt;
    };
    auto first = ask(R"({"port":3000,"pid":4242,"processName":"node","project":"shop"})");
    ASSERT_TRUE(waitUntil([&] { return asked("3000").has_value(); }));
    auto second = ask(R"({"port":5173,"pid":4343,"processName":"vite","project":"blog"})");
    ASSERT_TRUE(waitUntil([&] { return asked("5173").has_value(); }));
    EXPECT_NE(asked("3000")->id, asked("5173")->id);
    EXPECT_EQ(view.agentNoticeText(), asked("3000")->summary);

    server.invokeAction(asked("5173")->id, "agent-allow");
    EXPECT_EQ(reply(*second), SingleInstance::agentAllowReply);
    EXPECT_EQ(first->state(), QLocalSocket::ConnectedState) << "one answer closed both";
    EXPECT_EQ(view.agentNoticeText(), asked("3000")->summary);
    ASSERT_NE(footerButton("agentDeny"), nullptr);
    footerButton("agentDeny")->click();
    EXPECT_EQ(reply(*first), SingleInstance::agentDenyReply);
    EXPECT_FALSE(view.agentNoticeAsks());
}
