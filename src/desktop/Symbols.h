#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QPainter;
class QRectF;

namespace vettra::Symbols {

// Draws the named symbol ("star.fill", "network", "lock.fill", "r.circle.fill", …) tinted with
// colour, centred in rect, at the given point size and weight. Unknown names draw nothing and
// return false.
bool paint(QPainter* painter, const QRectF& rect, const QString& name, qreal pointSize,
           const QColor& color, QFont::Weight weight = QFont::Normal);

// The same symbol as a pixmap sized to fit the glyph (for buttons and labels).
QPixmap pixmap(const QString& name, qreal pointSize, const QColor& color,
               QFont::Weight weight = QFont::Normal, qreal devicePixelRatio = 1.0);

bool has(const QString& name);

// Symbols are sized in pixels; this is the pixel size of text set at `points` on the screen's
// logical dpi, so a symbol beside a text can match it.
qreal pixelsForPoints(qreal points);

// Every name that draws something, sorted (for previews and checks).
QStringList names();

} // namespace vettra::Symbols
