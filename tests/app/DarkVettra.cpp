// Vettra as the application starts it, with a dark palette: Qt 6.4 follows no desktop-wide dark
// setting on a bare Wayland compositor, so the Wayland end-to-end test shows the dark panel
// through this. Opens the panel once the tray item is up.
#include "../ui/SettingsTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppPlatform.h"
#include "app/VettraApp.h"
#include "stores/Defaults.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vettra::VettraApp::configure();
    QApplication::setPalette(vettra::test::darkPalette());
    vettra::AppPlatform platform;
    vettra::AppDelegate delegate(platform, vettra::Defaults::standard());
    delegate.applicationDidFinishLaunching();
    QTimer::singleShot(1000, &delegate, [&delegate] { delegate.showPopover(); });
    return app.exec();
}
