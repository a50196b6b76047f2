/*
 * Makes Qt run on X11 through XWayland in a GNOME session offering both displays, unless
 * QT_QPA_PLATFORM is already set. The choice must come before the application object is built,
 * when Qt loads its platform plugin.
 */
#include "platform/PanelPlacement.h"

#include <QStringList>
#include <QtGlobal>

namespace vettra {

namespace {
bool throughXWayland = false;
} // namespace

bool PanelPlacement::chooseQtPlatform() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    // The variable is a colon-separated list, so ubuntu:GNOME matches too.
    const QStringList desktops =
        qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!desktops.contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
        return false;
    qputenv("QT_QPA_PLATFORM", "xcb");
    throughXWayland = true;
    return true;
}

bool PanelPlacement::isThroughXWayland() {
    return throughXWayland;
}

} // namespace vettra
