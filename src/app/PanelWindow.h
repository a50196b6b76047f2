#pragma once

#include "app/AppServices.h"

#include <QElapsedTimer>
#include <QMargins>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

class QKeyEvent;

#include <functional>

namespace vettra {

class PopoverView;

// The panel: a frameless window of 320 × 420 that holds the one PopoverView for the whole run.
// Where windows place themselves (X11) it is a popup that hangs below the tray icon and closes
// when the user clicks elsewhere; a popup grabs the keyboard, so the desktop's shortcut grab
// cannot fire while it is open and the panel closes on the shortcut itself. Where the compositor
// offers layer surfaces it is anchored at the screen corner nearest the tray; elsewhere the
// compositor places it. Those two close when the panel loses the keyboard focus.
class PanelWindow : public QWidget, public Panel {
    Q_OBJECT
public:
    static constexpr int gap = 4;      // between the tray icon and the panel
    static constexpr int fadeMs = 120; // the panel fades in as it opens

    explicit PanelWindow(PanelContext context, QWidget* parent = nullptr);
    ~PanelWindow() override;

    bool isShown() const override { return isVisible(); }
    void showBelow(const QRect& anchor) override;
    void showCentred() override;
    bool justClosedByFocusLoss() const override;
    void close() override { hide(); }
    void setVisible(bool visible) override;

    PopoverView* view() const { return popover; }

    // Where a panel of this size goes: centred below the anchor (above it when the anchor is in
    // the lower half of the screen), or at the pointer when there is no anchor; always inside the
    // available area.
    static QRect placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                           const QRect& available);
    // The screen corner nearest the anchor (top right when there is none).
    static Qt::Corner nearestCorner(const QRect& anchor, const QRect& screen);
    // How far a panel at that corner stays from the screen's edges. Where the compositor does not
    // keep it clear of the bars, it stays clear of the bar the anchor is on by itself: the tray's
    // icon sits in the middle of its bar, so the bar is twice as thick as the anchor is far from
    // the edge, and at least as thick as Plasma's default panel.
    static QMargins cornerMargins(Qt::Corner corner, const QRect& anchor, const QRect& screen,
                                  bool keepsClearOfBars);
    // Where a panel goes when no tray shows Vettra: centred, a little below the top.
    static QRect centredPlacement(const QSize& size, const QRect& available);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int focusLossGraceMs = 300;
    static constexpr int defaultBar = 44; // Plasma's default panel

    // Opens the panel where place puts it (or brings it to the front when it is open).
    void open(const std::function<void()>& place);

    // Whether a deactivation closes this panel: a popup closes on a click elsewhere by itself.
    bool closesOnFocusLoss() const;

    void prepareFadeIn();
    void fadeIn();

    // Whether the key event is the shortcut's key, held or pressed anew.
    bool isShortcutKey(const QKeyEvent& key) const;

    PanelContext context;
    PopoverView* popover;
    QElapsedTimer focusLost;
    // Each showing of the panel counts one up; a deactivation closes only the showing that was
    // active (a late one from an earlier showing must not close the panel opened since).
    quint64 showing = 0;
    quint64 activeShowing = 0;
    QPointer<QPropertyAnimation> fade;
};

} // namespace vettra
