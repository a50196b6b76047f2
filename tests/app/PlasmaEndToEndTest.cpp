// Vettra on KDE Plasma 5.27 as people run it: kwin_wayland on a virtual output or kwin_x11 on
// Xvfb, with plasmashell's own panel and tray. One session for each, the checks in sequence:
// the item registers, a real click on its icon opens the panel above the tray, Escape and a
// second activation close it, and the glyph stands out from the bar. Screenshots with spectacle,
// real input through KWin's fake-input protocol on Wayland and XTest (xdotool) on X11.
#include "DesktopSession.h"
#include "TestEnvironment.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

namespace {

using vettra::test::changedArea;
using vettra::test::describe;
using vettra::test::DesktopSession;
using vettra::test::desktopWaitMs;
using vettra::test::waitFor;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;
constexpr int barHeight = 44; // Plasma's default bottom panel
constexpr int evdevEscape = 1;

class PlasmaDesktop : public ::testing::Test {
protected:
    // Boots Plasma; an empty string when it runs, else why not.
    QString boot(bool onWayland) {
        wayland = onWayland;
        const QStringList programs =
            onWayland ? QStringList{QStringLiteral("kwin_wayland"), QStringLiteral("plasmashell"),
                                    QStringLiteral("spectacle"),    QStringLiteral("nsenter"),
                                    QStringLiteral("setpriv"),      QStringLiteral("dbus-daemon")}
                      : QStringList{QStringLiteral("kwin_x11"),  QStringLiteral("plasmashell"),
                                    QStringLiteral("spectacle"), QStringLiteral("Xvfb"),
                                    QStringLiteral("xdotool"),   QStringLiteral("nsenter"),
                                    QStringLiteral("setpriv"),   QStringLiteral("dbus-daemon")};
        if (const QString missing = DesktopSession::missingProgram(programs); !missing.isEmpty())
            return QStringLiteral(
                       "skip:%1 is not installed (scripts/deps test installs KDE Plasma)")
                .arg(missing);
        if (onWayland && QStringLiteral(VETTRA_KWIN_INPUT).isEmpty())
            return QStringLiteral("skip:the KWin input helper was not built "
                                  "(plasma-wayland-protocols is missing)");
        if (const QString failed = session.begin(); !failed.isEmpty())
            return failed;
        if (onWayland)
            fakeInput = session.executable(QStringLiteral(VETTRA_KWIN_INPUT));
        vettra = session.executable(QStringLiteral(VETTRA_APP_PATH));
        if (vettra.isEmpty())
            return QStringLiteral("no copy of vettra for the session's user");
        // Plasma 5.27's shortcut portal opens System Settings' shortcut page through this; the
        // window would cover the desktop the screenshots compare.
        session.writeFile(QStringLiteral("bin/plasma-open-settings"), "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(session.path(QStringLiteral("bin/plasma-open-settings")),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                  QFileDevice::ReadOther | QFileDevice::ExeOther);
        auto& env = session.env;
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
        env.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
        env.insert(QStringLiteral("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS"), QStringLiteral("1"));
        env.insert(QStringLiteral("KWIN_WAYLAND_NO_PERMISSION_CHECKS"), QStringLiteral("1"));
        if (onWayland) {
            env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
            // The installed kwin_wayland carries file capabilities that an unprivileged user
            // cannot take on in a container; a plain copy runs.
            const QString kwin = session.path(QStringLiteral("bin/kwin_wayland"));
            if (!QFile::copy(QStringLiteral("/usr/bin/kwin_wayland"), kwin))
                return QStringLiteral("cannot copy kwin_wayland");
            QFile::setPermissions(kwin, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther);
            QProcess* kwinProcess =
                session.start(QStringLiteral("env"),
                              {QStringLiteral("QT_QPA_PLATFORM=offscreen"), kwin,
                               QStringLiteral("--virtual"), QStringLiteral("--width"),
                               QString::number(screenWidth), QStringLiteral("--height"),
                               QString::number(screenHeight), QStringLiteral("--socket"),
                               QStringLiteral("wayland-kde"), QStringLiteral("--no-lockscreen")});
            if (!session.waitForSocket(QStringLiteral("wayland-kde")))
                return QStringLiteral("kwin_wayland did not start: ") +
                       QString::fromLocal8Bit(kwinProcess->readAllStandardError());
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-kde"));
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        } else {
            env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
            QProcess* xvfb = session.start(
                QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                 QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(screenWidth).arg(screenHeight),
                 QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            if (!xvfb->waitForReadyRead(desktopWaitMs))
                return QStringLiteral("Xvfb did not start: ") +
                       QString::fromLocal8Bit(xvfb->readAllStandardError());
            env.insert(QStringLiteral("DISPLAY"),
                       QStringLiteral(":") + QString::fromLatin1(xvfb->readLine().trimmed()));
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            session.start(QStringLiteral("kwin_x11"), {});
        }
        if (!session.exportEnvironment(
                {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("DISPLAY"),
                 QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("XDG_SESSION_TYPE"),
                 QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("KDE_SESSION_VERSION"),
                 QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("HOME"),
                 QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("XDG_CONFIG_HOME"),
                 QStringLiteral("PATH"), QStringLiteral("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS")}))
            return QStringLiteral("cannot tell the bus the session's environment");
        session.start(QStringLiteral("plasmashell"), {QStringLiteral("--no-respawn")});
        if (!waitFor(
                [&] {
                    return session.bus().interface()->isServiceRegistered(
                        QStringLiteral("org.kde.StatusNotifierWatcher"));
                },
                desktopWaitMs))
            return QStringLiteral("plasmashell's tray did not register a StatusNotifierWatcher");
        // Qt's tray icon takes the StatusNotifierItem way only once a host has registered.
        QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                               QStringLiteral("/StatusNotifierWatcher"),
                               QStringLiteral("org.kde.StatusNotifierWatcher"), session.bus());
        if (!waitFor([&] { return watcher.property("IsStatusNotifierHostRegistered").toBool(); },
                     desktopWaitMs))
            return QStringLiteral("plasmashell's tray registered no StatusNotifierHost");
        return {};
    }

    QImage screenshot() {
        const QString file = session.path(QStringLiteral("shot.png"));
        QFile::remove(file);
        if (session.run(QStringLiteral("spectacle"),
                        {QStringLiteral("-b"), QStringLiteral("-n"), QStringLiteral("-f"),
                         QStringLiteral("-o"), file}) != 0)
            return {};
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }
    QImage settledScreenshot() {
        return vettra::test::settledScreenshot([this] { return screenshot(); });
    }
    // Above the bar: what differs there from the empty desktop (the panel, or nothing).
    QRect shownAboveTheBar() {
        const QImage shot = settledScreenshot();
        if (shot.isNull())
            return QRect(-1, -1, 0, 0);
        last = shot;
        return changedArea(desktop, shot, QRect(0, bar.top(), screenWidth, barHeight));
    }
    bool panelShown() { return shownAboveTheBar().size() == QSize(320, 420); }
    bool nothingShown() {
        const QRect shown = shownAboveTheBar();
        return shown.isEmpty() && shown.x() >= 0;
    }

    void click(const QPoint& at) {
        if (wayland) {
            ASSERT_EQ(session.run(fakeInput, {QStringLiteral("click"), QString::number(at.x()),
                                              QString::number(at.y())}),
                      0);
            // Off the icon, so that its tooltip does not show over the desktop.
            ASSERT_EQ(session.run(fakeInput, {QStringLiteral("move"), QStringLiteral("640"),
                                              QString::number(bar.top() + barHeight / 2)}),
                      0);
        } else {
            ASSERT_EQ(
                session.run(QStringLiteral("xdotool"),
                            {QStringLiteral("mousemove"), QString::number(at.x()),
                             QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1"),
                             QStringLiteral("mousemove"), QStringLiteral("640"),
                             QString::number(bar.top() + barHeight / 2)}),
                0);
        }
    }
    void pressEscape() {
        if (wayland)
            ASSERT_EQ(
                session.run(fakeInput, {QStringLiteral("keys"), QString::number(evdevEscape)}), 0);
        else
            ASSERT_EQ(session.run(QStringLiteral("xdotool"),
                                  {QStringLiteral("key"), QStringLiteral("Escape")}),
                      0);
    }
    // What Plasma does on a click on the item, without the pointer.
    void activate(const QPoint& at) {
        const QString failed = session.activateItem(at);
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    }
    QStringList registeredItems() { return session.registeredItems(); }

    // Whether the bar has come up: Plasma's light panel over the middle of the bottom edge,
    // where the wallpaper is dark.
    bool barShown(const QImage& shot) const {
        if (shot.isNull())
            return false;
        int light = 0;
        for (int x = 300; x < 1000; ++x)
            light += qGray(shot.pixel(x, bar.center().y())) > 160;
        return light > 600;
    }

    // Plasma's tray puts an application's item before its own ones, which then move over: the
    // first run of changed columns in the changed part of the bar is Vettra's icon.
    QRect leftmostIcon(const QRect& changed, const QImage& shot) const {
        if (changed.isEmpty())
            return changed;
        const auto columnChanged = [&](int x) {
            for (int y = changed.top(); y <= changed.bottom(); ++y)
                if (shot.pixel(x, y) != desktop.pixel(x, y))
                    return true;
            return false;
        };
        int right = changed.left();
        while (right + 1 <= changed.right() &&
               (columnChanged(right + 1) || columnChanged(right + 2) || columnChanged(right + 3)))
            ++right;
        return QRect(QPoint(changed.left(), changed.top()), QPoint(right, changed.bottom()));
    }

    void checkTrayAndPanel(const QString& name) {
        const bool shown =
            waitFor([&] { return barShown(desktop = settledScreenshot()); }, desktopWaitMs);
        vettra::test::keepScreenshot(desktop, name + QStringLiteral("-desktop"));
        ASSERT_TRUE(shown) << "Plasma's panel never showed (or spectacle took no screenshot)";
        // The clock, whose minutes a comparison of screenshots would take for Vettra's icon.
        const QDBusMessage removed =
            QDBusInterface(QStringLiteral("org.kde.plasmashell"), QStringLiteral("/PlasmaShell"),
                           QStringLiteral("org.kde.PlasmaShell"), session.bus())
                .call(QStringLiteral("evaluateScript"),
                      QStringLiteral("panels().forEach(p => p.widgets("
                                     "'org.kde.plasma.digitalclock').forEach("
                                     "w => w.remove()))"));
        ASSERT_NE(removed.type(), QDBusMessage::ErrorMessage)
            << removed.errorMessage().toStdString();
        desktop = settledScreenshot();
        vettra::test::keepScreenshot(desktop, name + QStringLiteral("-desktop"));

        QProcess* app = session.start(vettra, {}, DesktopSession::Net::Isolated);
        ASSERT_TRUE(waitFor([&] { return !registeredItems().isEmpty(); }, desktopWaitMs))
            << "Vettra's item never registered with Plasma's watcher; Vettra "
            << (session.isRunning(vettra) ? "runs" : "is gone") << ":\n"
            << app->readAllStandardError().right(3000).toStdString();

        // The icon: what Vettra added to the bar's right half, the tray's side.
        ASSERT_TRUE(waitFor(
            [&] {
                const QImage shot = settledScreenshot();
                icon = leftmostIcon(
                    changedArea(desktop, shot, QRect(0, 0, screenWidth / 2, screenHeight)), shot);
                last = shot;
                return !icon.isEmpty() && icon.top() >= bar.top();
            },
            desktopWaitMs))
            << "no icon showed in the tray: " << describe(icon);
        trayShot = last;
        vettra::test::keepScreenshot(last, name + QStringLiteral("-tray"));
        EXPECT_LE(icon.width(), 40) << describe(icon);
        EXPECT_LE(icon.height(), 40) << describe(icon);

        // A real click on the icon: Plasma activates the item and the panel opens over the
        // desktop, above the bar.
        click(icon.center());
        const bool opened = waitFor([&] { return panelShown(); }, desktopWaitMs);
        const QRect panel = shownAboveTheBar();
        vettra::test::keepScreenshot(last, name + QStringLiteral("-panel"));
        ASSERT_TRUE(opened) << "clicked " << icon.center().x() << "," << icon.center().y()
                            << "; shown above the bar: " << describe(panel);
        EXPECT_LE(panel.bottom(), bar.top())
            << "the panel hides under the bar: " << describe(panel);

        pressEscape();
        ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
            << "Escape left " << describe(shownAboveTheBar());

        // A second activation closes it.
        click(icon.center());
        ASSERT_TRUE(waitFor([&] { return panelShown(); }, desktopWaitMs))
            << describe(shownAboveTheBar());
        activate(icon.center());
        ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
            << "a second activation left " << describe(shownAboveTheBar());
        EXPECT_TRUE(session.isRunning(vettra));
        EXPECT_EQ(registeredItems().size(), 1);
    }

    // The glyph on the tray's screenshot stands out from the bar around it.
    void checkGlyphContrast() {
        EXPECT_GE(vettra::test::glyphContrast(
                      trayShot, icon,
                      QRect(icon.left() - 8, bar.top() + 4, icon.width() + 16, barHeight - 8)),
                  4.5);
    }

    // The panel opens at the corner of the screen nearest the tray: above the bar at the right.
    void checkPanelAtTheTraysCorner() {
        click(icon.center());
        ASSERT_TRUE(waitFor([&] { return panelShown(); }, desktopWaitMs))
            << describe(shownAboveTheBar());
        const QRect panel = shownAboveTheBar();
        EXPECT_GE(panel.right(), screenWidth - 12) << describe(panel);
        EXPECT_GE(panel.bottom(), bar.top() - 12) << describe(panel);
        EXPECT_LT(panel.bottom(), bar.top()) << describe(panel);
        pressEscape();
        ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs));
    }

    // A click on the desktop takes the focus from the open panel, which closes.
    void checkFocusLoss() {
        click(icon.center());
        ASSERT_TRUE(waitFor([&] { return panelShown(); }, desktopWaitMs))
            << describe(shownAboveTheBar());
        click(QPoint(200, 200));
        ASSERT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
            << "a click on the desktop left " << describe(shownAboveTheBar());
    }

    // Super+Shift+P, the default shortcut, opens the panel and closes it again.
    void checkShortcut() {
        // A build without X11 has no key grab: on X11 the shortcut is the desktop's own there.
        if (!wayland && !VETTRA_TEST_X11_GRAB) {
            RecordProperty("shortcut", "not checked: built without the X11 key grab");
            return;
        }
        for (const bool open : {true, false}) {
            if (wayland)
                ASSERT_EQ(session.run(fakeInput, {QStringLiteral("keys"),
                                                  QStringLiteral("125+42+25")}), // Meta Shift P
                          0);
            else
                ASSERT_EQ(session.run(QStringLiteral("xdotool"),
                                      {QStringLiteral("key"), QStringLiteral("super+shift+p")}),
                          0);
            ASSERT_TRUE(
                waitFor([&] { return open ? panelShown() : nothingShown(); }, desktopWaitMs))
                << (open ? "the shortcut did not open the panel: " : "nor close it: ")
                << describe(shownAboveTheBar());
        }
    }

    // Vettra started again with this "Show in Dock" saved (it reads the setting at launch).
    void restartVettra(bool showInDock) {
        session.signal(vettra, SIGTERM);
        ASSERT_TRUE(waitFor([&] { return !session.isRunning(vettra); }, desktopWaitMs));
        ASSERT_TRUE(waitFor([&] { return registeredItems().isEmpty(); }, desktopWaitMs));
        ASSERT_TRUE(session.writeFile(QStringLiteral("config/vettra/defaults.json"),
                                      showInDock ? R"({"didOnboard": true, "showInDock": true})"
                                                 : R"({"didOnboard": true})"));
        session.start(vettra, {}, DesktopSession::Net::Isolated);
        ASSERT_TRUE(waitFor([&] { return registeredItems().size() == 1; }, desktopWaitMs))
            << "registered: " << registeredItems().join(QLatin1Char(' ')).toStdString()
            << (session.isRunning(vettra) ? "; Vettra runs" : "; Vettra is gone");
    }

    // "Show in Dock": an entry shows in the task manager (the bar's left half), Vettra is still
    // there a minute later, and the entry goes when it is off again.
    void checkShowInDock() {
        const QRect taskManager(0, bar.top(), screenWidth / 2, barHeight);
        const auto entryArea = [&] {
            last = settledScreenshot();
            return changedArea(desktop, last,
                               QRect(screenWidth / 2, 0, screenWidth / 2, screenHeight)) &
                   taskManager;
        };
        ASSERT_TRUE(entryArea().isEmpty()) << "a task entry before Show in Dock";
        restartVettra(true);
        if (HasFatalFailure())
            return;
        const bool entered = waitFor([&] { return !entryArea().isEmpty(); }, desktopWaitMs);
        vettra::test::keepScreenshot(last, wayland ? QStringLiteral("plasma-wayland-dock")
                                                   : QStringLiteral("plasma-x11-dock"));
        ASSERT_TRUE(entered) << "no entry in the task manager";
        EXPECT_FALSE(session.endsWithin(vettra, 60000)) << "Vettra ended with Show in Dock on";
        EXPECT_EQ(registeredItems().size(), 1) << "the tray item is gone";
        EXPECT_TRUE(waitFor([&] { return nothingShown(); }, desktopWaitMs))
            << "with Show in Dock the desktop shows " << describe(shownAboveTheBar());
        restartVettra(false);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitFor([&] { return entryArea().isEmpty(); }, desktopWaitMs))
            << "the task entry stays: " << describe(entryArea());
        EXPECT_TRUE(session.isRunning(vettra));
    }

    DesktopSession session;
    bool wayland = false;
    QString vettra;
    QString fakeInput;
    QImage desktop;
    QImage last;
    QRect icon;
    QImage trayShot; // the tray with Vettra's icon, the pointer elsewhere
    const QRect bar{0, screenHeight - barHeight, screenWidth, barHeight};
};

#define BOOT_OR_SKIP(wayland)                                                                      \
    do {                                                                                           \
        const QString failed = boot(wayland);                                                      \
        if (failed.startsWith(QLatin1String("skip:")))                                             \
            GTEST_SKIP() << failed.mid(5).toStdString();                                           \
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();                                     \
    } while (false)

TEST_F(PlasmaDesktop, OnWayland) {
    BOOT_OR_SKIP(true);
    for (const auto& check :
         {std::function<void()>([&] { checkTrayAndPanel(QStringLiteral("plasma-wayland")); }),
          std::function<void()>([&] { checkGlyphContrast(); }),
          std::function<void()>([&] { checkPanelAtTheTraysCorner(); }),
          std::function<void()>([&] { checkFocusLoss(); }),
          std::function<void()>([&] { checkShortcut(); }),
          std::function<void()>([&] { checkShowInDock(); })}) {
        check();
        if (HasFatalFailure())
            return;
    }
}

TEST_F(PlasmaDesktop, OnX11) {
    BOOT_OR_SKIP(false);
    for (const auto& check :
         {std::function<void()>([&] { checkTrayAndPanel(QStringLiteral("plasma-x11")); }),
          std::function<void()>([&] { checkGlyphContrast(); }),
          std::function<void()>([&] { checkPanelAtTheTraysCorner(); }),
          std::function<void()>([&] { checkFocusLoss(); }),
          std::function<void()>([&] { checkShortcut(); }),
          std::function<void()>([&] { checkShowInDock(); })}) {
        check();
        if (HasFatalFailure())
            return;
    }
}

} // namespace
