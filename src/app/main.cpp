// The tray application. One AppDelegate owns and wires everything; there is no main window.
#include "app/AppDelegate.h"
#include "app/AppPlatform.h"
#include "app/VetraApp.h"
#include "platform/SingleInstance.h"
#include "stores/Defaults.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vettra::VetraApp::configure();

    // A second start only asks the running Vettra to open its panel; `vettra --toggle` (for a
    // desktop's own shortcut settings) asks it to open or close it.
    const bool toggle = app.arguments().mid(1).contains(QStringLiteral("--toggle"));
    vettra::SingleInstance instance;
    if (toggle)
        instance.request = vettra::SingleInstance::togglePanelMessage;
    if (instance.start() == vettra::SingleInstance::Role::Secondary)
        return 0;

    vettra::AppPlatform platform;
    vettra::AppDelegate delegate(platform, vettra::Defaults::standard());
    instance.onShowPanel = [&delegate] { delegate.showPopover(); };
    instance.onTogglePanel = [&delegate] { delegate.togglePopover(); };
    delegate.applicationDidFinishLaunching();
    // Nothing ran before this one, so the toggle opens the panel.
    if (toggle)
        delegate.showPopover();
    return app.exec();
}
