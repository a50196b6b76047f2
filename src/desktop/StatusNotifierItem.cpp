#include "desktop/StatusNotifierItem.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QtEndian>

namespace vettra {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString itemPath = QStringLiteral("/StatusNotifierItem");
const QString gnomeShellService = QStringLiteral("org.gnome.Shell");

QDBusConnection bus(const QString& name) {
    return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

} // namespace

// One picture of the icon as the protocol carries it: width, height and ARGB32 pixels in
// network byte order, row by row.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray data;
};
using SniPixmaps = QList<SniPixmap>;

// The tooltip: an icon name, its pictures, a title and a body.
struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.data;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

} // namespace vettra

Q_DECLARE_METATYPE(vettra::SniPixmap)
Q_DECLARE_METATYPE(vettra::SniToolTip)

namespace vettra {

namespace {

SniPixmap toPixmap(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    SniPixmap pixmap;
    pixmap.width = argb.width();
    pixmap.height = argb.height();
    pixmap.data.resize(qsizetype(argb.width()) * argb.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.data.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x, out += 4)
            qToBigEndian(row[x], out);
    }
    return pixmap;
}

} // namespace

// The item's interface on the bus; every call lands in the StatusNotifierItem that owns it.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ empty)
    Q_PROPERTY(QString IconName READ empty)
    Q_PROPERTY(vettra::SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(vettra::SniPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(vettra::SniPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(vettra::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* owner)
        : QDBusAbstractAdaptor(owner)
        , item(owner) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return item->id; }
    QString title() const { return item->title; }
    QString status() const {
        return item->active ? QStringLiteral("Active") : QStringLiteral("Passive");
    }
    int windowId() const { return 0; }
    QString empty() const { return {}; }
    SniPixmaps iconPixmap() const {
        SniPixmaps result;
        for (const QImage& image : item->icons)
            result.append(toPixmap(image));
        return result;
    }
    SniPixmaps noPixmaps() const { return {}; }
    SniToolTip toolTip() const { return SniToolTip{QString(), {}, item->title, QString()}; }
    // A click asks for Activate, not for a menu: the panel holds everything.
    bool itemIsMenu() const { return false; }
    // The name hosts know for "no menu of its own" (they send ContextMenu instead).
    QDBusObjectPath menu() const { return QDBusObjectPath(QStringLiteral("/NO_DBUSMENU")); }

public slots:
    void Activate(int x, int y) {
        emit item->activated(QPoint(x, y));
        // GNOME's AppIndicator extension sends Activate for a single click only as long as it
        // has never seen one succeed (it counts the press and the release as the two clicks of
        // a double click); once one has, it waits for a double click, so every other click on
        // the icon would open nothing. Answering its Activate with an error keeps each single
        // click an activation; the item has acted on it all the same.
        if (calledByGnomeShell())
            item->sendErrorReply(QStringLiteral("org.kde.StatusNotifierItem.Error.ActivateAgain"),
                                 QStringLiteral("activated; a single click activates again"));
    }
    void SecondaryActivate(int x, int y) { emit item->secondaryActivated(QPoint(x, y)); }
    void ContextMenu(int x, int y) { emit item->contextMenuRequested(QPoint(x, y)); }
    void Scroll(int delta, const QString& orientation) {
        emit item->scrolled(
            delta, orientation.compare(QLatin1String("horizontal"), Qt::CaseInsensitive) == 0
                       ? Qt::Horizontal
                       : Qt::Vertical);
    }

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    bool calledByGnomeShell() const {
        // Qt gives the call's context to the item, not to its adaptor.
        if (!item->calledFromDBus())
            return false;
        QDBusConnectionInterface* dbus = item->QDBusContext::connection().interface();
        return dbus && dbus->serviceOwner(gnomeShellService).value() == item->message().service();
    }

    StatusNotifierItem* item;
};

StatusNotifierItem::StatusNotifierItem(const QString& itemId, const QString& connectionName,
                                       QObject* parent)
    : QObject(parent)
    , connection(connectionName)
    , id(itemId)
    , title(itemId) {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();

    static int counter = 0;
    service = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                  .arg(QCoreApplication::applicationPid())
                  .arg(++counter);
    adaptor = new StatusNotifierItemAdaptor(this);
    QDBusConnection c = bus(connection);
    if (!c.isConnected())
        return;
    served = c.registerObject(itemPath, this) && c.registerService(service);
    if (!served) {
        c.unregisterObject(itemPath);
        return;
    }
    auto* watcher =
        new QDBusServiceWatcher(watcherService, c, QDBusServiceWatcher::WatchForOwnerChange);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // A watcher that comes (or takes the place of one that went) knows nothing of
                // the items registered with the one before.
                setRegistered(false);
                if (!owner.isEmpty())
                    registerWithWatcher();
            });
    watch.reset(watcher);
    registerWithWatcher();
}

StatusNotifierItem::~StatusNotifierItem() {
    if (!served)
        return;
    QDBusConnection c = bus(connection);
    c.unregisterService(service);
    c.unregisterObject(itemPath);
}

bool StatusNotifierItem::isServed() const {
    return served;
}

bool StatusNotifierItem::watcherPresent(const QString& connectionName) {
    QDBusConnection c = bus(connectionName);
    QDBusConnectionInterface* dbus = c.isConnected() ? c.interface() : nullptr;
    return dbus && dbus->isServiceRegistered(watcherService).value();
}

void StatusNotifierItem::registerWithWatcher() {
    if (!served)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        watcherService, watcherPath, watcherService, QStringLiteral("RegisterStatusNotifierItem"));
    call << service;
    auto* pending = new QDBusPendingCallWatcher(bus(connection).asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                answer->deleteLater();
                // No watcher (yet), or one that refused: wait for the next one to appear.
                setRegistered(!answer->isError());
            });
}

void StatusNotifierItem::setRegistered(bool value) {
    if (registered == value)
        return;
    registered = value;
    emit registrationChanged(value);
}

void StatusNotifierItem::setIcon(const QList<QImage>& sizes) {
    icons = sizes;
    auto* a = static_cast<StatusNotifierItemAdaptor*>(adaptor);
    emit a->NewIcon();
}

void StatusNotifierItem::setToolTip(const QString& text) {
    if (title == text)
        return;
    title = text;
    auto* a = static_cast<StatusNotifierItemAdaptor*>(adaptor);
    emit a->NewTitle();
    emit a->NewToolTip();
}

void StatusNotifierItem::setActive(bool value) {
    if (active == value)
        return;
    active = value;
    auto* a = static_cast<StatusNotifierItemAdaptor*>(adaptor);
    emit a->NewStatus(a->status());
}

} // namespace vettra

#include "StatusNotifierItem.moc"
