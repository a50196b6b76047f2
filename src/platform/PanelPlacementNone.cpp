#include "platform/PanelPlacement.h"

#include <QGuiApplication>
#include <QWidget>

namespace vettra {

namespace {

// Without the Wayland client library: windows place themselves, except on a Wayland session,
// where the compositor places them.
class PlainPlacement : public PanelPlacement {
public:
    Mode mode() const override {
        return QGuiApplication::platformName() == QLatin1String("wayland") ? Mode::Compositor
                                                                           : Mode::Move;
    }
    Qt::WindowFlags windowFlags() const override {
        if (mode() != Mode::Move)
            return Qt::Window | Qt::FramelessWindowHint;
        if (isThroughXWayland())
            return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
        return Qt::Popup | Qt::FramelessWindowHint;
    }
    bool showAnchored(QWidget& window, Qt::Edges, const QMargins&) override {
        window.show();
        return false;
    }
    void release(QWidget&) override {}
};

} // namespace

PanelPlacement& PanelPlacement::instance() {
    static PlainPlacement placement;
    return placement;
}

} // namespace vettra
