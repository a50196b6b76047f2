#include "ui/SettingsStyle.h"

#include "platform/Symbols.h"
#include "stores/Defaults.h"

#include <QApplication>
#include <QEvent>

#include <algorithm>

namespace vettra {
namespace SettingsFonts {
namespace {

// The Mac text styles are given in points relative to a 13 pt body; the application font stands
// in for the body here. Small styles keep a floor so that they stay legible.
QFont scaled(qreal macPoints, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    qreal base = font.pointSizeF();
    if (base <= 0)
        base = 10;
    font.setPointSizeF(std::max(7.5, base * macPoints / 13.0));
    font.setWeight(weight);
    return font;
}

} // namespace

QFont body() {
    return scaled(13);
}
QFont callout() {
    return scaled(12);
}
QFont subheadline() {
    return scaled(11);
}
QFont caption() {
    return scaled(10);
}
QFont caption2() {
    return scaled(9.5);
}
QFont title2() {
    return scaled(17, QFont::DemiBold);
}

QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

qreal symbolPixels(qreal macPoints) {
    return Symbols::pixelsForPoints(scaled(macPoints).pointSizeF());
}

} // namespace SettingsFonts

QUrl supportPageUrl(const Defaults& defaults) {
    const QUrl fallback(QString::fromLatin1(defaultSupportUrl));
    const std::optional<QString> stored = defaults.stringValue(QString::fromLatin1(supportUrlKey));
    if (!stored)
        return fallback;
    const QUrl url(stored->trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "https" && scheme != "http"))
        return fallback;
    return url;
}

SettingsLabel::SettingsLabel(const QString& text, SystemColor tone, const QFont& font,
                             QWidget* parent)
    : QLabel(text, parent)
    , colorTone(tone) {
    setFont(font);
    setTextFormat(Qt::PlainText);
    applyTone();
}

void SettingsLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
        applyTone();
}

void SettingsLabel::applyTone() {
    // Setting our own palette sends another PaletteChange; the flag ends that loop.
    if (applying)
        return;
    applying = true;
    QPalette pal = palette();
    const QColor wanted = systemColor(colorTone, pal);
    if (pal.color(QPalette::WindowText) != wanted) {
        pal.setColor(QPalette::WindowText, wanted);
        pal.setColor(QPalette::Text, wanted);
        setPalette(pal);
    }
    applying = false;
}

} // namespace vettra
