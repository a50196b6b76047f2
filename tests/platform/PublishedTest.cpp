/*
 * Tests a value that tells its subscribers of each assignment, either at once or later through the
 * event loop. The callbacks append what they receive to seen, whose whole sequence is compared, so
 * a missing, extra or misplaced delivery shows. The Cancellable returned by subscribing has to be
 * kept, because a subscription lasts only as long as its handle.
 */
#include "platform/Published.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <vector>

using vettra::Cancellable;
using vettra::Published;

namespace {
void drainEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
} // namespace

TEST(Published, NewSubscriberGetsCurrentValueAndEveryAssignment) {
    Published<int> value(7);
    std::vector<int> seen;
    Cancellable handle = value.subscribe([&](const int& v) { seen.push_back(v); });
    value = 8;
    value = 8; // unchanged, still told
    EXPECT_EQ(seen, (std::vector<int>{7, 8, 8}));
}

TEST(Published, SubscriptionEndsWithItsHandle) {
    Published<int> value;
    std::vector<int> seen;
    {
        Cancellable handle = value.subscribe([&](const int& v) { seen.push_back(v); });
        value = 1;
    }
    value = 2;
    // Adds 100 to tell this subscriber from the first: the value is 2 when it subscribes, so it
    // records 102. Nobody hears the assignment of 2 or of 3.
    Cancellable replaced = value.subscribe([&](const int& v) { seen.push_back(100 + v); });
    replaced = Cancellable(); // reassigning ends the old subscription
    value = 3;
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 102}));
    EXPECT_EQ(value.subscriberCount(), 0u);
}

TEST(Published, HandleMayOutliveTheValue) {
    Cancellable handle;
    {
        Published<int> value;
        handle = value.subscribe([](const int&) {});
    }
    handle.cancel(); // must not touch the destroyed value
    EXPECT_FALSE(handle.isActive());
}

TEST(Published, CancellingDuringDeliveryStopsLaterDeliveries) {
    Published<int> value;
    std::vector<int> seen;
    Cancellable second;
    Cancellable first = value.subscribe([&](const int& v) {
        if (v == 1)
            second.cancel();
    });
    // Its 0 comes from subscribing. The assignment of 1 reaches the earlier subscriber first,
    // which cancels this one before its turn.
    second = value.subscribe([&](const int& v) { seen.push_back(v); });
    value = 1;
    value = 2;
    EXPECT_EQ(seen, (std::vector<int>{0}));
}

TEST(Published, MainLoopDeliveryIsLaterAndInOrder) {
    Published<int> value(1);
    std::vector<int> seen;
    Cancellable handle = value.subscribeOnMainLoop([&](const int& v) { seen.push_back(v); });
    value = 2;
    value = 3;
    EXPECT_TRUE(seen.empty()); // nothing inside subscribe or the assignment
    drainEvents();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Published, MainLoopDeliveryStopsOnceCancelledEvenIfQueued) {
    Published<int> value;
    std::vector<int> seen;
    Cancellable handle = value.subscribeOnMainLoop([&](const int& v) { seen.push_back(v); });
    value = 5;
    handle.cancel();
    // Both the initial 0 and the 5 are still undelivered here; cancelling the handle must make
    // them void.
    drainEvents();
    EXPECT_TRUE(seen.empty());
}
