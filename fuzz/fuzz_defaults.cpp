// The defaults file as the store reads it and writes it back: any bytes that read as settings
// must come back from a write with every other value as it was.
#include "FuzzCheck.h"

#include "stores/Defaults.h"
#include "stores/JsonReading.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

// The settings the bytes hold, read as the store reads them; nothing when they hold none.
std::optional<QVariantMap> settingsOf(const QByteArray& bytes) {
    if (bytes.trimmed().isEmpty())
        return QVariantMap{};
    // Qt's reading, but for numbers past a double's range, which read as the double they round
    // to rather than make the whole file unreadable.
    const auto value = vettra::readJson(bytes);
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

bool isFiniteEverywhere(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Double:
        return std::isfinite(value.toDouble());
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::all_of(list.begin(), list.end(), isFiniteEverywhere);
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        return std::all_of(map.begin(), map.end(), isFiniteEverywhere);
    }
    default:
        return true;
    }
}

bool sameSetting(const QVariant& a, const QVariant& b) {
    return QJsonValue::fromVariant(a) == QJsonValue::fromVariant(b);
}

void checkWrite(const QByteArray& bytes, const QVariantMap& before, const QString& key,
                const QVariant& value) {
    const auto written = vettra::Defaults::rewrite(bytes, key, value);
    // Only a value read from the file can hold a number past a double's range, which has no
    // JSON form to write anew: written back, it is refused.
    VETTRA_FUZZ_CHECK(written.has_value() || !isFiniteEverywhere(value));
    if (!written)
        return;
    const auto after = settingsOf(*written);
    VETTRA_FUZZ_CHECK(after.has_value());
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (it.key() == key)
            continue;
        VETTRA_FUZZ_CHECK(after->contains(it.key()));
        VETTRA_FUZZ_CHECK(sameSetting(after->value(it.key()), it.value()));
    }
    for (auto it = after->begin(); it != after->end(); ++it)
        VETTRA_FUZZ_CHECK(it.key() == key || before.contains(it.key()));
    VETTRA_FUZZ_CHECK(after->contains(key) == value.isValid());
    if (value.isValid())
        VETTRA_FUZZ_CHECK(sameSetting(after->value(key), value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto before = settingsOf(bytes);
    if (!before) {
        // Not settings: the store writes nothing over it.
        VETTRA_FUZZ_CHECK(!vettra::Defaults::rewrite(bytes, QStringLiteral("k"), true));
        return 0;
    }
    // A new key, then each kind of change to a key the file already has.
    checkWrite(bytes, *before, QStringLiteral("vettraFuzzNewKey"), QStringLiteral("x\"\\\n"));
    if (!before->isEmpty()) {
        const QString first = before->firstKey();
        checkWrite(bytes, *before, first, before->first());
        checkWrite(bytes, *before, first, QVariant());
        checkWrite(bytes, *before, first, qint64(42));
        const QString last = before->lastKey();
        checkWrite(bytes, *before, last, QVariantList{true, QStringLiteral("y")});
    }
    return 0;
}
