#include "desktop/ReducedMotion.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QStyle>

namespace vettra::ReducedMotion {
namespace {

const char* const portalService = "org.freedesktop.portal.Desktop";
const char* const portalPath = "/org/freedesktop/portal/desktop";
const char* const settingsInterface = "org.freedesktop.portal.Settings";
const char* const gnomeInterface = "org.gnome.desktop.interface";
const char* const animationsKey = "enable-animations";

std::optional<bool> forced;

// The portal hands the value inside a variant; Read wraps that once more.
std::optional<bool> unwrapBool(QVariant value) {
    for (int depth = 0; depth < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

} // namespace

// Follows the portal's copy of GNOME's animation switch: one read in the background, then
// every change the portal announces.
class PortalWatch : public QObject {
    Q_OBJECT
public:
    bool animationsOff = false;

    PortalWatch() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        bus.connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                    QString::fromLatin1(settingsInterface), QStringLiteral("SettingChanged"), this,
                    SLOT(settingChanged(QDBusMessage)));
        QDBusMessage read = QDBusMessage::createMethodCall(
            QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
            QString::fromLatin1(settingsInterface), QStringLiteral("Read"));
        read << QString::fromLatin1(gnomeInterface) << QString::fromLatin1(animationsKey);
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 5000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* call) {
                    const QDBusMessage reply = call->reply();
                    if (reply.type() == QDBusMessage::ReplyMessage &&
                        !reply.arguments().isEmpty()) {
                        if (const auto on = unwrapBool(reply.arguments().constFirst()))
                            animationsOff = !*on;
                    }
                    call->deleteLater();
                });
    }

public slots:
    // SettingChanged(namespace, key, value), taken apart by hand so that a malformed signal is
    // ignored rather than refused at connection time.
    void settingChanged(const QDBusMessage& message) {
        const QVariantList args = message.arguments();
        if (args.size() != 3 || args.at(0).toString() != QLatin1String(gnomeInterface) ||
            args.at(1).toString() != QLatin1String(animationsKey))
            return;
        if (const auto on = unwrapBool(args.at(2)))
            animationsOff = !*on;
    }
};

bool isRequested() {
    if (forced)
        return *forced;
    if (QApplication::style() &&
        QApplication::style()->styleHint(QStyle::SH_Widget_Animation_Duration) == 0)
        return true;
    if (!qApp)
        return false;
    // Started on first use and kept for the run, on the main thread.
    static PortalWatch* watch = [] {
        auto* w = new PortalWatch;
        w->setParent(qApp);
        return w;
    }();
    return watch->animationsOff;
}

void setOverride(std::optional<bool> reduced) {
    forced = reduced;
}

} // namespace vettra::ReducedMotion

#include "ReducedMotion.moc"
