/*
 * Loads the embedded translation at most once: the static pointer is set only after a successful
 * load, so a failed attempt is cleaned up and a later call tries again.
 */
#include "ui/Localized.h"

#include <QCoreApplication>
#include <QTranslator>

namespace vettra {

bool installTranslations() {
    static QTranslator* translator = nullptr;
    if (translator)
        return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    if (!candidate->load(QStringLiteral(":/i18n/vettra_en.qm"))) {
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

} // namespace vettra
