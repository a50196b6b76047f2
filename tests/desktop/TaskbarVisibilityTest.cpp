#include "desktop/TaskbarVisibility.h"

#include "TestEnvironment.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

using namespace vettra;
using vettra::test::waitFor;

namespace {

xcb_connection_t* connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(const char* name) {
    xcb_connection_t* c = connection();
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

std::vector<std::uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) {
    xcb_connection_t* c = connection();
    std::vector<std::uint32_t> values;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom(name), type, 0, 1024), nullptr);
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

bool has(const std::vector<std::uint32_t>& values, xcb_atom_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// What a taskbar lists of this process, read from the X server as a window manager would find
// it: top-level windows asked to be shown (mapped, possibly minimized), of a normal or dialog
// type, not bypassing the window manager and not asking to skip the taskbar.
std::vector<xcb_window_t> taskbarEntries() {
    xcb_connection_t* c = connection();
    xcb_flush(c);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<xcb_window_t> entries;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree)
        return entries;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        const xcb_window_t window = children[i];
        if (property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL) !=
            std::vector<std::uint32_t>{std::uint32_t(::getpid())})
            continue;
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool shown = attributes && !attributes->override_redirect &&
                           attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        std::free(attributes);
        const auto types = property(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
        const auto states = property(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        if (shown &&
            (has(types, atom("_NET_WM_WINDOW_TYPE_NORMAL")) ||
             has(types, atom("_NET_WM_WINDOW_TYPE_DIALOG"))) &&
            !has(states, atom("_NET_WM_STATE_SKIP_TASKBAR")) &&
            !has(states, atom("_NET_WM_STATE_SKIP_PAGER")))
            entries.push_back(window);
    }
    std::free(tree);
    return entries;
}

std::vector<xcb_window_t> only(const QWidget* window) {
    return {xcb_window_t(window->winId())};
}

} // namespace

TEST(TaskbarVisibility, VettraHasATaskbarEntryExactlyWhileOn) {
    ASSERT_TRUE(connection());
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vettra"));
    TaskbarVisibility& dock = TaskbarVisibility::instance();
    int activations = 0;
    dock.setOnActivate([&] { ++activations; });

    // Off: nothing of Vettra's is listed, even with one of its windows open.
    dock.apply(false);
    QWidget welcome;
    welcome.setWindowTitle(QStringLiteral("Welcome to Vettra"));
    welcome.resize(200, 100);
    welcome.show();
    ASSERT_TRUE(waitFor([&] { return welcome.testAttribute(Qt::WA_Mapped); }));
    EXPECT_TRUE(waitFor([&] { return taskbarEntries().empty(); }));
    welcome.hide();

    // On with no window open: an entry of its own, minimized, named Vettra; showing it opens
    // nothing.
    dock.apply(true);
    ASSERT_TRUE(waitFor([&] { return dock.entryWindow() != nullptr; }));
    QWidget* entry = dock.entryWindow();
    EXPECT_TRUE(waitFor([&] { return taskbarEntries() == only(entry); }));
    EXPECT_EQ(entry->windowTitle(), QStringLiteral("Vettra"));
    EXPECT_TRUE(entry->isMinimized());
    EXPECT_TRUE(has(property(xcb_window_t(entry->winId()), "_NET_WM_STATE", XCB_ATOM_ATOM),
                    atom("_NET_WM_STATE_HIDDEN")));
    EXPECT_EQ(activations, 0);

    // Another Vettra window carries the entry while it is open; closed, the own entry is back.
    welcome.show();
    EXPECT_TRUE(waitFor([&] { return taskbarEntries() == only(&welcome); }));
    EXPECT_EQ(dock.entryWindow(), nullptr);
    welcome.close();
    EXPECT_TRUE(waitFor(
        [&] { return dock.entryWindow() && taskbarEntries() == only(dock.entryWindow()); }));

    // Activating the entry, as a window manager does for a click on it, opens the panel and
    // leaves the entry minimized in the taskbar.
    entry = dock.entryWindow();
    xcb_connection_t* c = connection();
    xcb_map_window(c, xcb_window_t(entry->winId()));
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, xcb_window_t(entry->winId()),
                        XCB_CURRENT_TIME);
    xcb_flush(c);
    EXPECT_TRUE(waitFor([&] { return activations == 1; }));
    EXPECT_TRUE(waitFor([&] { return entry->isMinimized() && taskbarEntries() == only(entry); }));

    // Closed from the taskbar, as a window manager asks: gone, without quitting, until the
    // setting is applied again.
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = xcb_window_t(entry->winId());
    close.type = atom("WM_PROTOCOLS");
    close.data.data32[0] = atom("WM_DELETE_WINDOW");
    close.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, close.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&close));
    xcb_flush(c);
    EXPECT_TRUE(waitFor([&] { return taskbarEntries().empty(); }));
    EXPECT_EQ(dock.entryWindow(), nullptr);
    dock.apply(true);
    EXPECT_TRUE(waitFor(
        [&] { return dock.entryWindow() && taskbarEntries() == only(dock.entryWindow()); }));

    // Off again: no entry at all.
    dock.apply(false);
    EXPECT_TRUE(waitFor([&] { return taskbarEntries().empty(); }));
    EXPECT_EQ(dock.entryWindow(), nullptr);
    EXPECT_EQ(activations, 1);
}
