/*
 * Puts the panel on screen, takes it off again and catches the global shortcut while it is open.
 * Both show methods pick a screen and hand open() a function that places the window according to
 * PanelPlacement's mode; open() wraps it in the fade, the raise and the activation. showEvent and
 * hideEvent bracket one showing: the first counts it and installs an application-wide event
 * filter, the second removes the filter and resets the opacity. The count and the focusLost timer
 * let event() and justClosedByFocusLoss() tell a current loss of focus from an old one.
 */
#include "app/PanelWindow.h"

#include "desktop/PanelPlacement.h"
#include "desktop/ReducedMotion.h"
#include "ui/PopoverView.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

namespace vettra {

// Members are initialised in the order the header declares them, so context is filled before
// popover reads from it. The body must use context too, since panelContext has been moved from.
PanelWindow::PanelWindow(PanelContext panelContext, QWidget* parent)
    : QWidget(parent, PanelPlacement::instance().windowFlags())
    , context(std::move(panelContext))
    , popover(new PopoverView(context.scanner, context.favorites, context.defaults, this)) {
    setObjectName(QStringLiteral("vettraPanel"));
    setAccessibleName(QStringLiteral("Vettra"));
    // The show methods compute positions from size() before the window is first shown, so the size
    // has to be settled here.
    setFixedSize(PopoverView::panelWidth, PopoverView::panelHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(popover);
    popover->setRemoteHosts(context.remoteHosts);

    // The hooks are asked for each time a settings view is made, not once at construction; without
    // a settingsHooks function the view gets default ones.
    popover->makeSettingsView = [this]() -> QWidget* {
        return new SettingsView(context.defaults,
                                context.settingsHooks ? context.settingsHooks() : SettingsHooks{});
    };
    popover->onHide = [this] { hide(); };
    popover->onQuit = [] { QCoreApplication::quit(); };
}

// Destroying an open panel does not go through hideEvent above, so the filter is removed here as
// well. qApp is null once the application object is gone.
PanelWindow::~PanelWindow() {
    if (qApp)
        qApp->removeEventFilter(this);
}

// For example, a 320 × 420 panel, an anchor at (1800, 0) of 24 × 24 and an available area of 1920
// × 1056 at (0, 24): centring gives left 1812 - 160 = 1652, and top is 0 + 24 + 4 = 28. The right
// edge would be 1971, past 1919, so the panel moves left to 1600.
QRect PanelWindow::placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                             const QRect& available) {
    const bool hasAnchor = anchor.isValid() && !anchor.isEmpty();
    const QRect reference = hasAnchor ? anchor : QRect(pointer, QSize(1, 1));
    QRect frame(QPoint(), size);
    frame.moveLeft(reference.x() + reference.width() / 2 - size.width() / 2);
    // A tray at the bottom of the screen opens the panel upwards.
    const int middle = reference.y() + reference.height() / 2;
    if (middle > available.y() + available.height() / 2)
        frame.moveTop(reference.y() - gap - size.height());
    else
        frame.moveTop(reference.y() + reference.height() + gap);

    // Keep it inside the available area (the top left corner wins when it is too small).
    if (frame.right() > available.right())
        frame.moveRight(available.right());
    if (frame.bottom() > available.bottom())
        frame.moveBottom(available.bottom());
    // The left and top checks must stay last: on an area smaller than the panel they override the
    // two above, and the overflow goes to the right and the bottom.
    if (frame.left() < available.left())
        frame.moveLeft(available.left());
    if (frame.top() < available.top())
        frame.moveTop(available.top());
    return frame;
}

// An anchor exactly on the centre lines counts as top and right.
Qt::Corner PanelWindow::nearestCorner(const QRect& anchor, const QRect& screen) {
    if (!anchor.isValid() || anchor.isEmpty() || !screen.isValid())
        return Qt::TopRightCorner;
    const QPoint centre = anchor.center();
    const bool top = centre.y() <= screen.center().y();
    const bool left = centre.x() < screen.center().x();
    if (top)
        return left ? Qt::TopLeftCorner : Qt::TopRightCorner;
    return left ? Qt::BottomLeftCorner : Qt::BottomRightCorner;
}

// For example, an icon whose centre is at y 1049 on a screen with bottom row 1079 is 30 from the
// edge, so the bar is taken as 2 * 30 + 1 = 61 thick and the bottom margin is 65. An icon 12 from
// the edge gives 25, and the default of 44 wins. Only the two sides that meet at the corner get a
// margin.
QMargins PanelWindow::cornerMargins(Qt::Corner corner, const QRect& anchor, const QRect& screen,
                                    bool keepsClearOfBars) {
    const bool top = corner == Qt::TopLeftCorner || corner == Qt::TopRightCorner;
    const bool left = corner == Qt::TopLeftCorner || corner == Qt::BottomLeftCorner;
    int bar = 0;
    if (!keepsClearOfBars) {
        bar = defaultBar;
        if (anchor.isValid() && !anchor.isEmpty() && screen.isValid()) {
            const int fromEdge =
                top ? anchor.center().y() - screen.top() : screen.bottom() - anchor.center().y();
            // A point beyond a quarter of the screen is no bar's: keep the default.
            if (fromEdge >= 0 && fromEdge < screen.height() / 4)
                bar = qMax(bar, 2 * fromEdge + 1);
        }
    }
    const int edge = gap + bar;
    return QMargins(left ? gap : 0, top ? edge : 0, left ? 0 : gap, top ? 0 : edge);
}

// On a 1920 × 1080 area a 320 × 420 panel lands at (800, 135), an eighth of the height down. On
// one 450 high only 30 are left over, less than the eighth of 56, so top is 30. The gap is the
// least distance from the top.
QRect PanelWindow::centredPlacement(const QSize& size, const QRect& available) {
    QRect frame(QPoint(), size);
    frame.moveLeft(available.x() + (available.width() - size.width()) / 2);
    frame.moveTop(available.y() +
                  qMax(gap, qMin(available.height() / 8, available.height() - size.height())));
    if (frame.left() < available.left())
        frame.moveLeft(available.left());
    if (frame.top() < available.top())
        frame.moveTop(available.top());
    return frame;
}

void PanelWindow::showBelow(const QRect& anchor) {
    const bool hasAnchor = anchor.isValid() && !anchor.isEmpty();
    const QPoint pointer = QCursor::pos();
    // screenAt() gives null for a point on no screen. The primary screen can be null as well,
    // which is why the placing code below still checks.
    QScreen* screen = QGuiApplication::screenAt(hasAnchor ? anchor.center() : pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    open([&] {
        PanelPlacement& where = PanelPlacement::instance();
        switch (where.mode()) {
        case PanelPlacement::Mode::Move: {
            // With no screen the area is the panel's own size at the origin, which makes
            // placement() return (0, 0).
            const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size());
            move(placement(size(), anchor, pointer, available).topLeft());
            show();
            break;
        }
        case PanelPlacement::Mode::Corner: {
            // The whole screen, not the available area: cornerMargins() works out the bar's
            // thickness from the distance to the screen's real edge.
            const QRect area = screen ? screen->geometry() : QRect();
            const bool clear = where.keepsClearOfBars();
            // Without a word from the tray, Plasma's default panel is at the bottom.
            const Qt::Corner corner =
                !hasAnchor && !clear ? Qt::BottomRightCorner : nearestCorner(anchor, area);
            const Qt::Edges edges =
                (corner == Qt::TopLeftCorner || corner == Qt::TopRightCorner ? Qt::TopEdge
                                                                             : Qt::BottomEdge) |
                (corner == Qt::TopLeftCorner || corner == Qt::BottomLeftCorner ? Qt::LeftEdge
                                                                               : Qt::RightEdge);
            where.showAnchored(*this, edges, cornerMargins(corner, anchor, area, clear));
            break;
        }
        case PanelPlacement::Mode::Compositor:
            show();
            break;
        }
    });
}

void PanelWindow::showCentred() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    open([&] {
        PanelPlacement& where = PanelPlacement::instance();
        switch (where.mode()) {
        case PanelPlacement::Mode::Move: {
            const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size());
            move(centredPlacement(size(), available).topLeft());
            show();
            break;
        }
        case PanelPlacement::Mode::Corner: {
            const QRect area = screen ? screen->geometry() : QRect(QPoint(), size());
            // The margin counts from the screen's top, not the desktop's: on a screen starting at
            // y 1080 a frame top of 1215 becomes 135.
            const QRect frame = centredPlacement(size(), area);
            where.showAnchored(*this, Qt::TopEdge, QMargins(0, frame.top() - area.top(), 0, 0));
            break;
        }
        case PanelPlacement::Mode::Compositor:
            show();
            break;
        }
    });
}

// The timer is started only by the focus-loss path in event() and invalidated by open(), so a
// panel closed by the shortcut or by its own controls gives false here.
bool PanelWindow::justClosedByFocusLoss() const {
    return !isVisible() && focusLost.isValid() && focusLost.elapsed() < focusLossGraceMs;
}

// Visibility is read before place(), which may show the window. A panel that is already open keeps
// its opacity and is only placed again and raised, while a hidden one is made clear before it
// appears, so it does not flash at full opacity.
void PanelWindow::open(const std::function<void()>& place) {
    focusLost.invalidate();
    const bool wasShown = isVisible();
    if (!wasShown)
        prepareFadeIn();
    place();
    raise();
    activateWindow();
    if (!wasShown)
        fadeIn();
    popover->panelShown();
}

void PanelWindow::prepareFadeIn() {
    if (fade)
        fade->stop();
    // Shown at once where the desktop asks for less motion; elsewhere it comes up from clear.
    setWindowOpacity(ReducedMotion::isRequested() ? 1.0 : 0.0);
}

// Full opacity here means prepareFadeIn() found that less motion is wanted, so there is nothing to
// animate.
void PanelWindow::fadeIn() {
    if (windowOpacity() >= 1.0)
        return;
    auto* animation = new QPropertyAnimation(this, "windowOpacity", this);
    animation->setDuration(fadeMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(windowOpacity());
    animation->setEndValue(1.0);
    // The animation deletes itself when it stops; the QPointer then turns null, so later checks of
    // fade do not meet a dangling pointer.
    fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Overridden because hide() arrives here before anything is taken down, whereas hideEvent is sent
// after the window is hidden. Hiding a panel that is already hidden reaches release() too.
void PanelWindow::setVisible(bool visible) {
    // The corner anchoring goes before the window's surface does.
    if (!visible)
        PanelPlacement::instance().release(*this);
    QWidget::setVisible(visible);
}

bool PanelWindow::closesOnFocusLoss() const {
    return windowType() != Qt::Popup;
}

bool PanelWindow::event(QEvent* event) {
    // An ordinary window closes when the keyboard focus goes elsewhere, but only once it has
    // had the focus in this showing: a deactivation handled late, after the panel was closed and
    // opened again, or one that comes before the compositor ever focused it, belongs to no one.
    if (event->type() == QEvent::WindowActivate && isVisible())
        activeShowing = showing;
    if (event->type() == QEvent::WindowDeactivate && closesOnFocusLoss() && isVisible() &&
        activeShowing == showing) {
        // The hide is queued and the state checked again when it runs, so a panel that has
        // regained the focus, been hidden or been reopened by then is left alone. For example, a
        // loss noted in showing 1 does nothing once showing is 2.
        const quint64 lost = showing;
        QMetaObject::invokeMethod(
            this,
            [this, lost] {
                if (showing != lost || !isVisible() || isActiveWindow())
                    return;
                focusLost.start();
                hide();
            },
            Qt::QueuedConnection);
    }
    return QWidget::event(event);
}

void PanelWindow::showEvent(QShowEvent* event) {
    // Counted before the activation of this showing can be recorded, so activeShowing lags behind
    // until the window really gets the focus.
    ++showing;
    // Key presses go to the focused field first, so the shortcut is caught before it.
    qApp->installEventFilter(this);
    QWidget::showEvent(event);
}

void PanelWindow::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    // Closed during the fade: the next opening starts its own.
    if (fade)
        fade->stop();
    // Stopping a fade leaves the opacity wherever it was, so it is reset after the stop.
    setWindowOpacity(1.0);
    QWidget::hideEvent(event);
}

// context.isShortcut is only ever given a fresh KeyPress; a repeat or a ShortcutOverride is first
// rebuilt as one.
bool PanelWindow::isShortcutKey(const QKeyEvent& key) const {
    if (!context.isShortcut)
        return false;
    if (key.type() == QEvent::KeyPress && !key.isAutoRepeat())
        return context.isShortcut(key);
    // Asked as the fresh press it repeats (or is about to be), which is what the shortcut is.
    const QKeyEvent press(QEvent::KeyPress, key.key(), key.modifiers(), key.nativeScanCode(),
                          key.nativeVirtualKey(), key.nativeModifiers(), key.text(), false,
                          key.count());
    return context.isShortcut(press);
}

// Qt sends a ShortcutOverride ahead of the KeyPress. Both are swallowed, but only the fresh
// KeyPress calls onShortcut, so one press acts once.
bool PanelWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        isVisible()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        // The filter sees events for the whole application, so keys meant for other windows, or
        // for objects that are not widgets, must pass through.
        if (widget && widget->window() == this && isShortcutKey(*key)) {
            // A held shortcut repeats: the repeats belong to the press, so they neither toggle
            // the panel again nor reach the search field.
            if (event->type() == QEvent::KeyPress && !key->isAutoRepeat() && context.onShortcut)
                context.onShortcut();
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vettra
