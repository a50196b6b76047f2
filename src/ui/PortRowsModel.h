#pragma once

#include "ui/PortRowState.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

namespace vettra {

// The items of the panel's list: section headers and port rows (each row carrying the divider
// that follows it).
class PortRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Item {
        enum Kind { Header, Row };
        Kind kind = Row;
        QString title;        // headers
        PortRowInputs inputs; // rows
        int flatIndex = -1;   // index in the flat list of rows (this machine's, then each host's)
        QString host;         // the remote host of the row; empty for this machine's
        bool dividerAfter = false;
    };
    enum Role { KindRole = Qt::UserRole + 1, FlatIndexRole, PortRole, DividerRole };

    using QAbstractListModel::QAbstractListModel;

    // PINNED rows, then ACTIVE rows, with headers only when both sections have rows.
    static QList<Item> itemsFor(const PortList& pinned, const QList<bool>& pinnedActive,
                                const PortList& active);

    // A remote host's section: its header (the host and, unless connected, its state) and rows,
    // which have no star (pins are this machine's ports).
    static void appendRemoteSection(QList<Item>& items, const QString& host, const QString& state,
                                    const PortList& ports);

    void setItems(QList<Item> items);
    const QList<Item>& items() const { return list; }
    const Item& item(int row) const { return list.at(row); }
    // The model row of a flat index, or -1.
    int rowOfFlatIndex(int flatIndex) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<Item> list;
    QList<int> rowOfFlat;
};

} // namespace vettra
