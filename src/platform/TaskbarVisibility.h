#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;
class QWindow;

namespace vettra {

// "Show in Dock" on Linux: whether Vettra has an entry in the taskbar and the window switcher.
// When off, every top-level window carries the window system's mark to stay out of the taskbar and
// the switcher (TaskbarHint) and Vettra has no entry. When on, its windows carry none, and while
// none of them is open a small window of its own, kept minimized, stands for Vettra there;
// activating it opens the panel (TaskbarEntryState says which activations count). Applies to
// windows already open and to every window shown later.
class TaskbarVisibility : public QObject {
    Q_OBJECT
public:
    static TaskbarVisibility& instance();

    void apply(bool show);
    bool isShown() const { return shown; }
    // What activating Vettra's own entry does (the application opens its panel).
    void setOnActivate(std::function<void()> action) { onActivate = std::move(action); }

    // The window that stands for Vettra while no other is open; null while there is none.
    QWidget* entryWindow() const;

    // Whether the window is marked to stay out of the taskbar (false where the window system has
    // no such mark).
    static bool isSkippingTaskbar(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TaskbarVisibility();
    void update(QWidget* window) const;
    void scheduleEntryUpdate();
    void updateEntry();
    void activated();

    bool shown = true;
    bool installed = false;
    bool entryUpdateScheduled = false;
    bool entryDismissed = false;
    QPointer<QWidget> entry;
    QPointer<QWindow> lastFocus;
    QElapsedTimer focusClock;
    qint64 focusLostAt = -1;
    bool focusCameFromOwnWindow = false;
    std::function<void()> onActivate;
};

} // namespace vettra
