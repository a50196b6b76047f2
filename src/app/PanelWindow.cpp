#include "app/PanelWindow.h"

#include "platform/PanelPlacement.h"
#include "platform/ReducedMotion.h"
#include "ui/PopoverView.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

namespace vettra {

PanelWindow::PanelWindow(PanelContext panelContext, QWidget* parent)
    : QWidget(parent, PanelPlacement::instance().windowFlags())
    , context(std::move(panelContext))
    , popover(new PopoverView(context.scanner, context.favorites, context.defaults, this)) {
    setObjectName(QStringLiteral("vettraPanel"));
    setAccessibleName(QStringLiteral("Vettra"));
    setFixedSize(PopoverView::panelWidth, PopoverView::panelHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(popover);

    popover->makeSettingsView = [this]() -> QWidget* {
        return new SettingsView(context.defaults,
                                context.settingsHooks ? context.settingsHooks() : SettingsHooks{});
    };
    popover->onHide = [this] { hide(); };
    popover->onQuit = [] { QCoreApplication::quit(); };
}

PanelWindow::~PanelWindow() {
    if (qApp)
        qApp->removeEventFilter(this);
}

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
    if (frame.left() < available.left())
        frame.moveLeft(available.left());
    if (frame.top() < available.top())
        frame.moveTop(available.top());
    return frame;
}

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

void PanelWindow::showBelow(const QRect& anchor) {
    // A click on the tray takes the focus from the panel on some desktops before the tray's
    // activation arrives: that activation closed the panel already and must not reopen it.
    if (focusLost.isValid() && focusLost.elapsed() < focusLossGraceMs)
        return;
    const bool hasAnchor = anchor.isValid() && !anchor.isEmpty();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(hasAnchor ? anchor.center() : pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    PanelPlacement& where = PanelPlacement::instance();
    const bool wasShown = isVisible();
    if (!wasShown)
        prepareFadeIn();
    switch (where.mode()) {
    case PanelPlacement::Mode::Move: {
        const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size());
        move(placement(size(), anchor, pointer, available).topLeft());
        show();
        break;
    }
    case PanelPlacement::Mode::Corner:
        where.showAtCorner(*this, nearestCorner(anchor, screen ? screen->geometry() : QRect()),
                           gap);
        break;
    case PanelPlacement::Mode::Compositor:
        show();
        break;
    }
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

void PanelWindow::fadeIn() {
    if (windowOpacity() >= 1.0)
        return;
    auto* animation = new QPropertyAnimation(this, "windowOpacity", this);
    animation->setDuration(fadeMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(windowOpacity());
    animation->setEndValue(1.0);
    fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PanelWindow::setVisible(bool visible) {
    // The corner anchoring goes before the window's surface does.
    if (!visible)
        PanelPlacement::instance().release(*this);
    QWidget::setVisible(visible);
}

bool PanelWindow::event(QEvent* event) {
    // A popup closes on a click elsewhere by itself; an ordinary window closes when the keyboard
    // focus goes elsewhere.
    if (event->type() == QEvent::WindowDeactivate && !(windowFlags() & Qt::Popup) && isVisible()) {
        focusLost.start();
        QMetaObject::invokeMethod(
            this, [this] { hide(); }, Qt::QueuedConnection);
    }
    return QWidget::event(event);
}

void PanelWindow::showEvent(QShowEvent* event) {
    // Key presses go to the focused field first, so the shortcut is caught before it.
    qApp->installEventFilter(this);
    QWidget::showEvent(event);
}

void PanelWindow::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    // Closed during the fade: the next opening starts its own.
    if (fade)
        fade->stop();
    setWindowOpacity(1.0);
    QWidget::hideEvent(event);
}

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

bool PanelWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        isVisible()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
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
