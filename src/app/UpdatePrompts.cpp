#include "app/UpdatePrompts.h"

namespace vettra {

UpdatePrompts::Notice UpdatePrompts::updateAvailableNotice() {
    Notice notice;
    notice.identifier = QStringLiteral("vettra-update");
    notice.title = tr("Vettra update available");
    // Vettra only announces: the package manager installs.
    notice.body = tr("A new version is available.");
    notice.sound = false;
    return notice;
}

} // namespace vettra
