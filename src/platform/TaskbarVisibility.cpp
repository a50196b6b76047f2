#include "platform/TaskbarVisibility.h"

#include "platform/TaskbarEntryState.h"
#include "platform/TaskbarHint.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace vettra {

namespace {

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
// the user bringing it up (a click on its taskbar entry, the window switcher) opens the panel.
// What counts as the user bringing it up is TaskbarEntryState's.
class EntryWindow : public QWidget {
public:
    EntryWindow(std::function<void()> onActivated, std::function<void()> onClosed,
                std::function<bool()> focusFromOwnWindow)
        : QWidget(nullptr, Qt::Window)
        , activated(std::move(onActivated))
        , closed(std::move(onClosed))
        , fromOwnWindow(std::move(focusFromOwnWindow)) {
        setObjectName(QStringLiteral("vettraEntryWindow"));
        const QString name = QGuiApplication::applicationDisplayName();
        setWindowTitle(name.isEmpty() ? QStringLiteral("Vettra") : name);
        setWindowIcon(QGuiApplication::windowIcon());
        // It is no window of the user's: closing it never quits the application.
        setAttribute(Qt::WA_QuitOnClose, false);
        resize(240, 1);
        clock.start();
    }

    void showAsEntry() {
        state.shown(clock.elapsed(), QGuiApplication::platformName() == QLatin1String("wayland"));
        showMinimized();
    }

protected:
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() != QEvent::ActivationChange)
            return;
        if (!isActiveWindow()) {
            state.deactivated(clock.elapsed());
            return;
        }
        const TaskbarEntryState::Action action =
            state.activated(clock.elapsed(), fromOwnWindow && fromOwnWindow());
        if (!action.minimize && !action.openPanel)
            return;
        // Not inside the window system's event: the panel takes the focus when it opens, and
        // the entry gives it up first, so that it never holds the focus the panel needs.
        QTimer::singleShot(0, this, [this, action] {
            if (!isVisible())
                return;
            if (action.minimize)
                showMinimized();
            if (action.openPanel && activated)
                activated();
        });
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
    std::function<bool()> fromOwnWindow;
    TaskbarEntryState state;
    QElapsedTimer clock;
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
        focusClock.start();
        // Which window had the focus before the entry: focus that falls back to the entry as the
        // panel closes is not the user's pick. A focus change passes through "none" for a moment
        // on some platforms.
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
            QWindow* entryHandle = entry ? entry->windowHandle() : nullptr;
            if (!window) {
                focusLostAt = focusClock.elapsed();
                return;
            }
            if (window == entryHandle) {
                focusCameFromOwnWindow = lastFocus && lastFocus != entryHandle &&
                                         (focusLostAt < 0 || focusClock.elapsed() - focusLostAt <
                                                                 TaskbarEntryState::answerMs);
            }
            lastFocus = window;
            focusLostAt = -1;
        });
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
        entry = new EntryWindow([this] { activated(); }, [this] { entryDismissed = true; },
                                [this] { return focusCameFromOwnWindow; });
    }
    if (!entry->isVisible())
        static_cast<EntryWindow*>(entry.data())->showAsEntry();
}

void TaskbarVisibility::activated() {
    if (onActivate)
        onActivate();
}

void TaskbarVisibility::update(QWidget* window) const {
    if (wantsTaskbarHint(window))
        TaskbarHint::set(*window, shown);
}

bool TaskbarVisibility::isSkippingTaskbar(QWidget* window) {
    return window && TaskbarHint::isSkipping(*window);
}

} // namespace vettra
