#include "stores/FavoritesStore.h"

#include "stores/Defaults.h"

#include <memory>

namespace vettra {

namespace {

bool isPort(qint64 n) {
    return n >= 1 && n <= 65535;
}

// What an array of whole numbers pins: its TCP port numbers. Its other whole numbers (0, 70000,
// a negative one) pin nothing, and stay in the file through every toggle.
struct Stored {
    QSet<qint64> ports;
    QVariantList others;
};

// Nothing at all unless the value is an array of whole numbers: one element of another kind
// discards the stored array.
std::optional<Stored> load(const QVariant& value) {
    const auto array = Settings::favoritePorts.from(value);
    if (!array)
        return std::nullopt;
    Stored stored;
    for (const QVariant& element : *array) {
        const auto n = SettingType<qint64>::read(element);
        if (!n)
            return std::nullopt;
        if (isPort(*n))
            stored.ports.insert(*n);
        else
            stored.others.append(element);
    }
    return stored;
}

QSet<qint64> pinnedBy(const QVariant& value) {
    const auto stored = load(value);
    return stored ? stored->ports : QSet<qint64>{};
}

QVariantList toArray(const QSet<qint64>& ports, QVariantList array = {}) {
    array.reserve(array.size() + ports.size());
    for (qint64 p : ports)
        array.append(QVariant::fromValue(p));
    return array;
}

} // namespace

FavoritesStore::FavoritesStore(Defaults& store)
    : defaults(store)
    , ports_(pinnedBy(store.value(Settings::favoritePorts.name))) {
    watching = QObject::connect(&defaults, &Defaults::changed, [this](const QString& key) {
        if (key == Settings::favoritePorts.name && !toggling)
            follow();
    });
}

FavoritesStore::~FavoritesStore() {
    QObject::disconnect(watching);
}

void FavoritesStore::follow() {
    const QSet<qint64> stored = pinnedBy(defaults.value(Settings::favoritePorts.name));
    if (stored != ports_.value())
        ports_ = stored;
}

void FavoritesStore::toggle(qint64 port) {
    // No TCP port has that number; the file may hold it, but it pins nothing.
    if (!isPort(port))
        return;
    // The user flips what the panel shows; the flip is applied to what the file holds when it is
    // written, so a pin added elsewhere a moment ago survives.
    const bool pin = !ports_.value().contains(port);
    auto flip = [port, pin](QSet<qint64> set) {
        if (pin)
            set.insert(port);
        else
            set.remove(port);
        return set;
    };
    // The edit may run later, from the event loop, when the file is still being written.
    auto written = std::make_shared<std::optional<QSet<qint64>>>();
    toggling = true;
    const bool done = defaults.update(
        Settings::favoritePorts,
        [flip, written](const QVariant& current, bool* keepCurrent) {
            const auto stored = load(current);
            // A value that is not an array of whole numbers pins nothing, but it is the user's:
            // kept under its own key rather than written over.
            *keepCurrent = current.isValid() && !stored;
            *written = flip(stored ? stored->ports : QSet<qint64>{});
            return QVariant(toArray(**written, stored ? stored->others : QVariantList{}));
        },
        Settings::favoritePortsUnreadable);
    toggling = false;
    // A failed write leaves the pins of this session in place; the next toggle tries again. A
    // write that waits is announced once it is done, and the set then follows the file.
    ports_ = done && *written ? **written : flip(ports_.value());
}

} // namespace vettra
