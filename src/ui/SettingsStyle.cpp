/*
 * Picks the support page's address and keeps a label's text in its system colour. The constructor,
 * setTone and palette or parent changes all lead to applyTone, which resolves the tone against the
 * current palette.
 */
#include "ui/SettingsStyle.h"

#include "stores/Defaults.h"

#include <QEvent>

namespace vettra {
QUrl supportPageUrl(const Defaults& defaults) {
    const QUrl fallback(QString(Settings::supportURL.fallback));
    const QUrl url(defaults.value(Settings::supportURL).trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // A bare host name without a scheme parses as a path, so its host is empty and the fallback is
    // used.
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

void SettingsLabel::setTone(SystemColor tone) {
    colorTone = tone;
    applyTone();
}

void SettingsLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new parent can bring another inherited palette, so the tone is resolved again then too.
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
    // The palette is set only when the colour differs, which spares needless change events.
    if (pal.color(QPalette::WindowText) != wanted) {
        pal.setColor(QPalette::WindowText, wanted);
        pal.setColor(QPalette::Text, wanted);
        setPalette(pal);
    }
    applying = false;
}

} // namespace vettra
