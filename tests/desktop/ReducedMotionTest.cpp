// Reduced motion as GNOME asks for it: "enable-animations" read through the desktop portal's
// settings and followed when it changes, on a private session bus with a portal of the test's
// own that speaks the portal's interface.
#include "desktop/ReducedMotion.h"

#include "TestEnvironment.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

using namespace vettra;

namespace {

class PortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    bool animations = false;
    int reads = 0;

public slots:
    // As the portal answers Read: the value in a variant, inside the reply's variant.
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        if (group != QLatin1String("org.gnome.desktop.interface") ||
            key != QLatin1String("enable-animations"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(animations)));
    }
};

// The portal on a connection of its own, as the real one is another process.
QDBusConnection portalBus() {
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal"));
}

void announce(const QString& group, const QString& key, const QVariant& value) {
    QDBusMessage changed = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    changed << group << key << QVariant::fromValue(QDBusVariant(value));
    portalBus().send(changed);
}

TEST(ReducedMotion, FollowsGnomesAnimationSwitchThroughThePortal) {
    QDBusConnection bus = portalBus();
    ASSERT_TRUE(bus.isConnected());
    PortalSettings portal;
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    // The first question starts the read; until the answer, motion stays on.
    EXPECT_FALSE(ReducedMotion::isRequested());
    ASSERT_TRUE(test::waitFor([&] { return ReducedMotion::isRequested(); }))
        << "animations off was not read (" << portal.reads << " reads)";

    // Changes are followed; other keys and values that are not booleans change nothing.
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
             true);
    ASSERT_TRUE(test::waitFor([&] { return !ReducedMotion::isRequested(); }));
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme"), false);
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
             QStringLiteral("no"));
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
             false);
    ASSERT_TRUE(test::waitFor([&] { return ReducedMotion::isRequested(); }));
    EXPECT_EQ(portal.reads, 1);

    // A decision of the application's own wins over the desktop's.
    ReducedMotion::setOverride(false);
    EXPECT_FALSE(ReducedMotion::isRequested());
    ReducedMotion::setOverride(std::nullopt);
    EXPECT_TRUE(ReducedMotion::isRequested());
}

} // namespace

#include "ReducedMotionTest.moc"
