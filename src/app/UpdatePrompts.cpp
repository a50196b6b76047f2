#include "app/UpdatePrompts.h"

#include <QCoreApplication>

namespace vettra {

UpdatePrompts::Notice UpdatePrompts::updateAvailableNotice() {
    Notice notice;
    notice.identifier = QStringLiteral("vettra-update");
    notice.title = QCoreApplication::translate("UpdatePrompts", "Vettra update available");
    // Vettra only announces: the package manager installs.
    notice.body = QCoreApplication::translate("UpdatePrompts", "A new version is available.");
    notice.sound = false;
    return notice;
}

} // namespace vettra
