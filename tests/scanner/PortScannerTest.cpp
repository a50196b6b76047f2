#include "scanner/PortScanner.h"

#include "TestEnvironment.h"

#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace vettra;

namespace {

// A source whose scans wait until the test releases them, one by one, in any order. Scan n
// returns one record on port 1000 + n, plus the given extra records.
class HeldSource : public PortSource {
public:
    explicit HeldSource(PortList extraRecords = {})
        : extra(std::move(extraRecords)) {}

    PortList scan() override {
        std::unique_lock lock(mutex);
        const int n = started++;
        changed.notify_all();
        changed.wait(lock, [&] { return released.contains(n); });
        ++finished;
        changed.notify_all();
        PortList result = extra;
        result.append(PortProcess(1000 + n, 100 + n, QStringLiteral("scan%1").arg(n), true));
        return result;
    }

    void release(int n) {
        std::lock_guard lock(mutex);
        released.insert(n);
        changed.notify_all();
    }
    void releaseAll() {
        std::lock_guard lock(mutex);
        for (int n = 0; n < 1000; ++n)
            released.insert(n);
        changed.notify_all();
    }
    // Waits (without blocking the event loop for long) until `count` scans have started.
    bool waitStarted(int count) {
        return waitFor([&] { return started >= count; });
    }
    bool waitFinished(int count) {
        return waitFor([&] { return finished >= count; });
    }
    int startedCount() {
        std::lock_guard lock(mutex);
        return started;
    }

private:
    template <typename F> bool waitFor(F condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), condition);
    }

    PortList extra;
    std::mutex mutex;
    std::condition_variable changed;
    QSet<int> released;
    int started = 0;
    int finished = 0;
};

QList<qint64> portsOf(const PortList& list) {
    QList<qint64> ports;
    for (const PortProcess& p : list)
        ports << p.port();
    return ports;
}

class PortScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Held scans occupy pool threads; leave room for several at once on any machine.
        pool->setMaxThreadCount(std::max(pool->maxThreadCount(), 8));
    }
    void TearDown() override {
        source->releaseAll();
        pool->waitForDone();
    }

    // Every list the scanner publishes, in order (the initial value first).
    void record(PortScanner& scanner) {
        subscription = scanner.ports().subscribe([this](const PortList& l) { published << l; });
    }

    QThreadPool* pool = &PortScanner::scanPool();
    std::shared_ptr<HeldSource> source = std::make_shared<HeldSource>();
    QList<PortList> published;
    Cancellable subscription;
};

} // namespace

TEST_F(PortScannerTest, StartScansAtOnceAndPublishesSorted) {
    source = std::make_shared<HeldSource>(
        PortList{PortProcess(9000, 1, "z", false), PortProcess(80, 2, "a", true)});
    PortScanner scanner(source);
    record(scanner);
    scanner.start();
    EXPECT_TRUE(scanner.ports().value().isEmpty());
    ASSERT_TRUE(source->waitStarted(1));
    source->release(0);
    ASSERT_TRUE(vettra::test::waitFor([&] { return (published.size()) == (2); }, 30000));
    EXPECT_TRUE(published[0].isEmpty());
    EXPECT_EQ(portsOf(published[1]), (QList<qint64>{80, 1000, 9000}));
    EXPECT_EQ(portsOf(scanner.ports().value()), (QList<qint64>{80, 1000, 9000}));
}

TEST_F(PortScannerTest, SecondStartNeitherScansNorAddsATimer) {
    PortScanner scanner(source);
    record(scanner);
    scanner.start();
    ASSERT_TRUE(source->waitStarted(1));
    scanner.start();
    source->release(0);
    ASSERT_TRUE(vettra::test::waitFor([&] { return published.size() == 2; }, 30000));
    // A scan the second start() wrongly asked for would have reached the source by now; the
    // timer's first tick is still a second away.
    QTest::qWait(800);
    EXPECT_EQ(source->startedCount(), 1);

    // One timer, so one scan per tick: the first tick starts exactly one more.
    source->releaseAll();
    ASSERT_TRUE(vettra::test::waitFor([&] { return source->startedCount() >= 2; }, 30000));
    QTest::qWait(600);
    EXPECT_EQ(source->startedCount(), 2);
}

TEST_F(PortScannerTest, TicksDoNotWaitForTheMainThread) {
    PortScanner scanner(source);
    record(scanner);
    scanner.start();
    ASSERT_TRUE(source->waitStarted(1));
    source->release(0);
    ASSERT_TRUE(vettra::test::waitFor([&] { return published.size() == 2; }, 30000));
    // The main thread is held here, handling no events: the tick still starts the next scan.
    ASSERT_TRUE(source->waitStarted(2)) << "the tick waited for the main thread";
    // Its result is published on the main thread, once that runs again.
    source->release(1);
    EXPECT_EQ(published.size(), 2);
    ASSERT_TRUE(vettra::test::waitFor([&] { return published.size() == 3; }, 30000));
    EXPECT_EQ(portsOf(published[2]), QList<qint64>{1001});
}

TEST_F(PortScannerTest, OnlyTheNewestRefreshPublishes) {
    PortScanner scanner(source);
    record(scanner);
    // One at a time, so that scan n belongs to the n-th refresh.
    scanner.refresh();
    ASSERT_TRUE(source->waitStarted(1));
    scanner.refresh();
    ASSERT_TRUE(source->waitStarted(2));

    // The superseded scan finishes first; its result must be dropped.
    source->release(0);
    ASSERT_TRUE(source->waitFinished(1));
    source->release(1);
    ASSERT_TRUE(vettra::test::waitFor([&] { return (published.size()) == (2); }, 30000));

    // One more refresh, so that anything still queued from scan 0 has been delivered by now.
    scanner.refresh();
    ASSERT_TRUE(source->waitStarted(3));
    source->release(2);
    ASSERT_TRUE(vettra::test::waitFor([&] { return (published.size()) == (3); }, 30000));
    QTest::qWait(50);

    ASSERT_EQ(published.size(), 3);
    EXPECT_EQ(portsOf(published[1]), QList<qint64>{1001});
    EXPECT_EQ(portsOf(published[2]), QList<qint64>{1002});
}

// Scans slower than the interval: a tick that finds a scan running starts none, so the slow
// scan's result is not superseded and publishes; a refresh still supersedes.
TEST_F(PortScannerTest, TicksWaitForTheRunningScanAndItPublishes) {
    PortScanner scanner(source);
    record(scanner);
    scanner.start();
    ASSERT_TRUE(source->waitStarted(1));
    // Two intervals and more pass while scan 0 runs: no tick starts another.
    QTest::qWait(PortScanner::scanIntervalMs * 2 + 500);
    EXPECT_EQ(source->startedCount(), 1);
    source->release(0);
    ASSERT_TRUE(vettra::test::waitFor([&] { return published.size() == 2; }, 30000));
    EXPECT_EQ(portsOf(published[1]), QList<qint64>{1000});

    // The next tick scans again; a refresh while it runs supersedes it.
    ASSERT_TRUE(source->waitStarted(2));
    scanner.refresh();
    ASSERT_TRUE(source->waitStarted(3));
    source->release(1);
    ASSERT_TRUE(source->waitFinished(2));
    source->release(2);
    ASSERT_TRUE(vettra::test::waitFor([&] { return published.size() == 3; }, 30000));
    EXPECT_EQ(portsOf(published[2]), QList<qint64>{1002});
}
