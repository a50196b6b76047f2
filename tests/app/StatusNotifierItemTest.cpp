// Vettra's tray item as a StatusNotifierItem host and watcher see it, on a private session bus:
// a watcher of the test's own takes the registration (and goes, and a new one comes), a host
// reads the properties over the bus and activates the item at a point, which the tray item keeps
// for the panel.
#include "desktop/StatusNotifierItem.h"
#include "app/StatusItem.h"

#include "TestEnvironment.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;
using vettra::test::waitFor;

namespace {

const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");

// What a watcher keeps: the names of the items registered with it. One that refuses answers
// every registration with an error, as a broken watcher might.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
public:
    explicit FakeWatcher(const QString& connectionName, bool refuse = false)
        : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
        , refusing(refuse) {
        bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                           QDBusConnection::ExportAllSlots);
        registeredName = bus.registerService(watcherName);
    }
    ~FakeWatcher() override { leave(); }
    void leave() {
        if (!bus.isConnected())
            return;
        bus.unregisterService(watcherName);
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(bus.name());
    }

    QDBusConnection bus;
    bool refusing;
    bool registeredName = false;
    QStringList items;

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        if (refusing) {
            bus.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("no")));
            return;
        }
        items.append(service);
    }
};

class StatusListener : public QObject {
    Q_OBJECT
public:
    QStringList statuses;
public slots:
    void newStatus(const QString& status) { statuses.append(status); }
};

// A host's view of the item: properties read and methods called over the bus.
class Host {
public:
    explicit Host(const QString& service)
        : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("host")))
        , item(service) {}
    ~Host() { QDBusConnection::disconnectFromBus(QStringLiteral("host")); }

    QVariant property(const QString& name) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            item, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << name;
        const QDBusMessage answer = bus.call(get, QDBus::BlockWithGui);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
            return {};
        return answer.arguments().constFirst().value<QDBusVariant>().variant();
    }
    QDBusMessage answer(const QString& method, const QVariantList& arguments) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.kde.StatusNotifierItem"), method);
        message.setArguments(arguments);
        return bus.call(message, QDBus::BlockWithGui);
    }
    bool call(const QString& method, const QVariantList& arguments) {
        return answer(method, arguments).type() == QDBusMessage::ReplyMessage;
    }
    // IconPixmap as a host decodes it: (width, height, ARGB bytes) for each size.
    struct Pixmap {
        int width = 0, height = 0;
        QByteArray data;
    };
    QList<Pixmap> pixmaps(const QString& name) {
        QList<Pixmap> result;
        const QVariant value = property(name);
        if (!value.canConvert<QDBusArgument>())
            return result;
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            Pixmap p;
            argument.beginStructure();
            argument >> p.width >> p.height >> p.data;
            argument.endStructure();
            result.append(p);
        }
        argument.endArray();
        return result;
    }

    QDBusConnection bus;
    QString item;
};

} // namespace

TEST(StatusNotifierItem, RegistersWithEachWatcherAndPassesOnTheHostsPoint) {
    StatusNotifierItem item(QStringLiteral("vettra"));
    ASSERT_TRUE(item.isServed());
    EXPECT_FALSE(item.isRegistered()) << "no watcher yet";
    EXPECT_FALSE(StatusNotifierItem::watcherPresent());

    // A watcher that comes later gets the registration.
    auto watcher = std::make_unique<FakeWatcher>(QStringLiteral("watcher1"));
    ASSERT_TRUE(watcher->registeredName);
    ASSERT_TRUE(waitFor([&] { return item.isRegistered(); }));
    EXPECT_EQ(watcher->items, QStringList{item.serviceName()});
    EXPECT_TRUE(StatusNotifierItem::watcherPresent());

    Host host(item.serviceName());
    QSignalSpy activated(&item, &StatusNotifierItem::activated);
    QSignalSpy secondary(&item, &StatusNotifierItem::secondaryActivated);
    QSignalSpy menu(&item, &StatusNotifierItem::contextMenuRequested);
    QSignalSpy scrolled(&item, &StatusNotifierItem::scrolled);
    ASSERT_TRUE(host.call(QStringLiteral("Activate"), {1062, 778}));
    ASSERT_TRUE(host.call(QStringLiteral("SecondaryActivate"), {-5, 3}));
    ASSERT_TRUE(host.call(QStringLiteral("ContextMenu"), {1200, 10}));
    ASSERT_TRUE(host.call(QStringLiteral("Scroll"), {120, QStringLiteral("Horizontal")}));
    ASSERT_TRUE(waitFor([&] { return scrolled.size() == 1; }));
    ASSERT_EQ(activated.size(), 1);
    EXPECT_EQ(activated.at(0).at(0).toPoint(), QPoint(1062, 778));
    ASSERT_EQ(secondary.size(), 1);
    EXPECT_EQ(secondary.at(0).at(0).toPoint(), QPoint(-5, 3));
    ASSERT_EQ(menu.size(), 1);
    EXPECT_EQ(menu.at(0).at(0).toPoint(), QPoint(1200, 10));
    EXPECT_EQ(scrolled.at(0).at(0).toInt(), 120);
    EXPECT_EQ(scrolled.at(0).at(1).value<Qt::Orientation>(), Qt::Horizontal);
    EXPECT_FALSE(host.call(QStringLiteral("Activate"), {QStringLiteral("x"), 1}))
        << "arguments of the wrong type are refused";
    EXPECT_EQ(activated.size(), 1);

    // The watcher goes (the tray restarts): the item knows, and registers with the next one.
    watcher.reset();
    ASSERT_TRUE(waitFor([&] { return !item.isRegistered(); }));
    auto next = std::make_unique<FakeWatcher>(QStringLiteral("watcher2"));
    ASSERT_TRUE(waitFor([&] { return item.isRegistered(); }));
    EXPECT_EQ(next->items, QStringList{item.serviceName()});
    next.reset();

    // One that refuses the registration is no host.
    FakeWatcher refusing(QStringLiteral("watcher3"), true);
    ASSERT_TRUE(waitFor([&] { return StatusNotifierItem::watcherPresent(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(test::waitFor([&] {
        QCoreApplication::processEvents();
        return !item.isRegistered();
    }));
    EXPECT_TRUE(refusing.items.isEmpty());
}

// GNOME's AppIndicator extension sends Activate for a single click only until one has
// succeeded; the item acts on each of its activations and answers them with an error, so that the
// next single click activates again. Other hosts get a plain answer.
TEST(StatusNotifierItem, GnomeShellsActivationsActAndAreAnsweredSoThatTheNextClickActivates) {
    StatusNotifierItem item(QStringLiteral("vettra"));
    ASSERT_TRUE(item.isServed());
    Host host(item.serviceName());
    QSignalSpy activated(&item, &StatusNotifierItem::activated);
    ASSERT_TRUE(host.call(QStringLiteral("Activate"), {10, 20}));
    ASSERT_TRUE(host.bus.registerService(QStringLiteral("org.gnome.Shell")));
    for (int click = 0; click < 2; ++click) {
        const QDBusMessage answer = host.answer(QStringLiteral("Activate"), {1200, 12});
        EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage);
        EXPECT_NE(answer.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"))
            << "the extension stops activating an item without the method";
    }
    ASSERT_EQ(activated.size(), 3);
    EXPECT_EQ(activated.at(2).at(0).toPoint(), QPoint(1200, 12));
    // Its other calls are answered as for anyone.
    EXPECT_TRUE(host.call(QStringLiteral("SecondaryActivate"), {1200, 12}));
    ASSERT_TRUE(host.bus.unregisterService(QStringLiteral("org.gnome.Shell")));
    EXPECT_TRUE(host.call(QStringLiteral("Activate"), {1200, 12}));
    EXPECT_EQ(activated.size(), 4);
}

TEST(StatusNotifierItem, AHostReadsTheIconTheTooltipAndTheStatus) {
    StatusNotifierItem item(QStringLiteral("vettra"));
    ASSERT_TRUE(item.isServed());
    Host host(item.serviceName());

    // Pixels go out as ARGB in network byte order, not premultiplied, row by row.
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0xff, 0x10, 0x20, 0xff));
    image.setPixel(1, 0, qRgba(0x00, 0x00, 0xff, 0x80));
    QImage large(22, 22, QImage::Format_ARGB32_Premultiplied);
    large.fill(Qt::white);
    item.setIcon({image, large});
    const QList<Host::Pixmap> pixmaps = host.pixmaps(QStringLiteral("IconPixmap"));
    ASSERT_EQ(pixmaps.size(), 2);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].height, 1);
    EXPECT_EQ(pixmaps[0].data, QByteArray::fromHex("ffff1020"
                                                   "800000ff"));
    EXPECT_EQ(pixmaps[1].width, 22);
    EXPECT_EQ(pixmaps[1].data.size(), 22 * 22 * 4);
    EXPECT_TRUE(host.pixmaps(QStringLiteral("AttentionIconPixmap")).isEmpty());

    EXPECT_EQ(host.property(QStringLiteral("Id")).toString(), QStringLiteral("vettra"));
    EXPECT_EQ(host.property(QStringLiteral("Category")).toString(),
              QStringLiteral("ApplicationStatus"));
    EXPECT_EQ(host.property(QStringLiteral("IconName")).toString(), QString())
        << "hosts must use the pixmaps, drawn for the bar";
    EXPECT_EQ(host.property(QStringLiteral("ItemIsMenu")).toBool(), false)
        << "a click must be an Activate";
    EXPECT_EQ(host.property(QStringLiteral("Menu")).value<QDBusObjectPath>().path(),
              QStringLiteral("/NO_DBUSMENU"));

    item.setToolTip(QStringLiteral("Vettra: 3 ports"));
    EXPECT_EQ(host.property(QStringLiteral("Title")).toString(), QStringLiteral("Vettra: 3 ports"));
    const QVariant tip = host.property(QStringLiteral("ToolTip"));
    ASSERT_TRUE(tip.canConvert<QDBusArgument>());
    {
        const QDBusArgument argument = tip.value<QDBusArgument>();
        QString iconName, title, text;
        argument.beginStructure();
        argument >> iconName;
        argument.beginArray();
        while (!argument.atEnd()) {
            argument.beginStructure();
            int w = 0, h = 0;
            QByteArray d;
            argument >> w >> h >> d;
            argument.endStructure();
        }
        argument.endArray();
        argument >> title >> text;
        argument.endStructure();
        EXPECT_EQ(title, QStringLiteral("Vettra: 3 ports"));
    }

    // The status, and the signal a host follows it by.
    StatusListener listener;
    ASSERT_TRUE(host.bus.connect(item.serviceName(), QStringLiteral("/StatusNotifierItem"),
                                 QStringLiteral("org.kde.StatusNotifierItem"),
                                 QStringLiteral("NewStatus"), &listener, SLOT(newStatus(QString))));
    EXPECT_EQ(host.property(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    item.setActive(false);
    EXPECT_EQ(host.property(QStringLiteral("Status")).toString(), QStringLiteral("Passive"));
    item.setActive(true);
    EXPECT_EQ(host.property(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_TRUE(waitFor([&] { return listener.statuses.size() == 2; }));
    EXPECT_EQ(listener.statuses,
              (QStringList{QStringLiteral("Passive"), QStringLiteral("Active")}));
}

TEST(StatusItem, KeepsTheHostsPointAndKnowsWhetherAnyTrayShowsIt) {
    int activations = 0;
    StatusItem tray([&] { ++activations; });
    std::vector<bool> hostSeen;
    tray.setOnHostChanged([&] { hostSeen.push_back(tray.hasHost()); });

    // No watcher, and no XEmbed tray on this platform: nothing shows the icon.
    EXPECT_FALSE(tray.hasHost());
    EXPECT_NE(tray.trayIcon(), nullptr) << "Qt's tray icon waits for an XEmbed tray";

    FakeWatcher watcher(QStringLiteral("watcher4"));
    ASSERT_TRUE(waitFor([&] { return tray.hasHost(); })) << "the watcher that came was not used";
    EXPECT_EQ(tray.trayIcon(), nullptr) << "Qt's tray icon would be a second item";
    EXPECT_EQ(hostSeen, std::vector<bool>{true});
    EXPECT_TRUE(tray.geometry().isEmpty()) << "no point before the first activation";

    ASSERT_EQ(watcher.items.size(), 1);
    Host host(watcher.items.constFirst());
    ASSERT_TRUE(host.call(QStringLiteral("Activate"), {1062, 778}));
    ASSERT_TRUE(waitFor([&] { return activations == 1; }));
    EXPECT_EQ(tray.geometry(), QRect(1062, 778, 1, 1));
    // A host that does not say where (0, 0): the point is not made up.
    ASSERT_TRUE(host.call(QStringLiteral("ContextMenu"), {0, 0}));
    ASSERT_TRUE(waitFor([&] { return activations == 2; }));
    EXPECT_TRUE(tray.geometry().isEmpty());

    // The badge reaches the host as a new icon with the orange dot.
    const QList<Host::Pixmap> before = host.pixmaps(QStringLiteral("IconPixmap"));
    tray.setBadgeVisible(true);
    const QList<Host::Pixmap> after = host.pixmaps(QStringLiteral("IconPixmap"));
    ASSERT_FALSE(after.isEmpty());
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after.constFirst().data, before.constFirst().data);

    watcher.leave();
    ASSERT_TRUE(waitFor([&] { return !tray.hasHost(); }));
    EXPECT_EQ(hostSeen, (std::vector<bool>{true, false}));
}

#include "StatusNotifierItemTest.moc"
