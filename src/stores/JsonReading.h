#pragma once

#include <QByteArray>
#include <QVariant>

#include <optional>

namespace vettra {

// JSON text as Qt reads it (an object as a QVariantMap, an array as a QVariantList, a whole
// number as a 64-bit integer where it fits), with one difference: a number outside a double's
// range is the double it rounds to, as other JSON readers have it (+infinity or -infinity past
// the largest, +0 or -0 closer to zero than the smallest), where Qt rejects the whole text.
// Nothing when the text is not JSON.
std::optional<QVariant> readJson(const QByteArray& bytes);

} // namespace vettra
