#pragma once

#include <QString>

class QCoreApplication;

namespace vettra {

// The texts of the interface are their own English keys; only counted texts need a translation
// for their plural forms. The lookups fall back to the key itself.
QString localized(const char* key);
// A key with one "%lld" placeholder, filled with the number (plural forms from the translation).
QString localizedCount(const char* key, qint64 number);

// Loads the English translation embedded in the library into the application, once.
bool installTranslations();

} // namespace vettra
