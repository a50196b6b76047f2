#pragma once

#include <QObject>

class QWidget;

namespace vettra {

// "Show in Dock" on Linux: whether Vettra's windows (the welcome window, the update window) are
// listed in the taskbar and the window switcher. When off, every top-level window carries
// _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER; when on, neither. The panel is a
// popup, which no taskbar lists anyway. Applies to windows already open and to every window
// shown later.
class ShowInDock : public QObject {
    Q_OBJECT
public:
    static ShowInDock& instance();

    void apply(bool show);
    bool isShown() const { return shown; }

    // Whether the window is marked to stay out of the taskbar (false without X11).
    static bool isSkippingTaskbar(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ShowInDock();
    void update(QWidget* window) const;

    bool shown = true;
    bool installed = false;
};

} // namespace vettra
