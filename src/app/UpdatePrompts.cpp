#include "app/UpdatePrompts.h"

#include <QCoreApplication>

namespace vettra {

UpdatePrompts::Notice UpdatePrompts::updateAvailableNotice() {
    Notice notice;
    notice.identifier = QStringLiteral("vettra-update");
    notice.title = QCoreApplication::translate("UpdatePrompts", "Vettra update available");
    notice.body =
        QCoreApplication::translate("UpdatePrompts", "A new version is ready to install.");
    notice.sound = false;
    return notice;
}

} // namespace vettra
