// Vettra on GNOME Shell 43 on Wayland as people run it: headless on a virtual monitor, with the
// AppIndicator extension that hosts tray items, and without it (Debian's and Fedora's default),
// where there is no tray at all. One session for each, the checks in sequence. Screenshots
// through the shell's own Screenshot interface, real input through Mutter's RemoteDesktop.
#include "DesktopSession.h"
#include "TestEnvironment.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace {

using vettra::test::changedArea;
using vettra::test::describe;
using vettra::test::DesktopSession;
using vettra::test::desktopWaitMs;
using vettra::test::waitFor;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;
constexpr unsigned evdevEscape = 1;
constexpr unsigned evdevLeftShift = 42;
constexpr int buttonLeft = 0x110;
const QString appIndicator = QStringLiteral("ubuntu-appindicators@ubuntu.com");

class GnomeDesktop : public ::testing::Test {
protected:
    // Boots GNOME Shell; an empty string when it runs, "skip:…" when it is not installed, else
    // what failed.
    QString boot(bool withAppIndicator) {
        if (const QString missing = DesktopSession::missingProgram(
                {QStringLiteral("gnome-shell"), QStringLiteral("gsettings"),
                 QStringLiteral("xmessage"), QStringLiteral("dbus-daemon"),
                 QStringLiteral("nsenter"), QStringLiteral("setpriv")});
            !missing.isEmpty())
            return QStringLiteral(
                       "skip:%1 is not installed (scripts/deps test installs GNOME Shell)")
                .arg(missing);
        if (withAppIndicator &&
            !QFileInfo::exists(QStringLiteral("/usr/share/gnome-shell/extensions/") + appIndicator))
            return QStringLiteral("skip:gnome-shell-extension-appindicator is not installed");
        if (const QString failed = session.begin(); !failed.isEmpty())
            return failed;
        vettra = session.executable(QStringLiteral(VETTRA_APP_PATH));
        if (vettra.isEmpty())
            return QStringLiteral("no copy of vettra for the session's user");

        // gnome-shell leaves without a system bus; one that lets everything through will do.
        session.writeFile(QStringLiteral("system.conf"),
                          QStringLiteral("<busconfig><type>system</type>"
                                         "<listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                                         "<policy context=\"default\"><allow user=\"*\"/>"
                                         "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                         "<allow receive_sender=\"*\"/></policy></busconfig>")
                              .arg(session.path(QStringLiteral("system_bus")))
                              .toUtf8());
        session.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
             QStringLiteral("--config-file=") + session.path(QStringLiteral("system.conf"))});
        if (!session.waitForSocket(QStringLiteral("system_bus")))
            return QStringLiteral("the stand-in system bus did not start");
        auto& env = session.env;
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + session.path(QStringLiteral("system_bus")));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));

        const QStringList settings[] = {
            {QStringLiteral("org.gnome.shell"), QStringLiteral("enabled-extensions"),
             withAppIndicator ? QStringLiteral("['%1']").arg(appIndicator) : QStringLiteral("[]")},
            {QStringLiteral("org.gnome.shell"), QStringLiteral("welcome-dialog-last-shown-version"),
             QStringLiteral("'999'")},
            {QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-hot-corners"),
             QStringLiteral("false")},
            // The "Screen Lock disabled" banner never times out without an input device.
            {QStringLiteral("org.gnome.desktop.notifications"), QStringLiteral("show-banners"),
             QStringLiteral("false")},
        };
        for (const QStringList& setting : settings)
            if (session.run(QStringLiteral("gsettings"),
                            QStringList{QStringLiteral("set")} + setting) != 0)
                return QStringLiteral("gsettings set ") + setting.join(QLatin1Char(' ')) +
                       QStringLiteral(" failed");

        // With XWayland, as GNOME runs by default: Vettra's panel goes through it to hang at the
        // tray.
        shell = session.start(QStringLiteral("gnome-shell"),
                              {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                               QStringLiteral("--wayland-display"), QStringLiteral("wayland-gn"),
                               QStringLiteral("--virtual-monitor"),
                               QStringLiteral("%1x%2").arg(screenWidth).arg(screenHeight)});
        if (!session.waitForSocket(QStringLiteral("wayland-gn")) ||
            !waitFor(
                [&] {
                    return session.bus().interface()->isServiceRegistered(
                        QStringLiteral("org.gnome.Shell.Screenshot"));
                },
                desktopWaitMs))
            return QStringLiteral("gnome-shell did not start: ") +
                   QString::fromLocal8Bit(shell->readAllStandardError().right(2000));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-gn"));
        // XWayland's display: the first socket in the session's own X folder.
        QByteArray sockets;
        if (!waitFor(
                [&] {
                    session.run(QStringLiteral("ls"), {QStringLiteral("/tmp/.X11-unix")}, &sockets);
                    return sockets.startsWith('X');
                },
                desktopWaitMs))
            return QStringLiteral("gnome-shell made no XWayland display");
        env.insert(QStringLiteral("DISPLAY"),
                   QStringLiteral(":") + QString::fromLatin1(sockets.split('\n').value(0).mid(1)));
        // Its clients authenticate with the cookie mutter leaves in the runtime folder.
        const QStringList cookies =
            QDir(session.path(QString()))
                .entryList({QStringLiteral(".mutter-Xwaylandauth.*")}, QDir::Files | QDir::Hidden);
        if (cookies.isEmpty())
            return QStringLiteral("gnome-shell left no cookie for XWayland");
        env.insert(QStringLiteral("XAUTHORITY"), session.path(cookies.constFirst()));
        session.exportEnvironment({QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("DISPLAY"),
                                   QStringLiteral("XAUTHORITY"),
                                   QStringLiteral("XDG_CURRENT_DESKTOP"),
                                   QStringLiteral("XDG_SESSION_TYPE")});

        // The shell's screenshots answer only callers with a bus name it knows.
        if (!session.bus().registerService(QStringLiteral("org.gnome.Screenshot")))
            return QStringLiteral("cannot take the name org.gnome.Screenshot");

        // Input: a remote desktop session. Its indicator takes a place in the top bar, so it
        // starts before the empty desktop's screenshot.
        const QDBusMessage created =
            QDBusInterface(QStringLiteral("org.gnome.Mutter.RemoteDesktop"),
                           QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                           QStringLiteral("org.gnome.Mutter.RemoteDesktop"), session.bus())
                .call(QStringLiteral("CreateSession"));
        if (created.type() == QDBusMessage::ErrorMessage || created.arguments().isEmpty())
            return QStringLiteral("no remote desktop session: ") + created.errorMessage();
        remote = std::make_unique<QDBusInterface>(
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"),
            created.arguments().value(0).value<QDBusObjectPath>().path(),
            QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), session.bus());
        const QDBusMessage started = remote->call(QStringLiteral("Start"));
        if (started.type() == QDBusMessage::ErrorMessage)
            return QStringLiteral("the remote desktop session did not start: ") +
                   started.errorMessage();
        // The first key after Start is lost.
        key(evdevLeftShift);
        return {};
    }

    QImage screenshot() {
        const QString file = session.path(QStringLiteral("shot.png"));
        QFile::remove(file);
        const QDBusMessage answer =
            QDBusInterface(QStringLiteral("org.gnome.Shell.Screenshot"),
                           QStringLiteral("/org/gnome/Shell/Screenshot"),
                           QStringLiteral("org.gnome.Shell.Screenshot"), session.bus())
                .call(QStringLiteral("Screenshot"), false, false, file);
        if (answer.type() == QDBusMessage::ErrorMessage || !answer.arguments().value(0).toBool())
            return {};
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }
    QImage settledScreenshot() {
        return vettra::test::settledScreenshot([this] { return screenshot(); });
    }
    // The top bar: the rows from the top that have its colour at the left edge.
    int barHeightOn(const QImage& shot) const {
        int rows = 0;
        while (rows < shot.height() / 4 && shot.pixel(1, rows) == shot.pixel(1, 0))
            ++rows;
        return rows;
    }
    // Below the bar: what differs there from the empty desktop (the panel, or nothing).
    // Below y = otherWindowTop the test may have a window of another application.
    QRect shownBelowTheBar() {
        const QImage shot = settledScreenshot();
        if (shot.isNull())
            return QRect(-1, -1, 0, 0);
        last = shot;
        const QRect area(0, barHeight, screenWidth, otherWindowTop - barHeight);
        const QRect changed = changedArea(desktop.copy(area), shot.copy(area));
        return changed.isEmpty() || changed.x() < 0 ? changed : changed.translated(area.topLeft());
    }
    // The panel below the bar: what is lighter there than the empty desktop (the shadow the
    // shell draws around the window is darker).
    QRect panelBelowTheBar() {
        const QImage shot = settledScreenshot();
        if (shot.isNull())
            return QRect(-1, -1, 0, 0);
        last = shot;
        QRect lighter;
        for (int y = barHeight; y < otherWindowTop; ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qGray(shot.pixel(x, y)) > qGray(desktop.pixel(x, y)) + 16)
                    lighter |= QRect(x, y, 1, 1);
        return lighter;
    }
    bool panelShown() { return panelBelowTheBar().size() == QSize(320, 420); }
    bool nothingShown() {
        const QRect shown = shownBelowTheBar();
        return shown.isEmpty() && shown.x() >= 0;
    }

    void key(unsigned code) {
        remote->call(QStringLiteral("NotifyKeyboardKeycode"), code, true);
        remote->call(QStringLiteral("NotifyKeyboardKeycode"), code, false);
    }
    void click(const QPoint& at) {
        // Relative moves only: first into the top left corner, then to the point.
        remote->call(QStringLiteral("NotifyPointerMotionRelative"), -4.0 * screenWidth,
                     -4.0 * screenHeight);
        remote->call(QStringLiteral("NotifyPointerMotionRelative"), double(at.x()), double(at.y()));
        // The release goes out without waiting for the press's answer, so that the shell sees
        // the two at once, as from a hand: the AppIndicator extension counts a press and a
        // release further apart than a double click's time as two single clicks.
        QDBusPendingCall pressed =
            remote->asyncCall(QStringLiteral("NotifyPointerButton"), buttonLeft, true);
        const QDBusMessage released =
            remote->call(QStringLiteral("NotifyPointerButton"), buttonLeft, false);
        pressed.waitForFinished();
        ASSERT_FALSE(pressed.isError()) << pressed.error().message().toStdString();
        ASSERT_NE(released.type(), QDBusMessage::ErrorMessage)
            << released.errorMessage().toStdString();
    }

    // The empty desktop, out of the overview the shell starts in (Escape leaves it: the shell
    // does not let the test set OverviewActive), once the bar has come up. The overview's grey
    // covers the wallpaper's blue at the screen's left edge.
    void takeTheEmptyDesktop(const QString& name) {
        ASSERT_TRUE(waitFor(
            [&] {
                key(evdevEscape);
                desktop = settledScreenshot();
                if (desktop.isNull())
                    return false;
                const QColor edge = desktop.pixelColor(60, screenHeight / 2);
                return edge.blue() > edge.red() + 40 && (barHeight = barHeightOn(desktop)) > 10;
            },
            desktopWaitMs))
            << "no screenshot of GNOME Shell's desktop with its top bar";
        vettra::test::keepScreenshot(desktop, name + QStringLiteral("-desktop"));
    }

    // Vettra started again with this "Show in Dock" saved (it reads the setting at launch).
    void restartVettra(bool showInDock) {
        session.signal(vettra, SIGTERM);
        ASSERT_TRUE(waitFor([&] { return !session.isRunning(vettra); }, desktopWaitMs));
        ASSERT_TRUE(waitFor([&] { return session.registeredItems().isEmpty(); }, desktopWaitMs));
        ASSERT_TRUE(session.writeFile(QStringLiteral("config/vettra/defaults.json"),
                                      showInDock ? R"({"didOnboard": true, "showInDock": true})"
                                                 : R"({"didOnboard": true})"));
        session.start(vettra, {}, DesktopSession::Net::Isolated);
        ASSERT_TRUE(waitFor([&] { return session.registeredItems().size() == 1; }, desktopWaitMs));
    }
    bool endsWithinAMinute() { return session.endsWithin(vettra, 60000); }

    DesktopSession session;
    std::unique_ptr<QDBusInterface> remote;
    QString vettra;
    QProcess* shell = nullptr;
    QImage desktop;
    QImage last;
    int barHeight = 0;
    static constexpr int otherWindowTop = 600;
};

#define BOOT_OR_SKIP(withAppIndicator)                                                             \
    do {                                                                                           \
        const QString failed = boot(withAppIndicator);                                             \
        if (failed.startsWith(QLatin1String("skip:")))                                             \
            GTEST_SKIP() << failed.mid(5).toStdString();                                           \
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();                                     \
    } while (false)

TEST_F(GnomeDesktop, WithTheAppIndicatorExtension) {
    BOOT_OR_SKIP(true);
    ASSERT_TRUE(waitFor(
        [&] {
            return session.bus().interface()->isServiceRegistered(
                QStringLiteral("org.kde.StatusNotifierWatcher"));
        },
        desktopWaitMs))
        << "the extension registered no StatusNotifierWatcher";
    // Another application's window, in the screen's lower part, for the panel's focus to go to.
    session.start(QStringLiteral("xmessage"),
                  {QStringLiteral("-geometry"),
                   QStringLiteral("300x80+40+%1").arg(otherWindowTop + 40),
                   QStringLiteral("another window")});
    takeTheEmptyDesktop(QStringLiteral("gnome-appindicator"));

    QProcess* app = session.start(vettra, {}, DesktopSession::Net::Isolated);
    ASSERT_TRUE(waitFor([&] { return !session.registeredItems().isEmpty(); }, desktopWaitMs))
        << "Vettra's item never registered with the extension's watcher:\n"
        << app->readAllStandardError().right(3000).toStdString();
    // The icon: what Vettra added to the bar's right part (the clock sits in the middle).
    QRect icon;
    ASSERT_TRUE(waitFor(
        [&] {
            last = settledScreenshot();
            icon = changedArea(desktop, last, QRect(0, 0, screenWidth * 5 / 8, screenHeight)) &
                   QRect(0, 0, screenWidth, barHeight);
            return !icon.isEmpty();
        },
        desktopWaitMs))
        << "no icon showed in the top bar";
    vettra::test::keepScreenshot(last, QStringLiteral("gnome-appindicator-tray"));
    const QImage trayShot = last;
    EXPECT_LE(icon.width(), 40) << describe(icon);

    // A real click on the icon: the extension activates the item and the panel opens.
    click(icon.center());
    const bool opened = waitFor([&] { return panelShown(); }, desktopWaitMs);
    vettra::test::keepScreenshot(last, QStringLiteral("gnome-appindicator-panel"));
    ASSERT_TRUE(opened) << "clicked " << icon.center().x() << "," << icon.center().y()
                        << "; shown below the bar: " << describe(shownBelowTheBar());

    key(evdevEscape);
    ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
        << "Escape left " << describe(shownBelowTheBar());

    // The next single click opens it again (the extension asks a double click of an item whose
    // activation once succeeded), below the bar at the tray's corner.
    click(icon.center());
    ASSERT_TRUE(waitFor([&] { return panelShown(); }, desktopWaitMs))
        << "a click after the panel closed opened nothing: " << describe(shownBelowTheBar())
        << app->readAllStandardError().toStdString();
    const QRect panel = panelBelowTheBar();
    vettra::test::keepScreenshot(last, QStringLiteral("gnome-appindicator-panel-again"));
    EXPECT_GE(panel.right(), screenWidth - 12) << describe(panel);
    EXPECT_GE(panel.top(), barHeight) << describe(panel);
    EXPECT_LE(panel.top(), barHeight + 12) << describe(panel);

    // A click on another window takes its focus, and it closes.
    click(QPoint(120, otherWindowTop + 60));
    ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
        << "a click on another window left " << describe(shownBelowTheBar());

    // A second activation closes it. The click comes later than a click on the tray icon that
    // took the panel's focus may be answered (that one opens nothing again).
    QThread::msleep(1000);
    click(icon.center());
    ASSERT_TRUE(waitFor([&] { return panelShown(); }, desktopWaitMs))
        << describe(shownBelowTheBar()) << app->readAllStandardError().toStdString();
    const QString failed = session.activateItem(icon.center());
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
        << "a second activation left " << describe(shownBelowTheBar());
    EXPECT_TRUE(session.isRunning(vettra));
    EXPECT_EQ(session.registeredItems().size(), 1);

    // The glyph stands out from the black bar.
    EXPECT_GE(vettra::test::glyphContrast(
                  trayShot, icon, QRect(icon.left() - 8, 2, icon.width() + 16, barHeight - 4)),
              4.5);

    // Show in Dock saved: Vettra is still there a minute after its start.
    restartVettra(true);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(endsWithinAMinute()) << "Vettra ended with Show in Dock on";
    EXPECT_EQ(session.registeredItems().size(), 1)
        << "the tray item is gone; the shell "
        << (session.isRunning(QStringLiteral("gnome-shell")) ? "runs" : "is gone") << ":\n"
        << shell->readAllStandardError().right(3000).toStdString();
    EXPECT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
        << "with Show in Dock the desktop shows " << describe(shownBelowTheBar());
    restartVettra(false);
}

// Without a tray host, the panel is there through `vettra --toggle`, and the shortcut is a
// custom keybinding of GNOME's own that runs it. An entry the user added once (here with an
// old letter and command) is brought up to Vettra's letter at its start, and Super+Shift+P then
// opens and closes the panel through GNOME's media-keys daemon.
TEST_F(GnomeDesktop, WithoutATrayHost) {
    BOOT_OR_SKIP(false);
    const QString mediaKeys = QStringLiteral("/usr/libexec/gsd-media-keys");
    ASSERT_TRUE(QFileInfo(mediaKeys).isExecutable()) << "gnome-settings-daemon is not installed";
    const QString list = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
    const QString path =
        QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/vettra/");
    const QString entry =
        QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:") + path;
    const auto set = [&](const QString& schema, const QString& key, const QString& value) {
        return session.run(QStringLiteral("gsettings"),
                           {QStringLiteral("set"), schema, key, value});
    };
    ASSERT_EQ(set(list, QStringLiteral("custom-keybindings"), QStringLiteral("['%1']").arg(path)),
              0);
    ASSERT_EQ(set(entry, QStringLiteral("name"), QStringLiteral("'Vettra'")), 0);
    ASSERT_EQ(set(entry, QStringLiteral("command"), QStringLiteral("'true'")), 0);
    ASSERT_EQ(set(entry, QStringLiteral("binding"), QStringLiteral("'<Super><Shift>q'")), 0);
    takeTheEmptyDesktop(QStringLiteral("gnome-no-tray"));
    EXPECT_FALSE(session.bus().interface()->isServiceRegistered(
        QStringLiteral("org.kde.StatusNotifierWatcher")));

    session.start(vettra, {}, DesktopSession::Net::Isolated);
    // `vettra --toggle`, which a keybinding or the launcher runs, reaches the running Vettra
    // and opens its panel; Escape closes it.
    ASSERT_TRUE(waitFor([&] { return session.isRunning(vettra); }, desktopWaitMs));
    // It answers once its socket is there: a toggle sent before then would take the lock itself
    // and run as the first Vettra, never returning.
    ASSERT_TRUE(waitFor(
        [&] {
            return !QDir(session.path(QString()))
                        .entryList({QStringLiteral("vettra-*.socket")}, QDir::System)
                        .isEmpty();
        },
        desktopWaitMs))
        << "the running Vettra never listened for a second start";
    ASSERT_EQ(
        session.run(vettra, {QStringLiteral("--toggle")}, nullptr, DesktopSession::Net::Isolated),
        0);
    ASSERT_TRUE(waitFor([&] { return panelShown(); }, desktopWaitMs))
        << "shown below the bar: " << describe(shownBelowTheBar());
    vettra::test::keepScreenshot(last, QStringLiteral("gnome-no-tray-panel"));
    key(evdevEscape);
    ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
        << "Escape left " << describe(shownBelowTheBar());
    EXPECT_TRUE(session.isRunning(vettra));

    QByteArray binding;
    ASSERT_TRUE(waitFor(
        [&] {
            session.run(QStringLiteral("gsettings"),
                        {QStringLiteral("get"), entry, QStringLiteral("binding")}, &binding);
            return binding.trimmed() == "'<Super><Shift>p'";
        },
        desktopWaitMs))
        << "the entry's binding stays " << binding.toStdString();
    // The daemon grabs the keys of the entries it finds at its start.
    QProcess* daemon = session.start(mediaKeys, {});
    const auto pressSuperShiftP = [&] {
        for (const unsigned code : {125u, 42u, 25u}) // Super, Shift, P
            remote->call(QStringLiteral("NotifyKeyboardKeycode"), code, true);
        for (const unsigned code : {25u, 42u, 125u})
            remote->call(QStringLiteral("NotifyKeyboardKeycode"), code, false);
    };
    // Until the daemon has grabbed the key, a press opens nothing.
    ASSERT_TRUE(waitFor(
        [&] {
            pressSuperShiftP();
            return waitFor([&] { return panelShown(); }, 5000);
        },
        desktopWaitMs))
        << "Super+Shift+P did not open the panel: " << describe(shownBelowTheBar()) << "\n"
        << daemon->readAllStandardError().right(3000).toStdString();
    pressSuperShiftP();
    EXPECT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
        << "a second Super+Shift+P left " << describe(shownBelowTheBar());
}

} // namespace
