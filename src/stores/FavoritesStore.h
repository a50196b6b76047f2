#pragma once

#include "platform/Published.h"

#include <QSet>

namespace vettra {

class Defaults;

// The pinned ports, kept under "favoritePorts" in the defaults store.
class FavoritesStore {
public:
    explicit FavoritesStore(Defaults& defaults);

    const Published<QSet<qint64>>& ports() const { return ports_; }
    void toggle(qint64 port);

private:
    Defaults& defaults;
    Published<QSet<qint64>> ports_;
};

} // namespace vettra
