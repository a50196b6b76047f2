// The tray application. One AppDelegate owns and wires everything; there is no main window.
#include "app/AgentApprovals.h"
#include "app/AppDelegate.h"
#include "app/AppPlatform.h"
#include "app/PanelWindow.h"
#include "app/VettraApp.h"
#include "desktop/PanelPlacement.h"
#include "desktop/SessionBus.h"
#include "desktop/SingleInstance.h"
#include "notify/NotificationCenter.h"
#include "platform/OpenFileLimit.h"
#include "stores/Defaults.h"
#include "ui/CursorBlink.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>

namespace {

// While the platform starts: its messages are held back, so that a session without a display
// gets one plain line and status 1 instead of Qt's plugin advice and an abort.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage> heldMessages;
QtMessageHandler previousHandler = nullptr;

void holdStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fputs("vettra: needs a graphical session: no display could be opened "
                   "(is DISPLAY or WAYLAND_DISPLAY set?)\n",
                   stderr);
        std::_Exit(1);
    }
    heldMessages.append({type, QByteArray(context.category ? context.category : "default"), text});
}

void releaseStartupMessages() {
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& m : std::as_const(heldMessages)) {
        const QMessageLogContext context(nullptr, 0, nullptr, m.category.constData());
        qt_message_output(m.type, context, m.text);
    }
    heldMessages.clear();
}

} // namespace

int main(int argc, char** argv) {
    // Room for the listening processes' /proc files the scans keep open.
    vettra::raiseOpenFileLimit();
    // Before the QApplication, whose accessibility bridge already looks for the bus.
    vettra::SessionBus::preventAutolaunch();
    previousHandler = qInstallMessageHandler(holdStartupMessage);
    vettra::PanelPlacement::chooseQtPlatform();
    QApplication app(argc, argv);
    releaseStartupMessages();
    vettra::VettraApp::configure();

    // A second start only asks the running Vettra to open its panel; `vettra --toggle` (for a
    // desktop's own shortcut settings) asks it to open or close it.
    const bool toggle = app.arguments().mid(1).contains(QStringLiteral("--toggle"));
    vettra::SingleInstance instance;
    if (toggle)
        instance.request = vettra::SingleInstance::togglePanelMessage;
    switch (instance.start()) {
    case vettra::SingleInstance::Role::Secondary:
        return 0;
    case vettra::SingleInstance::Role::Unreachable:
        std::fprintf(stderr,
                     "vettra: another Vettra is running (it holds %s) but does not answer; not "
                     "starting a second one\n",
                     qPrintable(instance.lockPath()));
        return 1;
    case vettra::SingleInstance::Role::Primary:
    case vettra::SingleInstance::Role::Alone:
        break;
    }

    // An idle panel's search field stops blinking after a while, so it stops waking Vettra.
    vettra::CursorBlink cursorBlink;
    vettra::AppPlatform platform;
    vettra::AppDelegate delegate(platform, vettra::Defaults::standard());
    instance.onShowPanel = [&delegate] { delegate.showPopover(); };
    instance.onTogglePanel = [&delegate] { delegate.togglePopover(); };
    delegate.applicationDidFinishLaunching();
    // Coding agents' requests to stop a listener, for the user to allow or deny.
    vettra::NotificationCenter agentNotifications;
    vettra::AgentApprovals agentApprovals(
        instance, agentNotifications,
        [&delegate]() -> vettra::PopoverView* {
            auto* window = dynamic_cast<vettra::PanelWindow*>(delegate.panel());
            return window ? window->view() : nullptr;
        },
        vettra::AgentApprovals::answerWaitFromEnvironment());
    // Nothing ran before this one, so the toggle opens the panel.
    if (toggle)
        delegate.showPopover();
    return app.exec();
}
