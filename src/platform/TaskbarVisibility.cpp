#include "platform/TaskbarVisibility.h"

#include "platform/TaskbarHint.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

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
    if (wantsTaskbarHint(window))
        TaskbarHint::set(*window, shown);
}

bool TaskbarVisibility::isSkippingTaskbar(QWidget* window) {
    return window && TaskbarHint::isSkipping(*window);
}

} // namespace vettra
