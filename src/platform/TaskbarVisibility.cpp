#include "platform/TaskbarVisibility.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vettra {

namespace {

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

std::vector<xcb_atom_t> netWmState(xcb_connection_t* c, xcb_window_t window, xcb_atom_t state) {
    std::vector<xcb_atom_t> atoms;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
    if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        atoms.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return atoms;
}

bool wantsTaskbarHint(QWidget* widget) {
    if (!widget || !widget->isWindow())
        return false;
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Window || type == Qt::Dialog;
}

// A window a taskbar lists: not the tray's own embedded icon window or other windows that
// bypass the window manager.
bool isListedWindow(QWidget* widget) {
    return wantsTaskbarHint(widget) && widget->isVisible() &&
           !(widget->windowFlags() & (Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint));
}

// The window that stands for Vettra in the taskbar while no other is open. It stays minimized;
// whatever brings it up (a click on its taskbar entry, the window switcher) opens the panel.
class EntryWindow : public QWidget {
public:
    EntryWindow(std::function<void()> onActivated, std::function<void()> onClosed)
        : QWidget(nullptr, Qt::Window)
        , activated(std::move(onActivated))
        , closed(std::move(onClosed)) {
        setObjectName(QStringLiteral("vettraEntryWindow"));
        const QString name = QGuiApplication::applicationDisplayName();
        setWindowTitle(name.isEmpty() ? QStringLiteral("Vettra") : name);
        setWindowIcon(QGuiApplication::windowIcon());
        // It is no window of the user's: closing it never quits the application.
        setAttribute(Qt::WA_QuitOnClose, false);
        resize(240, 1);
    }

protected:
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        const bool raised = (event->type() == QEvent::ActivationChange && isActiveWindow()) ||
                            (event->type() == QEvent::WindowStateChange && isVisible() &&
                             !(windowState() & Qt::WindowMinimized));
        if (raised && !pending) {
            // Not inside the window system's event: the panel grabs input when it opens.
            pending = true;
            QTimer::singleShot(0, this, [this] {
                pending = false;
                if (!isVisible())
                    return;
                showMinimized();
                if (activated)
                    activated();
            });
        }
    }
    void closeEvent(QCloseEvent* event) override {
        // Closed from the taskbar: gone until the setting is next switched on.
        QWidget::closeEvent(event);
        if (closed)
            closed();
    }

private:
    std::function<void()> activated;
    std::function<void()> closed;
    bool pending = false;
};

} // namespace

TaskbarVisibility& TaskbarVisibility::instance() {
    static TaskbarVisibility* one = new TaskbarVisibility; // lives as long as the process
    return *one;
}

TaskbarVisibility::TaskbarVisibility() = default;

void TaskbarVisibility::apply(bool show) {
    shown = show;
    entryDismissed = false;
    if (!installed && qApp) {
        qApp->installEventFilter(this);
        installed = true;
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            update(window);
    }
    updateEntry();
}

QWidget* TaskbarVisibility::entryWindow() const {
    return entry && entry->isVisible() ? entry.data() : nullptr;
}

bool TaskbarVisibility::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Hide) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow() && widget != entry) {
            // A widget's Show event comes before its window is mapped, so the hint is in place
            // when the window manager first sees the window.
            if (type == QEvent::Show)
                update(widget);
            scheduleEntryUpdate();
        }
    }
    return QObject::eventFilter(watched, event);
}

void TaskbarVisibility::scheduleEntryUpdate() {
    if (entryUpdateScheduled || !shown)
        return;
    entryUpdateScheduled = true;
    // After the event: a window being hidden still counts as visible while it is told so.
    QTimer::singleShot(0, this, [this] {
        entryUpdateScheduled = false;
        updateEntry();
    });
}

void TaskbarVisibility::updateEntry() {
    bool otherOpen = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != entry && isListedWindow(window))
            otherOpen = true;
    }
    const bool wanted = shown && !otherOpen && !entryDismissed && qApp;
    if (!wanted) {
        if (entry)
            entry->hide();
        return;
    }
    if (!entry) {
        entry = new EntryWindow([this] { activated(); }, [this] { entryDismissed = true; });
    }
    if (!entry->isVisible())
        entry->showMinimized();
}

void TaskbarVisibility::activated() {
    if (onActivate)
        onActivate();
}

void TaskbarVisibility::update(QWidget* window) const {
    xcb_connection_t* c = connection();
    if (!c || !wantsTaskbarHint(window))
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skipPager = atom(c, "_NET_WM_STATE_SKIP_PAGER");
    if (state == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE || skipPager == XCB_ATOM_NONE)
        return;

    // A window not yet mapped carries the property itself (Qt merges its own states into it
    // when it maps the window); a mapped window's state belongs to the window manager, which is
    // asked through the EWMH client message.
    if (!window->testAttribute(Qt::WA_Mapped)) {
        std::vector<xcb_atom_t> atoms = netWmState(c, id, state);
        std::erase_if(atoms, [&](xcb_atom_t a) { return a == skipTaskbar || a == skipPager; });
        if (!shown) {
            atoms.push_back(skipTaskbar);
            atoms.push_back(skipPager);
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                            std::uint32_t(atoms.size()), atoms.data());
    } else {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = state;
        message.data.data32[0] = shown ? 0 : 1; // _NET_WM_STATE_REMOVE / _ADD
        message.data.data32[1] = skipTaskbar;
        message.data.data32[2] = skipPager;
        message.data.data32[3] = 1; // from a normal application
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(c);
}

bool TaskbarVisibility::isSkippingTaskbar(QWidget* window) {
    xcb_connection_t* c = connection();
    if (!c || !window)
        return false;
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    const auto atoms = netWmState(c, xcb_window_t(window->winId()), state);
    return std::find(atoms.begin(), atoms.end(), skipTaskbar) != atoms.end();
}

} // namespace vettra
