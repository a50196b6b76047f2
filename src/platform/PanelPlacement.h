#pragma once

#include <QMargins>
#include <QtGlobal>
#include <qnamespace.h>

class QWidget;

namespace vettra {

// How the desktop lets the panel window be placed, and the platform work of showing it there.
//   Move:       the window system honours a window's position (X11): the panel moves itself. It
//               is a popup on X11, and a frameless utility window through XWayland, where a
//               popup's keyboard grab does not reach the Wayland compositor's keyboard.
//   Corner:     the compositor offers layer surfaces (wlr-layer-shell: sway, KDE Plasma,
//               Hyprland, labwc, ...): the panel is anchored at a screen corner, below any bar.
//   Compositor: the compositor places windows itself (GNOME): the panel is a plain frameless
//               window wherever the compositor puts it.
class PanelPlacement {
public:
    enum class Mode { Move, Corner, Compositor };

    // The placement of this session, decided once the application object exists.
    static PanelPlacement& instance();

    // Before the application object: on GNOME's Wayland session, which lets no client place a
    // window or anchor one at an edge, Qt runs through XWayland when it is there (unless the user
    // chose a platform), so that the panel can hang at the top bar's tray as on X11. Returns
    // whether it does.
    static bool chooseQtPlatform();
    // Whether Qt runs through XWayland on a Wayland session (chosen above).
    static bool isThroughXWayland();

    virtual ~PanelPlacement() = default;
    virtual Mode mode() const = 0;
    // The window flags the panel needs for this mode.
    virtual Qt::WindowFlags windowFlags() const = 0;
    // Shows the window (not yet visible) anchored at these edges of the screen (two for a
    // corner, the top alone for the middle of the top edge), the margins away from them, and gives
    // it the keyboard. Returns false when the window could not be anchored; it is then shown as
    // the compositor places it.
    virtual bool showAnchored(QWidget& window, Qt::Edges edges, const QMargins& margins) = 0;
    // Whether the compositor keeps anchored windows clear of the bars by itself (wlroots'
    // exclusive zones); KWin does not for Plasma's panels, which are no layer surfaces.
    virtual bool keepsClearOfBars() const { return true; }
    // Gives up what showAtCorner set up; call it before the window hides.
    virtual void release(QWidget& window) = 0;
};

} // namespace vettra
