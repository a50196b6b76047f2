#include "stores/FavoritesStore.h"

#include "stores/Defaults.h"

namespace vettra {

namespace {

const QString favoritePortsKey = QStringLiteral("favoritePorts");

// An array of whole numbers, or nothing at all: one bad element discards the stored array (it
// stays in the file until the next toggle replaces it).
QSet<qint64> load(const Defaults& defaults) {
    const auto array = defaults.arrayValue(favoritePortsKey);
    if (!array)
        return {};
    QSet<qint64> ports;
    for (const QVariant& element : *array) {
        const auto port = Defaults::toInteger(element);
        if (!port)
            return {};
        ports.insert(*port);
    }
    return ports;
}

} // namespace

FavoritesStore::FavoritesStore(Defaults& store)
    : defaults(store)
    , ports_(load(store)) {}

void FavoritesStore::toggle(qint64 port) {
    QSet<qint64> next = ports_.value();
    if (!next.remove(port))
        next.insert(port);
    ports_ = next;

    QVariantList array;
    array.reserve(next.size());
    for (qint64 p : std::as_const(next))
        array.append(QVariant::fromValue(p));
    // A failed write leaves the pins of this session in place; the next toggle tries again.
    defaults.setValue(favoritePortsKey, array);
}

} // namespace vettra
