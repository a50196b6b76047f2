#include "platform/PanelPlacement.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <cstring>

namespace vettra {

namespace {

constexpr uint32_t onDemandSince = 4; // keyboard focus on demand rather than exclusively
constexpr int maxRoundTrips = 4;
constexpr char bypassVariable[] = "QT_WAYLAND_USE_BYPASSWINDOWMANAGERHINT";

// Qt 6.4 has no public layer-shell API. Qt creates no shell surface for a window that carries
// Qt::BypassWindowManagerHint when QT_WAYLAND_USE_BYPASSWINDOWMANAGERHINT is set (only the
// panel carries that hint), which leaves the window's wl_surface without a role; the panel gives it
// the layer role itself, through the protocol on Qt's own connection, on a queue of its own so that
// Qt never dispatches its events.
class LayerShellPlacement : public PanelPlacement, public QObject {
public:
    LayerShellPlacement() {
        if (QGuiApplication::platformName() != QLatin1String("wayland")) {
            chosen = Mode::Move;
            return;
        }
        chosen = Mode::Compositor;
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration(
                               QByteArrayLiteral("wl_display")))
                         : nullptr;
        if (!display)
            return;
        queue = wl_display_create_queue(display);
        auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
        registry = wl_display_get_registry(wrapped);
        wl_proxy_wrapper_destroy(wrapped);
        wl_registry_add_listener(registry, &registryListener, this);
        if (wl_display_roundtrip_queue(display, queue) < 0 || !shell)
            return;
        chosen = Mode::Corner;
        qputenv(bypassVariable, "1");
    }

    Mode mode() const override { return chosen; }

    Qt::WindowFlags windowFlags() const override {
        switch (chosen) {
        case Mode::Move:
            if (isThroughXWayland())
                return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
            return Qt::Popup | Qt::FramelessWindowHint;
        case Mode::Corner:
            return Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint;
        case Mode::Compositor:
            break;
        }
        return Qt::Window | Qt::FramelessWindowHint;
    }

    bool keepsClearOfBars() const override {
        const QStringList desktops =
            qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        return !desktops.contains(QLatin1String("KDE"), Qt::CaseInsensitive);
    }

    bool showAnchored(QWidget& window, Qt::Edges edges, const QMargins& margins) override {
        if (chosen != Mode::Corner || !(window.windowFlags() & Qt::BypassWindowManagerHint)) {
            window.show();
            return false;
        }
        release(window);
        window.show();
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        auto* surface = window.windowHandle() && native
                            ? static_cast<wl_surface*>(native->nativeResourceForWindow(
                                  QByteArrayLiteral("surface"), window.windowHandle()))
                            : nullptr;
        if (!surface) {
            placeByCompositor(window);
            return false;
        }
        layer = zwlr_layer_shell_v1_get_layer_surface(
            shell, surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_TOP, "vettra-panel");
        zwlr_layer_surface_v1_add_listener(layer, &layerListener, this);
        zwlr_layer_surface_v1_set_size(layer, uint32_t(window.width()), uint32_t(window.height()));
        uint32_t anchor = 0;
        if (edges & Qt::TopEdge)
            anchor |= ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP;
        if (edges & Qt::BottomEdge)
            anchor |= ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
        if (edges & Qt::LeftEdge)
            anchor |= ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
        if (edges & Qt::RightEdge)
            anchor |= ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;
        zwlr_layer_surface_v1_set_anchor(layer, anchor);
        zwlr_layer_surface_v1_set_margin(layer, margins.top(), margins.right(), margins.bottom(),
                                         margins.left());
        zwlr_layer_surface_v1_set_keyboard_interactivity(
            layer, wl_proxy_get_version(reinterpret_cast<wl_proxy*>(layer)) >= onDemandSince
                       ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                       : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
        wl_surface_commit(surface);
        // Qt paints on a later turn of the event loop; the compositor must have configured the
        // surface before a buffer is attached, so wait for that here.
        // The configure answers the commit, so a few round trips bound the wait even for a
        // compositor that never sends it.
        configured = false;
        closed = false;
        for (int trip = 0; trip < maxRoundTrips && !configured && !closed; ++trip)
            if (wl_display_roundtrip_queue(display, queue) < 0)
                break;
        if (!configured || closed) {
            release(window);
            placeByCompositor(window);
            return false;
        }
        shownWindow = &window;
        window.installEventFilter(this);
        return true;
    }

    void release(QWidget& window) override {
        window.removeEventFilter(this);
        if (layer) {
            zwlr_layer_surface_v1_destroy(layer);
            layer = nullptr;
            wl_display_flush(display);
        }
        shownWindow = nullptr;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Later configures (another output, another size) are answered as Qt draws.
        if (layer && event->type() == QEvent::UpdateRequest)
            wl_display_dispatch_queue_pending(display, queue);
        if (closed && shownWindow == watched) {
            QPointer<QWidget> window(shownWindow);
            QMetaObject::invokeMethod(
                this,
                [window] {
                    if (window)
                        window->hide();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // A window without a role is never mapped: from now on the compositor places it.
    static void placeByCompositor(QWidget& window) {
        window.hide();
        window.setWindowFlags(window.windowFlags() & ~Qt::BypassWindowManagerHint);
        window.show();
    }

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* self = static_cast<LayerShellPlacement*>(data);
        if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && !self->shell)
            self->shell = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(
                registry, name, &zwlr_layer_shell_v1_interface, qMin(version, onDemandSince)));
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static void configure(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t,
                          uint32_t) {
        zwlr_layer_surface_v1_ack_configure(surface, serial);
        static_cast<LayerShellPlacement*>(data)->configured = true;
    }
    static void closedByCompositor(void* data, zwlr_layer_surface_v1*) {
        static_cast<LayerShellPlacement*>(data)->closed = true;
    }

    static constexpr wl_registry_listener registryListener{global, globalRemove};
    static constexpr zwlr_layer_surface_v1_listener layerListener{configure, closedByCompositor};

    Mode chosen = Mode::Move;
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_registry* registry = nullptr;
    zwlr_layer_shell_v1* shell = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    QWidget* shownWindow = nullptr;
    bool configured = false;
    bool closed = false;
};

} // namespace

PanelPlacement& PanelPlacement::instance() {
    // Lives as long as the process: the panel is never torn down and Qt's connection outlives it.
    static auto* placement = new LayerShellPlacement;
    return *placement;
}

} // namespace vettra
