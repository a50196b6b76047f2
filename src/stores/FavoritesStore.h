#pragma once

#include "platform/Published.h"

#include <QMetaObject>
#include <QSet>

namespace vettra {

class Defaults;

// The pinned ports, kept under Settings::favoritePorts in the defaults store (a value there that
// is not an array of whole numbers is kept under Settings::favoritePortsUnreadable before a
// toggle replaces it). Only the numbers of TCP ports, 1 to 65535, are pinned: another whole
// number in the array pins nothing and is written back with the pins, and toggling one does
// nothing. The set follows changes made to that key elsewhere (another Vettra, a
// hand edit) while it lives.
class FavoritesStore {
public:
    explicit FavoritesStore(Defaults& defaults);
    ~FavoritesStore();
    FavoritesStore(const FavoritesStore&) = delete;
    FavoritesStore& operator=(const FavoritesStore&) = delete;

    const Published<QSet<qint64>>& ports() const { return ports_; }
    void toggle(qint64 port);

private:
    void follow();

    Defaults& defaults;
    Published<QSet<qint64>> ports_;
    QMetaObject::Connection watching;
    bool toggling = false; // our own write is announced too; the toggle publishes it once
};

} // namespace vettra
