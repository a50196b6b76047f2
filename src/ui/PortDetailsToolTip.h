#pragma once

#include "scanner/PortProcess.h"

#include <QString>
#include <QStringList>

namespace vettra {

// What the panel tells about a listener beyond its row: the details of its process.
namespace PortDetailsToolTip {

struct Line {
    QString label; // empty for the heading line
    QString value;
};

// The lines for the record: the name with its project, then command, folder, branch, user,
// start, unit and container where known, then each other process that holds the port. Empty
// when the record carries neither details nor other holders.
QList<Line> lines(const PortProcess& record);

// The lines as a tooltip, after firstLine when it is not empty. Every value is escaped: names of
// folders, branches and containers are chosen by others and must not become markup. Plain
// firstLine alone when there are no details.
QString text(const PortProcess& record, const QString& firstLine = QString());

} // namespace PortDetailsToolTip

} // namespace vettra
