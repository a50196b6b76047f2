#include "stores/FavoritesStore.h"

#include "stores/Defaults.h"

namespace vettra {

namespace {

// An array of whole numbers, or nothing at all: one bad element discards the stored array.
std::optional<QSet<qint64>> load(const QVariant& stored) {
    const auto array = Settings::favoritePorts.from(stored);
    if (!array)
        return std::nullopt;
    QSet<qint64> ports;
    for (const QVariant& element : *array) {
        const auto port = SettingType<qint64>::read(element);
        if (!port)
            return std::nullopt;
        ports.insert(*port);
    }
    return ports;
}

QVariantList toArray(const QSet<qint64>& ports) {
    QVariantList array;
    array.reserve(ports.size());
    for (qint64 p : ports)
        array.append(QVariant::fromValue(p));
    return array;
}

} // namespace

FavoritesStore::FavoritesStore(Defaults& store)
    : defaults(store)
    , ports_(load(store.value(Settings::favoritePorts.name)).value_or(QSet<qint64>{})) {
    watching = QObject::connect(&defaults, &Defaults::changed, [this](const QString& key) {
        if (key == Settings::favoritePorts.name && !toggling)
            follow();
    });
}

FavoritesStore::~FavoritesStore() {
    QObject::disconnect(watching);
}

void FavoritesStore::follow() {
    const QSet<qint64> stored =
        load(defaults.value(Settings::favoritePorts.name)).value_or(QSet<qint64>{});
    if (stored != ports_.value())
        ports_ = stored;
}

void FavoritesStore::toggle(qint64 port) {
    // The user flips what the panel shows; the flip is applied to what the file holds now, so a
    // pin added elsewhere a moment ago survives.
    const bool pin = !ports_.value().contains(port);
    auto flip = [port, pin](QSet<qint64> set) {
        if (pin)
            set.insert(port);
        else
            set.remove(port);
        return set;
    };
    std::optional<QSet<qint64>> next;
    toggling = true;
    defaults.update(
        Settings::favoritePorts,
        [&](const QVariant& current, bool* keepCurrent) {
            const auto stored = load(current);
            // A value that is not an array of whole numbers pins nothing, but it is the user's:
            // kept under its own key rather than written over.
            *keepCurrent = current.isValid() && !stored;
            next = flip(stored.value_or(QSet<qint64>{}));
            return QVariant(toArray(*next));
        },
        Settings::favoritePortsUnreadable);
    toggling = false;
    // A failed write leaves the pins of this session in place; the next toggle tries again.
    ports_ = next.value_or(flip(ports_.value()));
}

} // namespace vettra
