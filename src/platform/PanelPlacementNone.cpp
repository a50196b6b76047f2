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
        return mode() == Mode::Move ? Qt::Popup | Qt::FramelessWindowHint
                                    : Qt::Window | Qt::FramelessWindowHint;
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
