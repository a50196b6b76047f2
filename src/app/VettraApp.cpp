#include "app/VettraApp.h"

#include "ui/Localized.h"

#include <QApplication>
#include <QIcon>

namespace vettra::VettraApp {

void configure() {
    QApplication::setApplicationName(QStringLiteral("Vettra"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vettra"));
    QApplication::setOrganizationDomain(QStringLiteral("vettra.app"));
    QApplication::setApplicationVersion(QStringLiteral(VETTRA_VERSION));
    // Matches the installed vettra.desktop, so desktops find the icon and name of our windows.
    QApplication::setDesktopFileName(QStringLiteral("vettra"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vettra.svg")));
    installTranslations();
}

} // namespace vettra::VettraApp
