// Vettra's own taskbar entry and the windows' marks as the portable half decides them, on the
// offscreen platform, which has no taskbar mark (nor has a Wayland session): the entry window
// comes and goes all the same, and asking for marks changes nothing and breaks nothing. Whether
// an X window manager sees the marks is TaskbarVisibilityTest's.
#include "desktop/TaskbarVisibility.h"

#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

using namespace vettra;
using vettra::test::waitFor;

namespace {

// Runs what the entry's bookkeeping left for the next turn of the event loop.
void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(TaskbarEntry, StandsWhileOnAndNoOtherListedWindowIsOpen) {
    TaskbarVisibility& dock = TaskbarVisibility::instance();

    dock.apply(false);
    QWidget welcome;
    welcome.resize(200, 100);
    welcome.show();
    settle();
    EXPECT_EQ(dock.entryWindow(), nullptr);
    EXPECT_FALSE(TaskbarVisibility::isSkippingTaskbar(&welcome)) << "no mark on this platform";
    EXPECT_FALSE(TaskbarVisibility::isSkippingTaskbar(nullptr));
    welcome.hide();

    dock.apply(true);
    ASSERT_TRUE(waitFor([&] { return dock.entryWindow() != nullptr; }));
    QWidget* entry = dock.entryWindow();
    EXPECT_TRUE(entry->isMinimized());

    // A listed window carries Vettra's entry while it is open; a frameless one (the panel) does
    // not.
    welcome.show();
    EXPECT_TRUE(waitFor([&] { return dock.entryWindow() == nullptr; }));
    welcome.hide();
    EXPECT_TRUE(waitFor([&] { return dock.entryWindow() != nullptr; }));
    QWidget panel(nullptr, Qt::Window | Qt::FramelessWindowHint);
    panel.resize(100, 100);
    panel.show();
    settle();
    EXPECT_NE(dock.entryWindow(), nullptr);
    panel.hide();

    // Closed from the taskbar: gone until the setting is applied again. (What activating it does
    // is left to the X test: this platform activates every window it shows, which no taskbar does.)
    entry = dock.entryWindow();
    ASSERT_NE(entry, nullptr);
    entry->close();
    settle();
    EXPECT_EQ(dock.entryWindow(), nullptr);
    dock.apply(true);
    EXPECT_TRUE(waitFor([&] { return dock.entryWindow() != nullptr; }));

    dock.apply(false);
    EXPECT_EQ(dock.entryWindow(), nullptr);
}
