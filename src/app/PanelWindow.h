#pragma once

#include "app/AppServices.h"

#include <QPointer>
#include <QWidget>

namespace vettra {

class PopoverView;

// The panel: a frameless popup of 320 × 420 that holds the one PopoverView for the whole run,
// hangs below the tray icon and closes when the user clicks elsewhere. A popup grabs the
// keyboard, so the desktop's shortcut grab cannot fire while it is open; the panel closes on the
// shortcut itself.
class PanelWindow : public QWidget, public Panel {
    Q_OBJECT
public:
    static constexpr int gap = 4; // between the tray icon and the panel

    explicit PanelWindow(PanelContext context, QWidget* parent = nullptr);
    ~PanelWindow() override;

    bool isShown() const override { return isVisible(); }
    void showBelow(const QRect& anchor) override;
    void close() override { hide(); }

    PopoverView* view() const { return popover; }

    // Where a panel of this size goes: centred below the anchor (above it when the anchor is in
    // the lower half of the screen), or at the pointer when there is no anchor; always inside the
    // available area.
    static QRect placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                           const QRect& available);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    PanelContext context;
    PopoverView* popover;
};

} // namespace vettra
