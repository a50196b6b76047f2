#pragma once

#include "desktop/SystemColors.h"

#include <QFont>
#include <QLabel>
#include <QString>
#include <QUrl>

namespace vettra {

class Defaults;

// Where the donation page lives: the stored address when it is a web address, the setting's
// fallback otherwise. Only http and https addresses are opened, so a stored value cannot launch
// another handler.
QUrl supportPageUrl(const Defaults& defaults);

// A label drawn in one of the system foreground colours, following light and dark palettes.
class SettingsLabel : public QLabel {
    Q_OBJECT
public:
    SettingsLabel(const QString& text, SystemColor tone, const QFont& font,
                  QWidget* parent = nullptr);

    SystemColor tone() const { return colorTone; }
    void setTone(SystemColor tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();

    SystemColor colorTone;
    bool applying = false;
};

} // namespace vettra
