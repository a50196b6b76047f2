// vettra-cli mcp as a coding agent meets it: driven by the protocol's official TypeScript client
// (its stdio transport), against real listeners; the questions go to a running Vettra whose
// notifications reach a fake notification server on the test's private bus.
#include "FakeNotificationServer.h"
#include "ListenerChild.h"
#include "Namespaces.h"

#include "desktop/SingleInstance.h"
#include "platform/ProcessStartTime.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>

using vettra::test::FakeNotificationServer;
using vettra::test::ListenerChild;

namespace {

void writeSettings(const QJsonObject& values) {
    const QString folder = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/vettra");
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/defaults.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QJsonObject all = values;
    all.insert("didOnboard", true);
    file.write(QJsonDocument(all).toJson());
}

// Runs the SDK client through the calls; while it runs, tick sees the events of this thread
// (the fake server's calls among them). Its output, or an empty object with the failure noted.
QJsonObject runClient(const QJsonArray& steps, const std::function<void()>& tick = {},
                      QByteArray* errors = nullptr) {
    QProcess node;
    node.setProcessChannelMode(QProcess::SeparateChannels);
    node.start(QStringLiteral(VETTRA_NODE),
               {QStringLiteral(VETTRA_MCP_CLIENT), QStringLiteral(VETTRA_CLI),
                QString::fromUtf8(QJsonDocument(steps).toJson(QJsonDocument::Compact))});
    if (!node.waitForStarted(30000)) {
        ADD_FAILURE() << "node did not start";
        return {};
    }
    QDeadlineTimer deadline(240000);
    while (node.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (tick)
            tick();
        node.waitForFinished(20);
    }
    if (node.state() != QProcess::NotRunning) {
        node.kill();
        node.waitForFinished();
        ADD_FAILURE() << "the client did not finish";
        return {};
    }
    const QByteArray err = node.readAllStandardError();
    if (errors)
        *errors = err;
    EXPECT_EQ(node.exitCode(), 0) << err.toStdString();
    const QJsonDocument doc = QJsonDocument::fromJson(node.readAllStandardOutput());
    EXPECT_TRUE(doc.isObject()) << err.toStdString();
    return doc.object();
}

QJsonObject call(const char* tool, const QJsonObject& arguments) {
    return QJsonObject{{"tool", tool}, {"arguments", arguments}};
}

QJsonObject structured(const QJsonObject& out, int index) {
    const QJsonObject r = out.value("results").toArray().at(index).toObject();
    EXPECT_FALSE(r.contains("clientError")) << QJsonDocument(r).toJson().toStdString();
    return r.value("structuredContent").toObject();
}

bool isError(const QJsonObject& out, int index) {
    return out.value("results").toArray().at(index).toObject().value("isError").toBool();
}

// The listing's record of the port, as vettra-cli list --json prints it.
QJsonObject cliRecord(int port) {
    QProcess cli;
    cli.start(QStringLiteral(VETTRA_CLI), {"list", "--json"});
    cli.waitForFinished(60000);
    for (const auto& v : QJsonDocument::fromJson(cli.readAllStandardOutput()).array())
        if (v.toObject().value("port").toInt() == port)
            return v.toObject();
    return {};
}

class McpClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The app's socket and the server's look for it in a runtime folder of this test's own.
        ASSERT_TRUE(runtime.isValid());
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        // A project folder, so the question names it as the user knows it.
        ASSERT_TRUE(QDir(project.path()).mkpath("shop/.git/refs/heads"));
        shop = project.path() + QStringLiteral("/shop");
        QFile head(shop + QStringLiteral("/.git/HEAD"));
        ASSERT_TRUE(head.open(QIODevice::WriteOnly));
        head.write("ref: refs/heads/main\n");
    }
    void TearDown() override {
        qunsetenv("VETTRA_AGENT_ASK_TIMEOUT_MS");
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(10000))
                app.kill();
            app.waitForFinished();
        }
    }

    bool startListener() { return listener.start({"--name", "node", "--cwd", shop, "v4"}); }

    // A running Vettra on the private bus; true once it listens on its socket.
    bool startApp(int answerWaitMs) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VETTRA_AGENT_ASK_TIMEOUT_MS", QString::number(answerWaitMs));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(VETTRA_APP), QStringList());
        const QString socket = vettra::SingleInstance::defaultSocketPath();
        QDeadlineTimer deadline(60000);
        while (!QFileInfo::exists(socket) && app.state() != QProcess::NotRunning &&
               !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
        return QFileInfo::exists(socket);
    }

    // The agent's question as the notification server got it, once it has.
    std::optional<FakeNotificationServer::Call> question() const {
        for (const auto& c : server.calls)
            if (c.summary.startsWith(QStringLiteral("An agent wants to stop")))
                return c;
        return std::nullopt;
    }

    QTemporaryDir runtime;
    QTemporaryDir project;
    QString shop;
    ListenerChild listener;
    QProcess app;
    FakeNotificationServer server{{QStringLiteral("actions"), QStringLiteral("body")}};
};

} // namespace

TEST_F(McpClient, HandshakeToolsListingInspectionAndADryRunThatStopsNothing) {
    writeSettings({{"agentStops", "allow"}});
    ASSERT_TRUE(startListener());
    const int port = listener.ports().first();
    const QJsonObject out = runClient({
        call("list_ports", {{"port", port}}),
        call("inspect_port", {{"port", port}}),
        call("free_port", {{"port", port}, {"dry_run", true}}),
        call("list_ports", {{"name", "no-such-process"}}),
        call("list_ports", {{"project", "shop"}}),
        call("doctor", {}),
    });
    ASSERT_FALSE(out.isEmpty());
    EXPECT_EQ(out.value("serverVersion").toObject().value("name").toString(), "vettra");
    EXPECT_TRUE(out.value("capabilities").toObject().contains("tools"));

    // Each tool with its schema and whether it changes anything.
    QHash<QString, QJsonObject> tools;
    for (const auto& t : out.value("tools").toArray())
        tools.insert(t.toObject().value("name").toString(), t.toObject());
    ASSERT_EQ(tools.size(), 4);
    const struct {
        const char* name;
        bool readOnly;
        bool destructive;
    } hints[] = {{"list_ports", true, false},
                 {"inspect_port", true, false},
                 {"free_port", false, true},
                 {"doctor", true, false}};
    for (const auto& h : hints) {
        SCOPED_TRACE(h.name);
        const QJsonObject a = tools.value(h.name).value("annotations").toObject();
        EXPECT_EQ(a.value("readOnlyHint").toBool(), h.readOnly);
        EXPECT_EQ(a.value("destructiveHint").toBool(), h.destructive);
        EXPECT_EQ(tools.value(h.name).value("inputSchema").toObject().value("type"), "object");
    }

    // The listing's record is the terminal's.
    const QJsonArray ports = structured(out, 0).value("ports").toArray();
    ASSERT_EQ(ports.size(), 1);
    const QJsonObject record = ports[0].toObject();
    EXPECT_EQ(record.value("pid").toInteger(), listener.pid());
    EXPECT_EQ(record.value("processName").toString(), "node");
    EXPECT_EQ(record.value("project").toString(), "shop");
    EXPECT_EQ(record, cliRecord(port));

    const QJsonObject inspected = structured(out, 1);
    EXPECT_EQ(inspected.value("free").toBool(true), false);
    ASSERT_EQ(inspected.value("holders").toArray().size(), 1);
    EXPECT_EQ(inspected.value("holders").toArray()[0].toObject().value("pid").toInteger(),
              listener.pid());

    const QJsonObject dry = structured(out, 2);
    EXPECT_EQ(dry.value("action").toString(), "would stop");
    EXPECT_EQ(dry.value("listener").toObject().value("pid").toInteger(), listener.pid());
    EXPECT_FALSE(isError(out, 2));
    EXPECT_TRUE(structured(out, 3).value("ports").toArray().isEmpty());
    EXPECT_EQ(structured(out, 4).value("ports").toArray().size(), 1);
    EXPECT_EQ(listener.waitForExit(0), std::nullopt) << "a dry run stopped the listener";

    // The doctor's report, as vettra-cli doctor --json gives it; the node on loopback is sound.
    const QJsonObject doctor = structured(out, 5);
    ASSERT_TRUE(doctor.value("findings").isArray()) << QJsonDocument(doctor).toJson().toStdString();
    EXPECT_TRUE(doctor.value("ok").isBool());
    for (const auto& f : doctor.value("findings").toArray())
        EXPECT_NE(f.toObject().value("port").toInt(), port) << "a finding about a sound listener";
}

TEST_F(McpClient, FreeStopsOnlyTheListedProcessAndSaysThePortIsFree) {
    writeSettings({{"agentStops", "allow"}});
    ASSERT_TRUE(startListener());
    const int port = listener.ports().first();
    const QJsonObject record = cliRecord(port);
    ASSERT_FALSE(record.value("startedAt").toString().isEmpty());
    const QJsonObject out = runClient({
        // An earlier process on that pid: nothing is stopped.
        call("free_port",
             {{"port", port}, {"pid", listener.pid()}, {"startedAt", "2001-01-01T00:00:00Z"}}),
        call("free_port", {{"port", port}, {"pid", listener.pid() + 1}}),
        call("free_port",
             {{"port", port}, {"pid", listener.pid()}, {"startedAt", record.value("startedAt")}}),
        call("free_port", {{"port", "3000"}}),
    });
    ASSERT_FALSE(out.isEmpty());
    for (int stale : {0, 1}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(structured(out, stale).value("action").toString(), "refused");
        EXPECT_TRUE(isError(out, stale));
    }
    const QJsonObject freed = structured(out, 2);
    EXPECT_EQ(freed.value("action").toString(), "stopped");
    EXPECT_EQ(freed.value("freeAfter").toBool(), true);
    EXPECT_FALSE(isError(out, 2));
    EXPECT_EQ(listener.deathSignal(30000), SIGTERM);
    // Arguments against the schema are the protocol's error, not a tool's answer.
    const QJsonObject bad = out.value("results").toArray().at(3).toObject();
    EXPECT_EQ(bad.value("clientError").toObject().value("code").toInt(), -32602);
}

TEST_F(McpClient, NeverAndAnAskWithoutVettraRunningStopNothing) {
    ASSERT_TRUE(startListener());
    const int port = listener.ports().first();
    const struct {
        const char* policy;
        const char* says;
    } cases[] = {
        {"never", "\"never\""},
        // Nobody to ask: the answer says how to let agents go ahead.
        {"ask", "\"agentStops\" to \"allow\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        writeSettings({{"agentStops", c.policy}});
        QByteArray errors;
        const QJsonObject out = runClient({call("free_port", {{"port", port}})}, {}, &errors);
        ASSERT_FALSE(out.isEmpty());
        const QJsonObject r = structured(out, 0);
        EXPECT_EQ(r.value("action").toString(), "refused");
        EXPECT_TRUE(r.value("message").toString().contains(c.says))
            << r.value("message").toString().toStdString();
        EXPECT_TRUE(isError(out, 0));
        // The record of the request and its outcome: on standard error where no journal runs.
        if (!QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"))) {
            EXPECT_TRUE(errors.contains(
                QStringLiteral("agent request for :%1: refused").arg(port).toUtf8()))
                << errors.toStdString();
        }
    }
    EXPECT_EQ(listener.waitForExit(0), std::nullopt);
}

// The user answers in the notification: Allow stops, Deny and silence do not.
TEST_F(McpClient, AskGoesToTheUserInVettra) {
    writeSettings({});
    ASSERT_TRUE(server.start());
    // Short, so that the unanswered question ends soon; nothing here depends on how soon.
    ASSERT_TRUE(startApp(1500));
    const struct {
        const char* answer; // null: none
        const char* action;
        bool stops;
    } cases[] = {
        {"agent-deny", "denied", false},
        {nullptr, "denied", false},
        {"agent-allow", "stopped", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer : "no answer");
        server.calls.clear();
        ListenerChild child;
        ASSERT_TRUE(child.start({"--name", "node", "--cwd", shop, "v4"}));
        const int port = child.ports().first();
        bool answered = false;
        const QJsonObject out = runClient({call("free_port", {{"port", port}})}, [&] {
            const auto q = question();
            if (q && c.answer && !answered) {
                answered = true;
                server.invokeAction(q->id, c.answer);
            }
        });
        ASSERT_FALSE(out.isEmpty());
        const auto q = question();
        ASSERT_TRUE(q);
        EXPECT_EQ(q->summary,
                  QStringLiteral("An agent wants to stop node · shop on :%1").arg(port));
        EXPECT_TRUE(q->actions.contains("agent-allow") && q->actions.contains("agent-deny"));
        const QJsonObject r = structured(out, 0);
        EXPECT_EQ(r.value("action").toString(), c.action)
            << r.value("message").toString().toStdString();
        if (c.stops)
            EXPECT_EQ(child.deathSignal(30000), SIGTERM);
        else
            EXPECT_EQ(child.waitForExit(0), std::nullopt);
    }
    EXPECT_EQ(app.state(), QProcess::Running);
}

// One process on [::1] and another on 127.0.0.1, same port: the user is told that both are
// stopped, and the port is free afterwards.
TEST_F(McpClient, AskNamesEveryHolderAndAnAllowFreesThePort) {
    writeSettings({});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startApp(120000));
    std::unique_ptr<ListenerChild> onV6, onV4;
    int port = 0;
    // The port is the kernel's pick for the first; another process may hold it on IPv4 already.
    for (int attempt = 0; attempt < 10 && !onV4; ++attempt) {
        onV6 = std::make_unique<ListenerChild>();
        ASSERT_TRUE(onV6->start({"--name", "node", "--cwd", shop, "v6"}));
        port = onV6->ports().value(0);
        auto second = std::make_unique<ListenerChild>();
        if (second->start({"--name", "node", "--cwd", shop, "--port", QString::number(port), "v4"}))
            onV4 = std::move(second);
    }
    ASSERT_TRUE(onV4) << "no port free on both addresses";
    bool answered = false;
    const QJsonObject out = runClient({call("free_port", {{"port", port}})}, [&] {
        if (const auto q = question(); q && !answered) {
            answered = true;
            server.invokeAction(q->id, "agent-allow");
        }
    });
    ASSERT_FALSE(out.isEmpty());
    const auto q = question();
    ASSERT_TRUE(q);
    EXPECT_EQ(
        q->summary,
        QStringLiteral("An agent wants to stop node · shop and 1 more process on :%1").arg(port));
    const QJsonObject r = structured(out, 0);
    EXPECT_EQ(r.value("action").toString(), "stopped")
        << r.value("message").toString().toStdString();
    EXPECT_EQ(r.value("holdersSignalled").toInt(), 2);
    EXPECT_EQ(r.value("freeAfter").toBool(), true);
    EXPECT_FALSE(isError(out, 0));
    EXPECT_EQ(onV6->deathSignal(30000), SIGTERM);
    EXPECT_EQ(onV4->deathSignal(30000), SIGTERM);
}

// The user does not answer before the agent's client would give up on the request: the server
// withdraws the question and answers Deny while the client still listens, and an Allow clicked
// after that stops nothing.
TEST_F(McpClient, AnUnansweredQuestionIsWithdrawnBeforeTheClientGivesUp) {
    writeSettings({});
    ASSERT_TRUE(server.start());
    // The app would wait far longer than the client; the server's own bound is what ends it.
    ASSERT_TRUE(startApp(600000));
    qputenv("VETTRA_AGENT_ASK_TIMEOUT_MS", "1500");
    ASSERT_TRUE(startListener());
    const int port = listener.ports().first();
    QJsonObject step = call("free_port", {{"port", port}});
    step.insert("timeout", 60000);
    const QJsonObject out = runClient({step});
    ASSERT_FALSE(out.isEmpty());
    const auto q = question();
    ASSERT_TRUE(q);
    const QJsonObject r = structured(out, 0);
    EXPECT_EQ(r.value("action").toString(), "denied")
        << r.value("message").toString().toStdString();
    EXPECT_TRUE(isError(out, 0));
    // The notification was taken down; the late Allow on it is not heard.
    QDeadlineTimer deadline(30000);
    while (!server.closeCalls.contains(q->id) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(server.closeCalls.contains(q->id)) << "the question stayed up";
    server.invokeAction(q->id, "agent-allow");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(listener.waitForExit(0), std::nullopt);
}

// The listed listener ends while the user reads the question, and a newcomer takes its pid, its
// name, its folder and its port: the Allow that follows reaches nobody.
TEST_F(McpClient, APidTakenWhileTheUserDecidesIsLeftAlone) {
    VETTRA_REQUIRE_CHOOSING_PIDS();
    writeSettings({});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(startApp(120000));
    auto listed = std::make_unique<ListenerChild>();
    ASSERT_TRUE(listed->start({"--name", "node", "--cwd", shop, "v4"}));
    const pid_t pid = listed->pid();
    const int port = listed->ports().first();
    const auto listedStart = vettra::processStartTime(pid);
    ASSERT_TRUE(listedStart);
    ListenerChild newcomer;
    bool replaced = false;
    const QJsonObject out = runClient({call("free_port", {{"port", port}})}, [&] {
        const auto q = question();
        if (!q || replaced)
            return;
        replaced = true;
        listed.reset(); // killed and reaped
        ASSERT_TRUE(newcomer.startAt(
            pid, {"--name", "node", "--cwd", shop, "--port", QString::number(port), "v4"}))
            << "could not get pid " << pid << " again";
        // Told apart by their start times only; the same tick would leave nothing to test.
        ASSERT_NE(vettra::processStartTime(pid), listedStart);
        server.invokeAction(q->id, "agent-allow");
    });
    ASSERT_TRUE(replaced) << "no question came";
    ASSERT_FALSE(out.isEmpty());
    const QJsonObject r = structured(out, 0);
    EXPECT_EQ(r.value("action").toString(), "none") << r.value("message").toString().toStdString();
    EXPECT_EQ(r.value("freeAfter").toBool(true), false);
    EXPECT_TRUE(isError(out, 0));
    EXPECT_EQ(newcomer.waitForExit(0), std::nullopt) << "the newcomer was stopped";
}

// Raw bytes no client library would send: each gets its error, and the server answers on.
TEST(McpServerInput, MalformedLinesGetErrorsAndTheServerGoesOn) {
    QProcess server;
    server.start(QStringLiteral(VETTRA_CLI), {"mcp"});
    ASSERT_TRUE(server.waitForStarted());
    const QByteArray init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})";
    QByteArray input = init + '\n';
    input += R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])"
             "\n";
    input += QByteArray(3 * 1024 * 1024, 'x') + '\n';
    input += "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"x\":\"\xc3\x28\"}\n";
    input +=
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"free_port","arguments":{"port":1}}})"
        "\n";
    input += "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\n";
    input += R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
             "\n";
    server.write(input);
    server.closeWriteChannel();
    ASSERT_TRUE(server.waitForFinished(60000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    const QList<QByteArray> lines = server.readAllStandardOutput().split('\n');
    ASSERT_GE(lines.size(), 7);
    const int expected[] = {0, -32600, -32600, -32700, -32600, -32700, 0};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject reply = QJsonDocument::fromJson(lines[i]).object();
        EXPECT_EQ(reply.value("error").toObject().value("code").toInt(), expected[i])
            << lines[i].left(200).toStdString();
    }
    EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value("result").toObject().value(
                  "protocolVersion"),
              "2025-06-18");
    EXPECT_EQ(QJsonDocument::fromJson(lines[6]).object().value("id").toInt(), 5);
}
