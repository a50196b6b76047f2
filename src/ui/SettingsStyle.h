#pragma once

#include "platform/SystemColors.h"

#include <QFont>
#include <QLabel>
#include <QString>
#include <QUrl>

namespace vettra {

class Defaults;

// Text styles of the settings panel and the welcome view, scaled from the application font so
// that they keep their proportions to the body text on any desktop.
namespace SettingsFonts {
QFont body();
QFont callout();
QFont subheadline();
QFont caption();
QFont caption2();
QFont title2();
QFont withWeight(QFont font, QFont::Weight weight);
// A symbol of the given size on the same ladder, in the pixels symbols are drawn in, so that it
// reads at the size of text of that many points.
qreal symbolPixels(qreal macPoints);
} // namespace SettingsFonts

// Where the donation page lives: the "supportURL" key when it holds a web address, ours otherwise.
// Only http and https addresses are opened, so a stored value cannot launch another handler.
inline constexpr const char* supportUrlKey = "supportURL";
inline constexpr const char* defaultSupportUrl = "https://ko-fi.com/vettra";
QUrl supportPageUrl(const Defaults& defaults);

// A label drawn in one of the system foreground colours, following light and dark palettes.
class SettingsLabel : public QLabel {
    Q_OBJECT
public:
    SettingsLabel(const QString& text, SystemColor tone, const QFont& font,
                  QWidget* parent = nullptr);

    SystemColor tone() const { return colorTone; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();

    SystemColor colorTone;
    bool applying = false;
};

} // namespace vettra
