#pragma once

#include <QDBusContext>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>

namespace vettra {

// Vettra's own item in a StatusNotifierItem tray (KDE Plasma, GNOME's AppIndicator extension,
// waybar, ...), served over the session bus: unlike Qt's tray icon, it keeps the point where the
// host activated it, which is the only word a host gives of where the tray is.
//
// It owns a bus name of its own ("org.kde.StatusNotifierItem-PID-N"), serves the item at
// /StatusNotifierItem and registers it with org.kde.StatusNotifierWatcher whenever a watcher is
// on the bus, again when a new watcher takes its place. The connection is a name of a
// QDBusConnection (the session bus when empty), so that tests can use a bus of their own.
class StatusNotifierItem : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit StatusNotifierItem(const QString& id, const QString& connectionName = QString(),
                                QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Whether the item is on the bus (false when there is no bus or its name was refused).
    bool isServed() const;
    // Whether a watcher has taken the item's registration (and a host may show it).
    bool isRegistered() const { return registered; }
    QString serviceName() const { return service; }

    // The icon at several sizes (drawn for the tray's colours), the tooltip's title, and whether
    // the item wants to be seen ("Active") or may be tucked away ("Passive").
    void setIcon(const QList<QImage>& sizes);
    void setToolTip(const QString& title);
    void setActive(bool active);

    // Whether a watcher is on the connection now (asked of the bus, not remembered).
    static bool watcherPresent(const QString& connectionName = QString());

signals:
    // A host's Activate (a primary click), SecondaryActivate (a middle click) and ContextMenu
    // (a right click), with the point the host gave: screen coordinates of the click or of the
    // icon, as the host sees them.
    void activated(QPoint at);
    void secondaryActivated(QPoint at);
    void contextMenuRequested(QPoint at);
    // A wheel turn over the icon.
    void scrolled(int delta, Qt::Orientation orientation);
    // A watcher took the registration (true) or went away (false).
    void registrationChanged(bool registered);

private:
    friend class StatusNotifierItemAdaptor;
    void registerWithWatcher();
    void setRegistered(bool value);

    QString connection;
    QString service;
    QString id;
    QString title;
    bool active = true;
    bool registered = false;
    bool served = false;
    QList<QImage> icons;
    std::unique_ptr<QObject> watch;
    QObject* adaptor = nullptr;
};

} // namespace vettra
