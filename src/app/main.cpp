// VetraApp: the tray application. One AppDelegate owns and wires everything; there is no main
// window, so closing the last window does not quit.
#include "app/AppDelegate.h"
#include "app/AppPlatform.h"
#include "app/SingleInstance.h"
#include "stores/Defaults.h"
#include "ui/Localized.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vettra"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vettra"));
    QApplication::setOrganizationDomain(QStringLiteral("vettra.app"));
    QApplication::setApplicationVersion(QStringLiteral(VETTRA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vettra"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vettra.svg")));
    vettra::installTranslations();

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
