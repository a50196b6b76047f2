// The notification centre and the manager against a real bus: a private dbus-daemon and a small
// notification server on a second connection of this process.
#include "FakeNotificationServer.h"
#include "NotifyTestSupport.h"
#include "notify/NotificationManager.h"
#include "notify/NotificationPermission.h"
#include "platform/ProcessStartTime.h"
#include "scanner/ProcessTermination.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;
using vettra::test::FakeNotificationServer;
using vettra::test::SleepingChild;
using vettra::test::waitUntil;

namespace {

const QStringList fullCapabilities = {QStringLiteral("actions"), QStringLiteral("body"),
                                      QStringLiteral("sound")};

PortProcess record(qint64 port, qint64 pid, const QString& name = QStringLiteral("node")) {
    // As a listing makes it: with the start time the pid has now.
    return PortProcess(port, pid, name, false, processStartTime(pid));
}

std::string text(const QString& s) {
    return s.toStdString();
}

NotificationRequest updateNotice() {
    NotificationRequest r;
    r.identifier = QStringLiteral("vettra-update");
    r.title = QStringLiteral("Vettra update available");
    r.body = QStringLiteral("A new version is ready to install.");
    return r;
}

// Every test leaves the bus without a notification server.
class NotificationBus : public ::testing::Test {
protected:
    std::unique_ptr<FakeNotificationServer> startServer(QStringList capabilities) {
        auto server = std::make_unique<FakeNotificationServer>(std::move(capabilities));
        EXPECT_TRUE(server->start());
        return server;
    }
    static bool waitForCalls(const FakeNotificationServer& server, qsizetype count) {
        return waitUntil([&] { return server.calls.size() >= count; });
    }
    void TearDown() override {
        // Wait until the bus has seen every server of this test go.
        auto* bus = QDBusConnection::sessionBus().interface();
        EXPECT_TRUE(waitUntil(
            [&] { return !bus->isServiceRegistered(NotificationCenter::serviceName).value(); }));
        // and until the centres have heard of it.
        EXPECT_TRUE(vettra::test::drainQueuedCalls());
    }
};

TEST_F(NotificationBus, PostsTheOccupiedNotification) {
    auto server = startServer(fullCapabilities);
    NotificationManager manager;
    Published<PortList> ports(PortList{});
    manager.observe(ports);
    ports = PortList{record(8080, 4242)};
    ASSERT_TRUE(waitForCalls(*server, 1));

    const auto& call = server->calls[0];
    EXPECT_EQ(text(call.appName), "Vettra");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(text(call.summary), "Port :8080 occupied");
    EXPECT_EQ(call.body, QStringLiteral("node \u00B7 PID 4242"));
    EXPECT_EQ(call.actions, (QStringList{"KILL", "Kill Process"}));
    EXPECT_EQ(call.hints,
              (QVariantMap{{"desktop-entry", "vettra"}, {"sound-name", "message-new-instant"}}));
    EXPECT_EQ(call.expireTimeout, -1);
}

TEST_F(NotificationBus, ARequestReplacesTheOneWithTheSameIdentifier) {
    auto server = startServer(fullCapabilities);
    NotificationManager manager;
    manager.observe(Published<PortList>{});
    const auto& calls = server->calls;
    const auto callWith = [&](const QString& body) -> const FakeNotificationServer::Call* {
        for (const auto& c : calls)
            if (c.body == body)
                return &c;
        return nullptr;
    };
    const auto body = [](const char* name, int pid) {
        return QStringLiteral("%1 \u00B7 PID %2").arg(QLatin1String(name)).arg(pid);
    };

    // Posted back to back: a request never overtakes an earlier one for the same port, and one
    // still waiting to be sent simply gives way to a newer one.
    manager.postOccupiedNotification(record(3000, 1, "node"));
    manager.postOccupiedNotification(record(3000, 2, "deno"));
    manager.postOccupiedNotification(record(3001, 3, "ruby"));
    ASSERT_TRUE(waitUntil([&] { return callWith(body("deno", 2)) && callWith(body("ruby", 3)); }));
    manager.postOccupiedNotification(record(3000, 4, "python"));
    manager.postOccupiedNotification(record(3000, 5, "perl"));
    ASSERT_TRUE(waitUntil([&] { return callWith(body("perl", 5)) != nullptr; }));

    EXPECT_EQ(callWith(body("node", 1)), nullptr);
    const auto deno = *callWith(body("deno", 2));
    const auto ruby = *callWith(body("ruby", 3));
    const auto perl = *callWith(body("perl", 5));
    EXPECT_EQ(deno.replacesId, 0u);
    EXPECT_EQ(ruby.replacesId, 0u);
    EXPECT_NE(ruby.id, deno.id);
    EXPECT_EQ(perl.replacesId, deno.id);
    if (const auto* python = callWith(body("python", 4))) {
        EXPECT_EQ(python->replacesId, deno.id);
    }
    EXPECT_EQ(calls.back().body, perl.body); // the newest is what stays on screen

    // The update notice: no actions, no sound, and the second one takes the first one's place.
    const auto notices = [&] {
        std::vector<FakeNotificationServer::Call> out;
        for (const auto& c : calls)
            if (c.summary == QStringLiteral("Vettra update available"))
                out.push_back(c);
        return out;
    };
    manager.center().add(updateNotice());
    ASSERT_TRUE(waitUntil([&] { return notices().size() == 1; }));
    manager.center().add(updateNotice());
    ASSERT_TRUE(waitUntil([&] { return notices().size() == 2; }));
    const auto update = notices();
    EXPECT_EQ(text(update[0].body), "A new version is ready to install.");
    EXPECT_TRUE(update[0].actions.isEmpty());
    EXPECT_EQ(update[0].hints,
              (QVariantMap{{"desktop-entry", "vettra"}, {"suppress-sound", true}}));
    EXPECT_EQ(update[0].replacesId, 0u);
    EXPECT_EQ(update[1].replacesId, update[0].id);
}

TEST_F(NotificationBus, KillFromTheServerReachesOnKillAndNothingElseDoes) {
    auto server = startServer(fullCapabilities);
    SleepingChild first;
    SleepingChild second;
    NotificationManager manager;
    manager.observe(Published<PortList>{});
    QList<qint64> killed;
    // What the check before the signal made of each: signals themselves are refused here, so a
    // process that passes the check reads as "not permitted" and stays.
    QList<TerminationOutcome> checked;
    setSignalFilterForTesting([](qint64, int) { return false; });
    const auto restore = qScopeGuard([] { setSignalFilterForTesting({}); });
    bool onMainThread = true;
    manager.onKill = [&](qint64 pid, quint64 startTime) {
        killed.append(pid);
        checked.append(requestTermination(pid, startTime).outcome().value());
        onMainThread =
            onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    manager.postOccupiedNotification(record(3000, first.pid()));
    ASSERT_TRUE(waitForCalls(*server, 1));
    manager.postOccupiedNotification(record(3001, second.pid()));
    ASSERT_TRUE(waitForCalls(*server, 2));
    const uint firstId = server->calls[0].id;
    const uint secondId = server->calls[1].id;

    // Ignored: clicking the notification, an id the server never gave us, and a KILL signal
    // that another bus client sends in the server's name.
    server->invokeAction(firstId, QStringLiteral("default"));
    server->invokeAction(secondId + 100, QStringLiteral("KILL"));
    QDBusConnection rogue = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("rogue"));
    ASSERT_TRUE(rogue.isConnected());
    QDBusMessage forged = QDBusMessage::createSignal(NotificationCenter::objectPath,
                                                     NotificationCenter::interfaceName,
                                                     QStringLiteral("ActionInvoked"));
    forged << firstId << QStringLiteral("KILL");
    ASSERT_TRUE(rogue.send(forged));
    // A round trip through the bus: the forged signal is queued to us before what follows.
    ASSERT_TRUE(rogue.interface()->isServiceRegistered(NotificationCenter::serviceName).value());
    QDBusConnection::disconnectFromBus(QStringLiteral("rogue"));

    // Signals arrive in order, so once the second KILL has been answered the others have been.
    server->invokeAction(secondId, QStringLiteral("KILL"));
    ASSERT_TRUE(waitUntil([&] { return !killed.isEmpty(); }));
    EXPECT_EQ(killed, QList<qint64>{second.pid()});
    EXPECT_EQ(checked, QList<TerminationOutcome>{TerminationOutcome::NotPermitted});
    EXPECT_TRUE(onMainThread);

    // Once the announced process has ended, a late KILL for its pid stops nothing.
    const qint64 firstPid = first.pid();
    first.stop();
    server->invokeAction(firstId, QStringLiteral("KILL"));
    server->invokeAction(secondId, QStringLiteral("KILL"));
    ASSERT_TRUE(waitUntil([&] { return killed.size() >= 3; }));
    EXPECT_EQ(killed, (QList<qint64>{second.pid(), firstPid, second.pid()}));
    EXPECT_EQ(checked, (QList<TerminationOutcome>{TerminationOutcome::NotPermitted,
                                                  TerminationOutcome::NoSuchProcess,
                                                  TerminationOutcome::NotPermitted}));
}

TEST_F(NotificationBus, AClosedNotificationIsForgotten) {
    auto server = startServer(fullCapabilities);
    SleepingChild first;
    SleepingChild second;
    NotificationManager manager;
    manager.observe(Published<PortList>{});
    QList<qint64> killed;
    manager.onKill = [&](qint64 pid, quint64) { killed.append(pid); };
    manager.postOccupiedNotification(record(3000, first.pid()));
    ASSERT_TRUE(waitForCalls(*server, 1));
    manager.postOccupiedNotification(record(3001, second.pid()));
    ASSERT_TRUE(waitForCalls(*server, 2));
    const uint firstId = server->calls[0].id;

    server->dismiss(firstId);
    server->invokeAction(firstId, QStringLiteral("KILL")); // its id means nothing any more
    server->invokeAction(server->calls[1].id, QStringLiteral("KILL"));
    ASSERT_TRUE(waitUntil([&] { return !killed.isEmpty(); }));
    EXPECT_EQ(killed, QList<qint64>{second.pid()});

    // The port's next notification is a new one rather than a replacement of the closed one.
    manager.postOccupiedNotification(record(3000, first.pid()));
    ASSERT_TRUE(waitForCalls(*server, 3));
    EXPECT_EQ(server->calls[2].replacesId, 0u);
}

TEST_F(NotificationBus, APortNoLongerHeldHasItsNotificationClosed) {
    auto server = startServer(fullCapabilities);
    SleepingChild child;
    NotificationManager manager;
    Published<PortList> ports(PortList{});
    manager.observe(ports);
    QList<qint64> killed;
    manager.onKill = [&](qint64 pid, quint64) { killed.append(pid); };
    ports = PortList{record(3000, child.pid()), record(3001, child.pid())};
    ASSERT_TRUE(waitForCalls(*server, 2));
    const auto idOf = [&](const QString& summary) {
        for (const auto& c : server->calls)
            if (c.summary == summary)
                return c.id;
        return 0u;
    };
    const uint gone = idOf(QStringLiteral("Port :3000 occupied"));
    const uint stays = idOf(QStringLiteral("Port :3001 occupied"));
    ASSERT_NE(gone, 0u);

    ports = PortList{record(3001, child.pid())};
    ASSERT_TRUE(waitUntil([&] { return !server->closeCalls.isEmpty(); }));
    EXPECT_EQ(server->closeCalls, QList<uint>{gone});
    EXPECT_FALSE(server->isShown(gone));
    EXPECT_TRUE(server->isShown(stays));
    // A Kill that the server had on its way for the closed one stops nothing.
    server->invokeAction(gone, QStringLiteral("KILL"));
    server->invokeAction(stays, QStringLiteral("KILL"));
    ASSERT_TRUE(waitUntil([&] { return !killed.isEmpty(); }));
    EXPECT_EQ(killed, QList<qint64>{child.pid()});

    // Withdrawn while its Notify call is still unanswered: closed once the server names it.
    manager.postOccupiedNotification(record(4000, child.pid()));
    manager.center().remove(QStringLiteral("vetra-port-4000"));
    ASSERT_TRUE(waitUntil([&] { return server->closeCalls.size() == 2; }));
    EXPECT_EQ(server->closeCalls.last(), server->calls.last().id);
    EXPECT_EQ(server->calls.last().summary, QStringLiteral("Port :4000 occupied"));
    // The port's next notification is a new one.
    manager.postOccupiedNotification(record(4000, child.pid()));
    ASSERT_TRUE(waitForCalls(*server, 4));
    EXPECT_EQ(server->calls.last().replacesId, 0u);
    EXPECT_TRUE(server->isShown(server->calls.last().id));
}

TEST_F(NotificationBus, BodyAndActionsFollowTheServersCapabilities) {
    const QString hostile = QStringLiteral("<b>x</b> & \"y\" <a href=\"http://e\">z</a>");
    struct Case {
        const char* name;
        QStringList capabilities;
        QString body;
        QStringList actions;
    };
    const std::vector<Case> cases = {
        {"markup server",
         {"actions", "body", "body-markup"},
         "&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot; &lt;a href=&quot;http://e&quot;&gt;z&lt;/a&gt; "
         "\u00B7 PID 4242",
         {"KILL", "Kill Process"}},
        {"plain server",
         {"actions", "body"},
         hostile + " \u00B7 PID 4242",
         {"KILL", "Kill Process"}},
        {"server without actions", {"body"}, hostile + " \u00B7 PID 4242", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer(c.capabilities);
        NotificationManager manager;
        manager.observe(Published<PortList>{});
        manager.postOccupiedNotification(record(3000, 4242, hostile));
        ASSERT_TRUE(waitForCalls(*server, 1));
        EXPECT_EQ(text(server->calls[0].body), text(c.body));
        EXPECT_EQ(server->calls[0].actions, c.actions);
        server.reset();
        TearDown();
    }
}

TEST_F(NotificationBus, KeepsWorkingWithoutAServerAndAcrossARestart) {
    NotificationManager manager;
    manager.observe(Published<PortList>{});
    SleepingChild child;
    QList<qint64> killed;
    manager.onKill = [&](qint64 pid, quint64) { killed.append(pid); };

    // Nobody answers: the request is dropped and nothing waits for it.
    manager.postOccupiedNotification(record(3000, 1, "lost"));
    bool answered = true;
    NotificationPermission::check([&](bool ok) { answered = ok; });
    ASSERT_TRUE(waitUntil([&] { return !answered; }));

    auto server = startServer(fullCapabilities);
    manager.postOccupiedNotification(record(3000, 2, "first"));
    ASSERT_TRUE(waitForCalls(*server, 1));
    EXPECT_EQ(text(server->calls[0].body), "first \u00B7 PID 2");

    // The server dies and another takes its place: it knows none of the old ids.
    server.reset();
    TearDown();
    auto restarted = startServer(fullCapabilities);
    manager.postOccupiedNotification(record(3000, child.pid(), "second"));
    ASSERT_TRUE(waitForCalls(*restarted, 1));
    EXPECT_EQ(restarted->calls[0].replacesId, 0u);
    restarted->invokeAction(restarted->calls[0].id, QStringLiteral("KILL"));
    ASSERT_TRUE(waitUntil([&] { return !killed.isEmpty(); }));
    EXPECT_EQ(killed, QList<qint64>{child.pid()});
}

TEST_F(NotificationBus, PermissionIsAServerThatAnswers) {
    for (const bool withServer : {false, true}) {
        SCOPED_TRACE(withServer ? "server on the bus" : "no server");
        std::unique_ptr<FakeNotificationServer> server;
        if (withServer)
            server = startServer(fullCapabilities);
        for (const auto operation :
             {&NotificationPermission::check, &NotificationPermission::request}) {
            std::optional<bool> answer;
            bool onMainThread = false;
            operation([&](bool authorized) {
                answer = authorized;
                onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            });
            EXPECT_FALSE(answer.has_value()); // never inside the call
            ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
            EXPECT_EQ(*answer, withServer);
            EXPECT_TRUE(onMainThread);
        }
    }
}

} // namespace
