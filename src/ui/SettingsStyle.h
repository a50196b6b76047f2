#pragma once

#include "platform/SystemColors.h"

#include <QFont>
#include <QLabel>
#include <QString>
#include <QUrl>

namespace vettra {

class Defaults;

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
