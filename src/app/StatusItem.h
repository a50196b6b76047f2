#pragma once

#include "app/AppServices.h"

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

#include <QSystemTrayIcon>

namespace vettra {

class StatusNotifierItem;

// The tray icon: the monochrome symbol, drawn in the tray's ink (not the application's), with the
// system orange dot to its right while the badge is on. Where a StatusNotifierItem watcher runs
// it is an item of Vettra's own on the session bus, which keeps the point where the host
// activated it; elsewhere it is Qt's tray icon (XEmbed). An activation runs onActivated.
class StatusItem : public QObject, public TrayItem {
    Q_OBJECT
public:
    static inline const QString symbolResource = QStringLiteral(":/icons/tray-icon.svg");

    // connectionName: the bus connection the item is served on (the session bus when empty).
    explicit StatusItem(std::function<void()> onActivated, QObject* parent = nullptr,
                        const QString& connectionName = QString());
    ~StatusItem() override;

    void setBadgeVisible(bool visible) override;
    // The embedded icon's geometry (XEmbed), or a 1 × 1 square at the point where the host last
    // activated the item; empty when neither is known.
    QRect geometry() const override;
    bool hasHost() const override;
    void setOnHostChanged(std::function<void()> action) override {
        onHostChanged = std::move(action);
    }

    bool isBadgeVisible() const { return badge; }
    // Qt's tray icon while it stands for Vettra (no watcher on the bus), else null.
    QSystemTrayIcon* trayIcon() const { return tray; }
    StatusNotifierItem* notifierItem() const { return item.get(); }
    // The icon as it is shown now, whichever of the two shows it.
    QIcon currentIcon() const { return shownIcon; }

    // Whether the tray's bar is dark: GNOME's top bar is black whatever the theme; elsewhere
    // the tray follows the desktop's colours, which the application's palette follows too.
    static bool isTrayDark();

    // The icon at one square size: the symbol alone (centred), or the symbol left of the dot.
    // A missing symbol leaves the dot alone.
    static QPixmap render(int size, bool withDot, bool darkPanel,
                          const QString& symbol = symbolResource);
    static QIcon icon(bool withDot, bool darkPanel, const QString& symbol = symbolResource);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void redraw();
    void activatedAt(QPoint at);
    // Shows Qt's tray icon while no watcher holds the item's registration, hides it otherwise.
    void chooseHost();

    QString connection;
    std::unique_ptr<StatusNotifierItem> item;
    QPointer<QSystemTrayIcon> tray;
    QTimer lookForTray;
    std::function<void()> onActivated;
    std::function<void()> onHostChanged;
    QIcon shownIcon;
    QPoint activationPoint;
    bool hasActivationPoint = false;
    bool badge = false;
    bool hostKnown = false;
    bool hadHost = false;
};

} // namespace vettra
