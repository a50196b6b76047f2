#include "ui/Localized.h"

#include <QCoreApplication>
#include <QTranslator>

#include <limits>

namespace vettra {

namespace {
constexpr const char* context = "Vettra";
}

QString localized(const char* key) {
    return QCoreApplication::translate(context, key);
}

QString localizedCount(const char* key, qint64 number) {
    // The translator's plural rules take an int; counts beyond it use the largest form.
    const int n = int(std::clamp<qint64>(number, std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max()));
    QString text = QCoreApplication::translate(context, key, nullptr, n);
    // An untranslated key still shows the number.
    text.replace(QLatin1String("%lld"), QString::number(number));
    return text;
}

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
