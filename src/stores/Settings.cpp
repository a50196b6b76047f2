/*
 * Accepts a stored value only when it already has the setting's type, without converting it, so a
 * bool kept as the string "true" reads as none and SettingKey falls back.
 */
#include "stores/Settings.h"

#include "stores/Defaults.h"

namespace vettra {

std::optional<bool> SettingType<bool>::read(const QVariant& stored) {
    // Compared before toBool(), which would also convert numbers and strings.
    if (stored.typeId() != QMetaType::Bool)
        return std::nullopt;
    return stored.toBool();
}

std::optional<qint64> SettingType<qint64>::read(const QVariant& stored) {
    return Defaults::toInteger(stored);
}

std::optional<QString> SettingType<QString>::read(const QVariant& stored) {
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return stored.toString();
}

std::optional<QVariantList> SettingType<QVariantList>::read(const QVariant& stored) {
    if (stored.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return stored.toList();
}

std::optional<QVariant> SettingType<QVariant>::read(const QVariant& stored) {
    if (!stored.isValid())
        return std::nullopt;
    return stored;
}

} // namespace vettra
