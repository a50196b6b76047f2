// The tray application. One AppDelegate owns and wires everything; there is no main window.
#include "app/AppDelegate.h"
#include "app/AppPlatform.h"
#include "platform/SingleInstance.h"
#include "app/VetraApp.h"
#include "stores/Defaults.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vettra::VetraApp::configure();

    // A second start only asks the running Vettra to open its panel.
    vettra::SingleInstance instance;
    if (instance.start() == vettra::SingleInstance::Role::Secondary)
        return 0;

    vettra::AppPlatform platform;
    vettra::AppDelegate delegate(platform, vettra::Defaults::standard());
    instance.onShowPanel = [&delegate] { delegate.showPopover(); };
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
