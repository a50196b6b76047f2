#pragma once

#include <QCoreApplication>

namespace vettra {

// The texts Vettra shows are their own English keys, looked up with tr() and filled in with %1,
// or with %n for a count, whose plural forms come from the English translation. A QObject uses its
// own tr(); code that is no QObject takes this one.
class Texts {
    Q_DECLARE_TR_FUNCTIONS(Vettra)
};

// Loads the English translation embedded in the library into the application, once.
bool installTranslations();

} // namespace vettra
