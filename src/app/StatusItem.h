#pragma once

#include "app/AppServices.h"

#include <QIcon>
#include <QObject>
#include <QPixmap>

#include <functional>

class QSystemTrayIcon;

namespace vettra {

// The tray icon: the monochrome symbol, tinted to suit a light or a dark panel, with the system
// orange dot to its right while the badge is on. A left click runs onActivated.
class StatusItem : public QObject, public TrayItem {
    Q_OBJECT
public:
    static inline const QString symbolResource = QStringLiteral(":/icons/tray-icon.svg");

    explicit StatusItem(std::function<void()> onActivated, QObject* parent = nullptr);
    ~StatusItem() override;

    void setBadgeVisible(bool visible) override;
    QRect geometry() const override;

    bool isBadgeVisible() const { return badge; }
    QSystemTrayIcon* trayIcon() const { return tray; }

    // The icon at one square size: the symbol alone (centred), or the symbol left of the dot.
    // A missing symbol leaves the dot alone.
    static QPixmap render(int size, bool withDot, bool darkPanel,
                          const QString& symbol = symbolResource);
    static QIcon icon(bool withDot, bool darkPanel, const QString& symbol = symbolResource);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void redraw();

    QSystemTrayIcon* tray;
    std::function<void()> onActivated;
    bool badge = false;
};

} // namespace vettra
