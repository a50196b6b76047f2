#pragma once

#include "app/AppServices.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

class QKeyEvent;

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

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int focusLossGraceMs = 300;

    void prepareFadeIn();
    void fadeIn();

    // Whether the key event is the shortcut's key, held or pressed anew.
    bool isShortcutKey(const QKeyEvent& key) const;

    PanelContext context;
    PopoverView* popover;
    QElapsedTimer focusLost;
    QPointer<QPropertyAnimation> fade;
};

} // namespace vettra
