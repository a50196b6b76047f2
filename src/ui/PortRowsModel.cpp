/*
 * Builds the flat list behind the port panel and serves it to views. itemsFor lays out this
 * machine's rows, appendRemoteSection then adds one section per host to the same list, and
 * setItems installs the result. Rows share one running number, flatIndex, which skips headers;
 * setItems derives from it the table that rowOfFlatIndex reads. Local rows must therefore be built
 * before remote ones, and the list passed on in that order.
 */
#include "ui/PortRowsModel.h"

#include "scanner/ListenerStop.h"
#include "ui/Localized.h"
#include "ui/PortRowPainter.h"

#include <algorithm>

namespace vettra {

QList<PortRowsModel::Item> PortRowsModel::itemsFor(const PortList& pinned,
                                                   const QList<bool>& pinnedActive,
                                                   const PortList& active) {
    QList<Item> items;
    items.reserve(pinned.size() + active.size() + 2);
    const bool both = !pinned.isEmpty() && !active.isEmpty();
    const int total = int(pinned.size() + active.size());
    int flat = 0;
    auto addRow = [&](const PortProcess& record, bool isActive, bool isFavorite) {
        Item item;
        item.kind = Item::Row;
        item.inputs =
            PortRowInputs{record, isActive, false, isFavorite, isActive && canBeStopped(record)};
        item.flatIndex = flat;
        // With 2 pinned and 3 active rows total is 5, so flat rows 0 to 3 get a divider and row 4
        // none. The last pinned row keeps its divider although a header follows it.
        item.dividerAfter = flat + 1 < total; // never after the last row of the flat list
        items.append(std::move(item));
        ++flat;
    };
    if (!pinned.isEmpty()) {
        Item header;
        header.kind = Item::Header;
        header.title = tr("PINNED");
        items.append(header);
        for (int i = 0; i < pinned.size(); ++i)
            addRow(pinned.at(i), i < pinnedActive.size() && pinnedActive.at(i), true);
    }
    if (!active.isEmpty()) {
        // ACTIVE is titled only to set it apart from pinned rows above; active rows alone start
        // without a header.
        if (both) {
            Item header;
            header.kind = Item::Header;
            header.title = tr("ACTIVE");
            items.append(header);
        }
        for (const PortProcess& record : active)
            addRow(record, true, false);
    }
    return items;
}

void PortRowsModel::appendRemoteSection(QList<Item>& items, const QString& host,
                                        const QString& state, const PortList& ports) {
    // The keys select a host's rows after this machine's and the hosts before it.
    int flat = int(std::count_if(items.cbegin(), items.cend(), [](const Item& i) {
        // Headers keep flatIndex -1 and are not counted. After 5 local rows, a host with 2 ports
        // gets 5 and 6, and the next host starts at 7.
        return i.kind == Item::Row && i.flatIndex >= 0;
    }));
    Item header;
    header.kind = Item::Header;
    header.title = state.isEmpty() ? host : QStringLiteral("%1 \u00b7 %2").arg(host, state);
    header.host = host;
    items.append(header);
    for (qsizetype i = 0; i < ports.size(); ++i) {
        Item item;
        item.kind = Item::Row;
        const PortProcess& record = ports.at(i);
        item.inputs = PortRowInputs{record, true, false, false,
                                    record.pid() > 0 && record.startTime().has_value()};
        // A pin names a port of this machine: a host's row has no star to click.
        item.inputs.hasStar = false;
        item.host = host;
        item.flatIndex = flat++;
        // Dividers are decided within the host's own section, so its last row has none even when
        // another host follows.
        item.dividerAfter = i + 1 < ports.size();
        items.append(std::move(item));
    }
}

void PortRowsModel::setItems(QList<Item> items) {
    beginResetModel();
    list = std::move(items);
    rowOfFlat.clear();
    // Position n of rowOfFlat holds the model row of flat index n, which works only if flat
    // indexes rise from 0 without gaps in list order. Two pinned and three active rows with both
    // headers give 1, 2, 4, 5, 6. It is rebuilt inside the reset, so views that react to the reset
    // find it in step with the list.
    for (int row = 0; row < list.size(); ++row) {
        if (list.at(row).kind == Item::Row && list.at(row).flatIndex >= 0)
            rowOfFlat.append(row);
    }
    endResetModel();
}

int PortRowsModel::rowOfFlatIndex(int flatIndex) const {
    return flatIndex >= 0 && flatIndex < rowOfFlat.size() ? rowOfFlat.at(flatIndex) : -1;
}

int PortRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : int(list.size());
}

QVariant PortRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= list.size())
        return {};
    const Item& item = list.at(index.row());
    switch (role) {
    case KindRole:
        return int(item.kind);
    case FlatIndexRole:
        return item.flatIndex;
    case DividerRole:
        return item.dividerAfter;
    case PortRole:
        return item.kind == Item::Row ? QVariant(item.inputs.process.port()) : QVariant();
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return item.kind == Item::Header ? item.title : PortRowPainter::accessibleText(item.inputs);
    case Qt::AccessibleDescriptionRole:
        // Only an active row that offers the kill action is described, for example "Kill :8080";
        // headers and other rows give an empty value.
        if (item.kind == Item::Row && item.inputs.isActive && item.inputs.hasKill)
            return QStringLiteral("%1 :%2").arg(tr("Kill")).arg(item.inputs.process.port());
        return {};
    default:
        return {};
    }
}

} // namespace vettra
