// The manager's list diffing, the request it builds and its answer to a response, against a
// centre that records instead of talking to a bus.
#include "notify/NotificationManager.h"
#include "NotifyTestSupport.h"
#include "platform/ProcessStartTime.h"
#include "scanner/ProcessDetails.h"
#include "ui/Localized.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <set>

using namespace vettra;
using vettra::test::drainQueuedCalls;
using vettra::test::SleepingChild;
using vettra::test::waitUntil;

namespace {

// Stands in for the real centre: what the manager sends out lands in public lists that a test
// reads back. The using-declaration lets a test call respond directly, which plays the part of the
// user's answer to a notification.
class RecordingCenter : public NotificationCenter {
public:
    // A connection that was never opened: nothing here reaches a bus.
    RecordingCenter()
        : NotificationCenter(QDBusConnection(QStringLiteral("vettra-no-bus"))) {}
    // Replaces the whole list, so categories holds the latest registration, while requests and
    // removed grow until a test clears them.
    void setCategories(const QList<NotificationCategory>& list) override { categories = list; }
    void add(const NotificationRequest& request) override { requests.append(request); }
    void remove(const QString& identifier) override { removed.append(identifier); }
    using NotificationCenter::respond;

    QList<NotificationCategory> categories;
    QList<NotificationRequest> requests;
    // In call order and with repeats kept, so comparing the whole list also shows a notification
    // withdrawn twice.
    QStringList removed;
};

// Many tests pass made-up pids, for which there may be no start time. A test that needs the start
// time to be present uses the pid of a child it started.
PortProcess record(qint64 port, qint64 pid = 100, const QString& name = QStringLiteral("node")) {
    // As a listing makes it: with the start time the pid has now.
    return PortProcess(port, pid, name, true, processStartTime(pid));
}

PortList listOf(std::initializer_list<qint64> ports) {
    PortList list;
    // Each port gets a pid of its own, derived from its number: port 3000 is held by pid 4000.
    for (const qint64 port : ports)
        list.append(record(port, 1000 + port));
    return list;
}

// The set drops order and repeats, so a test that cares about a doubled request has to check the
// number of requests as well.
std::set<std::string> identifiers(const QList<NotificationRequest>& requests) {
    std::set<std::string> out;
    for (const auto& r : requests)
        out.insert(r.identifier.toStdString());
    return out;
}

// One list handed to the manager and what it must add. The steps of a case run on the same
// manager, so the result of a step depends on the lists before it.
struct Step {
    PortList ports;
    std::set<std::string> posted; // identifiers of the requests this list adds
};

struct HandleCase {
    const char* name;
    std::vector<Step> steps;
};

// Only the list directly before counts, not the whole history. In the second case 5432 is known at
// first, missing from the third list and therefore new in the fourth, while 8080 is announced once
// because it stays listed from the second list on.
TEST(NotificationManager, AnnouncesEachPortThatWasNotInThePreviousList) {
    const auto id = [](qint64 port) { return "vetra-port-" + std::to_string(port); };
    const std::vector<HandleCase> cases = {
        {"first list is the baseline, whatever it holds", {{listOf({3000, 5432}), {}}}},
        {"a port gone and back is announced again",
         {{listOf({3000, 5432}), {}},
          {listOf({3000, 5432, 8080}), {id(8080)}},
          {listOf({3000, 8080}), {}},
          {listOf({3000, 5432, 8080}), {id(5432)}}}},
        {"the same list twice announces nothing the second time",
         {{listOf({}), {}},
          {listOf({3000, 4000}), {id(3000), id(4000)}},
          {listOf({3000, 4000}), {}}}},
        {"three new ports give three notifications",
         {{listOf({}), {}}, {listOf({1, 2, 3}), {id(1), id(2), id(3)}}}},
        {"an empty list forgets every port",
         {{listOf({3000}), {}}, {listOf({}), {}}, {listOf({3000}), {id(3000)}}}},
        {"a new holder of a known port is not announced",
         {{PortList{record(3000, 1, "node")}, {}}, {PortList{record(3000, 2, "python")}, {}}}},
        {"one notification for a port listed twice",
         {{listOf({}), {}},
          {PortList{record(3000, 7), record(3000, 7), record(3001, 8)}, {id(3000), id(3001)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh centre and manager for each case, so that its first list is a baseline again.
        // The manager holds a pointer to the centre, so the centre is declared first and destroyed
        // last.
        RecordingCenter center;
        NotificationManager manager(&center);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // Clears what earlier steps added. The manager keeps its known ports, which the next
            // list is compared with.
            center.requests.clear();
            manager.handle(c.steps[i].ports);
            EXPECT_EQ(identifiers(center.requests), c.steps[i].posted);
            // Catches a repeat that the set hides: with port 3000 listed twice and 3001 once,
            // three requests would give the same two identifiers, but the count must be 2.
            EXPECT_EQ(center.requests.size(), qsizetype(c.steps[i].posted.size()));
            // The known ports are replaced by those of the latest list, not added to. This holds
            // for a step that announces nothing too, and a port listed twice counts once.
            QSet<qint64> expectedKnown;
            for (const auto& p : c.steps[i].ports)
                expectedKnown.insert(p.port());
            EXPECT_EQ(manager.knownPorts(), expectedKnown);
        }
    }
}

// A port held by another user, as the tests model it: pid 0, no start time, and the owner's name
// where the process name would be. The isOtherUser flag in the details marks it.
PortProcess othersRecord(qint64 port, const QString& owner = QStringLiteral("postgres")) {
    ProcessDetails details;
    details.isOtherUser = true;
    details.user = owner;
    return PortProcess(port, 0, owner, true)
        .withDetails(std::make_shared<const ProcessDetails>(std::move(details)));
}

// Consecutive ports from first up to first + count - 1: range(3000, 3) gives 3000, 3001 and 3002,
// held by pids 4000, 4001 and 4002.
PortList range(qint64 first, qint64 count) {
    PortList list;
    for (qint64 port = first; port < first + count; ++port)
        list.append(record(port, 1000 + port));
    return list;
}

TEST(NotificationManager, PortsOfOtherUsersAreNotAnnounced) {
    RecordingCenter center;
    NotificationManager manager(&center);
    // Uses up the baseline. Without this empty list the next one would be the first, and a first
    // list announces nothing.
    manager.handle({});
    // At launch a shared machine lists its services: only the user's own port is announced.
    manager.handle({othersRecord(22), othersRecord(5432), record(3000, 11, "node")});
    ASSERT_EQ(center.requests.size(), 1);
    EXPECT_EQ(center.requests[0].identifier, QStringLiteral("vetra-port-3000"));
    // Ports of other users are remembered although they are not announced, so the known ports are
    // the full list and not just what was shown.
    EXPECT_EQ(manager.knownPorts(), (QSet<qint64>{22, 5432, 3000}));

    // A port that another user and this one both hold is announced by the user's own record.
    center.requests.clear();
    // Port 8080 is new and root's record comes first. The manager must pass over it and take the
    // later record of pid 12, rather than drop the port because its first record is another
    // user's.
    manager.handle({othersRecord(22), othersRecord(5432), record(3000, 11, "node"),
                    othersRecord(8080, QStringLiteral("root")), record(8080, 12, "deno")});
    ASSERT_EQ(center.requests.size(), 1);
    EXPECT_EQ(center.requests[0].body, QStringLiteral("deno \u00B7 PID 12"));
    EXPECT_EQ(center.requests[0].categoryIdentifier, QStringLiteral("PORT_OCCUPIED"));

    // Their ports going away withdraw nothing: nothing was shown for them.
    center.requests.clear();
    // 22 and 5432 leave the list, while the two announced ports stay.
    manager.handle({record(3000, 11, "node"), record(8080, 12, "deno")});
    EXPECT_TRUE(center.requests.isEmpty());
    EXPECT_TRUE(center.removed.isEmpty());
}

TEST(NotificationManager, ANotificationIsWithdrawnOnceItsPortIsNoLongerHeld) {
    RecordingCenter center;
    NotificationManager manager(&center);
    manager.handle({});
    // Both ports are new against the empty baseline, so each has a notification that can be
    // withdrawn later.
    manager.handle(listOf({3000, 3001}));
    ASSERT_EQ(center.requests.size(), 2);

    // Only 3000 is missing from this list, so only its notification goes.
    manager.handle(listOf({3001}));
    EXPECT_EQ(center.removed, QStringList{"vetra-port-3000"});
    // A new holder of a port that stays listed keeps its notification.
    manager.handle(PortList{record(3001, 99, "python")});
    // The same list again: neither the change of holder nor the repeat may withdraw 3001, whose
    // identifier depends on the port alone.
    manager.handle(PortList{record(3001, 99, "python")});
    EXPECT_EQ(center.removed, QStringList{"vetra-port-3000"});
    manager.handle({});
    // The recorded list is not cleared in this test, so these exact comparisons also prove that
    // 3000 was not withdrawn a second time.
    EXPECT_EQ(center.removed, (QStringList{"vetra-port-3000", "vetra-port-3001"}));
    // Gone for good: a later list without it withdraws nothing more.
    manager.handle(listOf({4000}));
    manager.handle({});
    EXPECT_EQ(center.removed,
              (QStringList{"vetra-port-3000", "vetra-port-3001", "vetra-port-4000"}));
}

TEST(NotificationManager, PastFiveNewPortsTheRestAreOneSummaryWithoutKill) {
    // Has to come before the requests are built, since the expected titles differ between "1 more
    // port" and "995 more ports".
    ASSERT_TRUE(installTranslations()); // the summary's plural forms
    const auto id = [](qint64 port) { return QStringLiteral("vetra-port-%1").arg(port); };
    struct Case {
        const char* name;
        PortList ports; // after an empty first list, as at launch
        // A list and not a set: the individual notifications must be those of the first five
        // ports, in listing order.
        QStringList individual;
        QString summaryTitle; // empty: no summary
        QString summaryBody;
    };
    // Thirteen new ports, of which ten belong to another user. Only the three own ones count
    // towards the limit of five, so no summary is due.
    PortList mixed = range(3000, 3);
    for (qint64 port = 5000; port < 5010; ++port)
        mixed.append(othersRecord(port));
    // The title counts what is left after five: 6 - 5 = 1 and 1000 - 5 = 995. The body names at
    // most twelve of the rest, here 40005 to 40016, and ends in an ellipsis when there are more.
    // With six ports the only one left is 3005, so there is no ellipsis.
    const std::vector<Case> cases = {
        {"five", range(3000, 5), {id(3000), id(3001), id(3002), id(3003), id(3004)}, {}, {}},
        {"six",
         range(3000, 6),
         {id(3000), id(3001), id(3002), id(3003), id(3004)},
         "1 more port occupied",
         ":3005"},
        {"a thousand at once",
         range(40000, 1000),
         {id(40000), id(40001), id(40002), id(40003), id(40004)},
         "995 more ports occupied",
         ":40005, :40006, :40007, :40008, :40009, :40010, :40011, :40012, :40013, :40014, "
         ":40015, :40016, \u2026"},
        {"other users' ports are not counted", mixed, {id(3000), id(3001), id(3002)}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCenter center;
        NotificationManager manager(&center);
        manager.handle({});
        manager.handle(c.ports);
        QStringList individual;
        // Points into center.requests, so it is valid only while nothing is added to that list. No
        // call to the manager follows in this pass of the loop.
        const NotificationRequest* summary = nullptr;
        for (const auto& r : center.requests) {
            if (r.identifier == NotificationManager::summaryIdentifier)
                summary = &r;
            else
                individual << r.identifier;
        }
        EXPECT_EQ(individual, c.individual);
        // A summary must exist exactly when the case gives a title for it.
        ASSERT_EQ(summary != nullptr, !c.summaryTitle.isEmpty());
        // Also catches a second summary, which the loop above would hide by overwriting the
        // pointer.
        EXPECT_EQ(center.requests.size(), c.individual.size() + (summary ? 1 : 0));
        if (!summary)
            continue;
        EXPECT_EQ(summary->title, c.summaryTitle);
        EXPECT_EQ(summary->body, c.summaryBody);
        EXPECT_TRUE(summary->categoryIdentifier.isEmpty()) << "no Kill for many processes";
        EXPECT_TRUE(summary->actions.isEmpty());
        // A summary stands for several processes, so it carries no pid that an answer could hand
        // on.
        EXPECT_TRUE(summary->userInfo.isEmpty());
    }

    // The summary goes once none of the ports it counts is held, not before.
    RecordingCenter center;
    NotificationManager manager(&center);
    manager.handle({});
    manager.handle(range(3000, 8)); // 3005, 3006 and 3007 in the summary
    // Leaves 3006 and 3007. The summary has lost 3005 but still covers two held ports, so it
    // stays, while 3000 to 3004 lose their own notifications.
    manager.handle(range(3006, 2));
    EXPECT_FALSE(center.removed.contains(NotificationManager::summaryIdentifier));
    EXPECT_EQ(center.removed.size(), 5); // the five announced one by one
    manager.handle({});
    EXPECT_EQ(center.removed.count(NotificationManager::summaryIdentifier), 1);
    // Once withdrawn, the summary is forgotten: another empty list must not withdraw it again.
    manager.handle({});
    EXPECT_EQ(center.removed.count(NotificationManager::summaryIdentifier), 1);
}

TEST(NotificationManager, AnnouncesTheFirstRecordOfAPort) {
    RecordingCenter center;
    NotificationManager manager(&center);
    manager.handle({});
    // Two processes of the user share one port, which gives one request. Listing order decides
    // whose name and pid it shows.
    manager.handle({record(3000, 11, "first"), record(3000, 22, "second")});
    ASSERT_EQ(center.requests.size(), 1);
    EXPECT_EQ(center.requests[0].body, QStringLiteral("first \u00B7 PID 11"));
}

// Calls postOccupiedNotification directly, which needs no baseline list before it.
TEST(NotificationManager, BuildsTheOccupiedRequest) {
    RecordingCenter center;
    NotificationManager manager(&center);
    // A listing that read no start time (pid 4242 may be a process of the machine's).
    manager.postOccupiedNotification(PortProcess(3000, 4242, QStringLiteral("node"), true));
    ASSERT_EQ(center.requests.size(), 1);
    const NotificationRequest& r = center.requests[0];
    EXPECT_EQ(r.identifier, QStringLiteral("vetra-port-3000"));
    EXPECT_EQ(r.title, QStringLiteral("Port :3000 occupied"));
    EXPECT_EQ(r.body, QStringLiteral("node \u00B7 PID 4242"));
    EXPECT_EQ(r.categoryIdentifier, QStringLiteral("PORT_OCCUPIED"));
    EXPECT_TRUE(r.sound);
    EXPECT_TRUE(r.actions.isEmpty()); // the category brings the KILL action
    EXPECT_EQ(r.userInfo.value(QStringLiteral("pid")), QVariant(qint64(4242)));
    EXPECT_EQ(r.userInfo.value(QStringLiteral("port")), QVariant(qint64(3000)));

    // The key is left out rather than set to 0. A KILL answer to such a notification is not handed
    // on, as the test of the kill answers shows.
    EXPECT_FALSE(r.userInfo.contains(QStringLiteral("startTime"))) << "no start time read";

    // A process is announced with the start time its listing read, not one read later.
    const qint64 self = QCoreApplication::applicationPid();
    // The pid is that of the running test, whose real start time could be read. The made-up 12345
    // must come through unchanged, which shows that the manager does not read it again.
    manager.postOccupiedNotification(PortProcess(8080, self, QStringLiteral("me"), true, 12345));
    ASSERT_EQ(center.requests.size(), 2);
    EXPECT_EQ(center.requests[1].userInfo.value(QStringLiteral("startTime")), QVariant(12345ull));
}

TEST(NotificationManager, TheBodyNamesTheProjectAndOnlyStoppablePortsOfferKill) {
    // Details are attached as a shared pointer to a const object, so each record gets its finished
    // details in one step.
    auto withDetails = [](PortProcess p, ProcessDetails d) {
        return std::move(p).withDetails(std::make_shared<const ProcessDetails>(std::move(d)));
    };
    ProcessDetails shop;
    shop.project = QStringLiteral("shop");
    ProcessDetails otherUser;
    otherUser.isOtherUser = true;
    otherUser.user = QStringLiteral("postgres");
    // Marked as a proxy but with nothing that names its container.
    ProcessDetails unnamedProxy;
    unnamedProxy.isContainerProxy = true;
    struct Case {
        PortProcess process;
        QString body;
        QString category;
    };
    // The body joins name, project and PID with a middle dot and leaves out the parts it lacks. An
    // empty category means that the notification offers no Kill.
    const std::vector<Case> cases = {
        {withDetails(record(3000, 4242, QStringLiteral("node")), shop),
         QStringLiteral("node \u00B7 shop \u00B7 PID 4242"), QStringLiteral("PORT_OCCUPIED")},
        // Details without a project leave the body as it was.
        {withDetails(record(3001, 4243, QStringLiteral("node")), ProcessDetails{}),
         QStringLiteral("node \u00B7 PID 4243"), QStringLiteral("PORT_OCCUPIED")},
        // Another user's port: its owner, no pid, nothing to kill.
        {withDetails(PortProcess(5432, 0, QStringLiteral("postgres"), true), otherUser),
         QStringLiteral("postgres"), QString()},
        // An engine's proxy whose container is unknown: killing it would not free the port.
        {withDetails(record(8080, 900, QStringLiteral("docker-proxy")), unnamedProxy),
         QStringLiteral("docker-proxy \u00B7 PID 900"), QString()},
    };
    for (const Case& c : cases) {
        RecordingCenter center;
        NotificationManager manager(&center);
        // Goes past handle, which would not announce another user's port at all, so that the
        // request for such a port can be checked too.
        manager.postOccupiedNotification(c.process);
        ASSERT_EQ(center.requests.size(), 1);
        EXPECT_EQ(center.requests[0].body, c.body);
        EXPECT_EQ(center.requests[0].categoryIdentifier, c.category) << c.body.toStdString();
    }
}

// Covers the path from a published list to a request. Delivery is queued, so each check after a
// publication has to let the event loop run first.
TEST(NotificationManager, ObserveRegistersTheCategoryAndFollowsTheListOnTheMainLoop) {
    RecordingCenter center;
    Published<PortList> ports(listOf({3000}));
    // Already holds 8080 next to 3000, the same ports the manager will know when it switches to
    // this list.
    Published<PortList> other(listOf({3000, 8080}));
    {
        NotificationManager manager(&center);
        manager.observe(ports);
        ASSERT_EQ(center.categories.size(), 1);
        EXPECT_EQ(center.categories[0].identifier, QStringLiteral("PORT_OCCUPIED"));
        ASSERT_EQ(center.categories[0].actions.size(), 1);
        EXPECT_EQ(center.categories[0].actions[0].identifier, QStringLiteral("KILL"));
        EXPECT_EQ(center.categories[0].actions[0].title, QStringLiteral("Kill Process"));

        EXPECT_FALSE(manager.isInitialized()); // delivered on a later turn of the loop
        // The value that ports held at the time of observe arrives as the first list and becomes
        // the baseline, so 3000 is not announced.
        ASSERT_TRUE(waitUntil([&] { return manager.isInitialized(); }));
        EXPECT_EQ(manager.knownPorts(), QSet<qint64>{3000});

        ports = listOf({3000, 8080});
        // Publishing alone does nothing yet: the manager sees the new list on a later turn of the
        // loop.
        EXPECT_TRUE(center.requests.isEmpty());
        ASSERT_TRUE(waitUntil([&] { return !center.requests.isEmpty(); }));
        EXPECT_EQ(identifiers(center.requests), std::set<std::string>{"vetra-port-8080"});

        // Observing again replaces the subscription and keeps the baseline.
        manager.observe(other);
        ports = listOf({1, 2});
        // 9000 is announced because the manager still knows 3000 and 8080. Had the second observe
        // reset the baseline, this list would have been taken in silently. Ports 1 and 2 come from
        // the dropped subscription and must not appear.
        other = listOf({3000, 8080, 9000});
        ASSERT_TRUE(drainQueuedCalls());
        EXPECT_EQ(identifiers(center.requests),
                  (std::set<std::string>{"vetra-port-8080", "vetra-port-9000"}));
        center.requests.clear();
        // Published while the manager lives, but the block ends before the loop can deliver it.
        other = listOf({});
    }
    // The list published just before the manager went away, and any after, are ignored.
    other = listOf({7});
    ASSERT_TRUE(drainQueuedCalls());
    EXPECT_TRUE(center.requests.isEmpty());
}

// The answer hands on the announced pid and start time; whether the pid still has that start
// time is checked where the signal is sent (the termination's own tests reuse a pid for real).
TEST(NotificationManager, KillAnswerHandsOnTheAnnouncedProcess) {
    SleepingChild live;
    SleepingChild gone;
    ASSERT_GT(live.pid(), 0);
    ASSERT_GT(gone.pid(), 0);
    const quint64 liveStart = processStartTime(live.pid()).value_or(0);
    // The pid and start time are taken while the child still runs, because the start time of an
    // ended process can no longer be read.
    const qint64 gonePid = gone.pid();
    const quint64 goneStart = processStartTime(gonePid).value_or(0);
    // A start time of 0 here means that none could be read, and the cases below would then prove
    // nothing.
    ASSERT_NE(liveStart, 0u);
    gone.stop();

    // An invalid QVariant, which is what {} gives, leaves the startTime key out of the map
    // altogether.
    const auto info = [](const QVariant& pid, const QVariant& start) {
        QVariantMap map{{QStringLiteral("pid"), pid}, {QStringLiteral("port"), qint64(3000)}};
        if (start.isValid())
            map.insert(QStringLiteral("startTime"), start);
        return map;
    };
    using Kill = QPair<qint64, quint64>;
    struct Case {
        const char* name;
        QString action;
        QVariantMap userInfo;
        QList<Kill> kills;
    };
    // To be handed on, an answer needs the action KILL in exactly this spelling, a pid above 0 and
    // a start time, both stored as numbers. The text "4242" is refused, while a 32-bit pid is
    // accepted and widened. Values that no longer fit a running process, such as liveStart + 1 or
    // the pid of the ended child, still pass unchanged.
    const std::vector<Case> cases = {
        {"kill of the running process",
         "KILL",
         info(live.pid(), liveStart),
         {{live.pid(), liveStart}}},
        {"pid as a 32-bit number",
         "KILL",
         info(int(live.pid()), liveStart),
         {{live.pid(), liveStart}}},
        {"start time of a later process",
         "KILL",
         info(live.pid(), liveStart + 1),
         {{live.pid(), liveStart + 1}}},
        {"process has ended", "KILL", info(gonePid, goneStart), {{gonePid, goneStart}}},
        {"no start time to prove who it is", "KILL", info(live.pid(), {}), {}},
        {"start time that is not a number", "KILL", info(live.pid(), QStringLiteral("x")), {}},
        {"pid that is not a number", "KILL", info(QStringLiteral("4242"), liveStart), {}},
        {"pid 0", "KILL", info(qint64(0), liveStart), {}},
        {"pid -1", "KILL", info(qint64(-1), liveStart), {}},
        {"no pid", "KILL", QVariantMap{{QStringLiteral("port"), 3000}}, {}},
        {"clicking the notification", "default", info(live.pid(), liveStart), {}},
        {"an action of another name", "kill", info(live.pid(), liveStart), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCenter center;
        NotificationManager manager(&center);
        // The answer brings its own pid and start time in userInfo, so no listed port is needed
        // and a temporary list will do.
        manager.observe(Published<PortList>{});
        QList<Kill> killed;
        // Combined with each call's result, so a single call on another thread turns it false for
        // good. It stays true in the cases that expect no call.
        bool onMainThread = true;
        manager.onKill = [&](qint64 pid, quint64 startTime) {
            killed.append({pid, startTime});
            onMainThread =
                onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        };
        center.respond({c.action, QStringLiteral("vetra-port-3000"), c.userInfo});
        EXPECT_TRUE(killed.isEmpty()); // later, never inside the response
        ASSERT_TRUE(drainQueuedCalls());
        // Compares the whole list, so a kill handed on twice for one answer fails as well.
        EXPECT_EQ(killed, c.kills);
        EXPECT_TRUE(onMainThread);
    }
}

TEST(NotificationManager, KillAnswerWithoutOnKillOrManagerDoesNothing) {
    SleepingChild child;
    RecordingCenter center;
    // Made with new so that the test can end its life while a call is still queued and the centre
    // lives on.
    auto* manager = new NotificationManager(&center);
    manager->observe(Published<PortList>{});
    // The child's pid is real, so userInfo gets a start time. Without one the answers below would
    // be ignored for that reason and the test would show nothing.
    manager->postOccupiedNotification(record(3000, child.pid()));
    ASSERT_EQ(center.requests.size(), 1);
    const QVariantMap userInfo = center.requests[0].userInfo;
    center.respond({QStringLiteral("KILL"), QStringLiteral("vetra-port-3000"), userInfo});
    bool called = false;
    // Set after the first answer but before its call can run. It would therefore be called if the
    // manager survived, so only the deletion keeps called false.
    manager->onKill = [&](qint64, quint64) { called = true; };
    delete manager; // before the scheduled call runs
    // The second answer comes after the deletion: the centre must cope with having no manager left
    // to tell.
    center.respond({QStringLiteral("KILL"), QStringLiteral("vetra-port-3000"), userInfo});
    ASSERT_TRUE(drainQueuedCalls());
    EXPECT_FALSE(called);
}

TEST(NotificationManager, KillUsesOnKillAsItIsWhenTheCallRuns) {
    SleepingChild child;
    RecordingCenter center;
    NotificationManager manager(&center);
    manager.observe(Published<PortList>{});
    manager.postOccupiedNotification(record(3000, child.pid()));
    ASSERT_EQ(center.requests.size(), 1);
    // Used for both answers, so the two halves of the test differ only in when onKill is set.
    const NotificationResponse kill{QStringLiteral("KILL"), QStringLiteral("vetra-port-3000"),
                                    center.requests[0].userInfo};

    // Unset when the call runs: acknowledged and nothing happens.
    center.respond(kill);
    ASSERT_TRUE(drainQueuedCalls());
    QList<qint64> killed;
    manager.onKill = [&](qint64 pid, quint64) { killed.append(pid); };
    // The call has already run without onKill. Draining again shows that the answer was not kept
    // for a callback installed later.
    ASSERT_TRUE(drainQueuedCalls());
    EXPECT_TRUE(killed.isEmpty());

    // Installed after the answer but before the call runs: it is the one called.
    manager.onKill = nullptr;
    center.respond(kill);
    // onKill is looked up when the queued call runs, not copied when the answer arrives, so the
    // empty one present at that moment does not matter.
    manager.onKill = [&](qint64 pid, quint64) { killed.append(pid); };
    ASSERT_TRUE(drainQueuedCalls());
    EXPECT_EQ(killed, QList<qint64>{child.pid()});
}

TEST(ProcessStartTime, ReadsTheStartTimeField) {
    struct Case {
        const char* name;
        QByteArray stat;
        std::optional<quint64> expected;
    };
    // Follows the closing parenthesis of the name. S is the third field and the numbers 1 to 18
    // are fields 4 to 21, which makes 987654 field 22, the start time in a Linux stat line.
    const QByteArray tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n";
    // The name may hold blanks and parentheses, so fields are counted from the last closing one.
    // Counting from the first in "(a) b (c d))" would shift by three and give 16. A missing name,
    // too few fields or a field that is not a number gives nullopt, never 0.
    const std::vector<Case> cases = {
        {"plain name", "42 (node)" + tail, 987654},
        {"name with blanks and parentheses", "42 (a) b (c d))" + tail, 987654},
        {"cut short", "42 (node) S 1 2 3", std::nullopt},
        {"no name", "42 node S 1 2", std::nullopt},
        {"not a number", "42 (node) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x 19",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startTimeFromStat(c.stat), c.expected);
    }
    // Reads the real entry of a process sure to exist, the test itself. Pid 0 names no process
    // that can be read and gives no value, which is also the pid used for other users' ports.
    EXPECT_TRUE(processStartTime(QCoreApplication::applicationPid()).has_value());
    EXPECT_FALSE(processStartTime(0).has_value());
}

} // namespace
