#include "app/PanelWindow.h"

#include "ui/PopoverView.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace vettra {

PanelWindow::PanelWindow(PanelContext panelContext, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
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

void PanelWindow::showBelow(const QRect& anchor) {
    const bool hasAnchor = anchor.isValid() && !anchor.isEmpty();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(hasAnchor ? anchor.center() : pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size());
    move(placement(size(), anchor, pointer, available).topLeft());
    show();
    raise();
    activateWindow();
    popover->panelShown();
}

void PanelWindow::showEvent(QShowEvent* event) {
    // Key presses go to the focused field first, so the shortcut is caught before it.
    qApp->installEventFilter(this);
    QWidget::showEvent(event);
}

void PanelWindow::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    QWidget::hideEvent(event);
}

bool PanelWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        isVisible()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        if (widget && widget->window() == this && context.isShortcut && context.isShortcut(*key)) {
            if (event->type() == QEvent::KeyPress && context.onShortcut)
                context.onShortcut();
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vettra
