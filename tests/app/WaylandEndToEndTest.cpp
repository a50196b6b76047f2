// Vettra on a real Wayland compositor: sway without a screen (headless backend, pixman renderer)
// with waybar as the StatusNotifierItem host, screenshots with grim, key presses with wtype.
// sway refuses to run as root, so the compositor, the bar, a private session bus and Vettra run
// as an unprivileged user (nobody when the test runs as root) with a private XDG_RUNTIME_DIR.
#include "ReferenceImage.h"
#include "TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using vettra::test::waitFor;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;
constexpr int barHeight = 30;
constexpr int panelGap = 4; // PanelWindow::gap
constexpr int waitMs = 60000;
const QRgb barColour = qRgb(0x20, 0x30, 0x40);

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sway", "swaymsg", "waybar", "grim", "wtype", "dbus-daemon"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/deps test installs it)";
        uid = ::getuid();
        gid = ::getgid();
        if (uid == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody)
                GTEST_SKIP() << "running as root and there is no user 'nobody' to run sway as";
            uid = nobody->pw_uid;
            gid = nobody->pw_gid;
        }
        vettra = vettra::test::executableForAnyUser(QStringLiteral(VETTRA_APP_PATH));
        darkVettra = vettra::test::executableForAnyUser(QStringLiteral(VETTRA_DARK_APP_PATH));
        listener = vettra::test::executableForAnyUser(QStringLiteral(VETTRA_TEST_LISTENER));
        ASSERT_FALSE(vettra.isEmpty());
        ASSERT_FALSE(darkVettra.isEmpty());

        // The runtime folder: the user's alone, as a login session's is.
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(QDir(runtime.path()).mkpath(QStringLiteral("config/vettra")));
        writeFile(QStringLiteral("config/vettra/defaults.json"), R"({"didOnboard": true})");
        writeFile(QStringLiteral("bus.conf"),
                  QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1/bus"
                                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow user=\"*\"/><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>")
                      .arg(runtime.path())
                      .toUtf8());
        writeFile(QStringLiteral("sway.conf"),
                  QStringLiteral("output HEADLESS-1 resolution %1x%2 position 0 0\n"
                                 "xwayland disable\n"
                                 "bindsym --no-repeat Mod4+Shift+t exec %3 --toggle\n")
                      .arg(screenWidth)
                      .arg(screenHeight)
                      .arg(vettra)
                      .toUtf8());
        writeFile(QStringLiteral("waybar.json"),
                  QStringLiteral(R"({"layer": "top", "position": "top", "height": %1,)"
                                 R"( "modules-right": ["tray"], "tray": {"spacing": 4}})")
                      .arg(barHeight)
                      .toUtf8());
        // The fonts the other tests draw with, so the pictures match their references anywhere.
        writeFile(QStringLiteral("fonts.conf"), vettra::test::fixedFontConfig());
        writeFile(QStringLiteral("waybar.css"),
                  "* { border: none; min-height: 0; } window#waybar { background: #203040; }");
        for (const QString& path :
             {runtime.path(), runtime.filePath(QStringLiteral("config")),
              runtime.filePath(QStringLiteral("config/vettra")),
              runtime.filePath(QStringLiteral("config/vettra/defaults.json"))})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid), 0)
                << path.toStdString();
        ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner |
                                                              QFileDevice::WriteOwner |
                                                              QFileDevice::ExeOwner));

        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), runtime.path());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=%1/bus").arg(runtime.path()));
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("FONTCONFIG_FILE"),
                   runtime.filePath(QStringLiteral("fonts.conf")));

        start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
             QStringLiteral("--config-file=%1").arg(runtime.filePath(QStringLiteral("bus.conf")))});
        ASSERT_TRUE(
            waitFor([&] { return QFile::exists(runtime.filePath(QStringLiteral("bus"))); }, waitMs))
            << "the private session bus did not start";
        start(QStringLiteral("sway"),
              {QStringLiteral("-c"), runtime.filePath(QStringLiteral("sway.conf"))});
        ASSERT_TRUE(waitFor(
            [&] {
                return !socketNamed(QStringLiteral("wayland-*")).isEmpty() &&
                       !socketNamed(QStringLiteral("sway-ipc.*")).isEmpty();
            },
            waitMs))
            << "sway did not start: " << processes.back()->readAllStandardError().toStdString();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socketNamed(QStringLiteral("wayland-*")));
        env.insert(QStringLiteral("SWAYSOCK"),
                   runtime.filePath(socketNamed(QStringLiteral("sway-ipc.*"))));
        // The headless compositor has no keyboard of its own, and each wtype's virtual keyboard
        // goes when wtype ends: the last one going takes the keyboard from the seat, and with it
        // the focus of whatever window had it, which closes the panel as a click elsewhere
        // would. A keyboard that stays, as a real seat's does, keeps the focus where it is.
        start(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("86400000")});
        ASSERT_TRUE(waitFor(
            [&] {
                QProcess swaymsg;
                prepare(swaymsg);
                swaymsg.start(QStringLiteral("swaymsg"),
                              {QStringLiteral("-t"), QStringLiteral("get_inputs")});
                swaymsg.waitForFinished(waitMs);
                return swaymsg.readAllStandardOutput().contains("virtual_keyboard");
            },
            waitMs))
            << "the lasting virtual keyboard did not come";
        start(QStringLiteral("waybar"),
              {QStringLiteral("-c"), runtime.filePath(QStringLiteral("waybar.json")),
               QStringLiteral("-s"), runtime.filePath(QStringLiteral("waybar.css"))});

        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("wayland-e2e")));
        ASSERT_TRUE(bus->isConnected());
        ASSERT_TRUE(waitFor(
            [&] {
                return bus->interface()->isServiceRegistered(
                    QStringLiteral("org.kde.StatusNotifierWatcher"));
            },
            waitMs))
            << "waybar's tray did not register a StatusNotifierWatcher";
    }

    void TearDown() override {
        bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("wayland-e2e"));
        for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished(5000);
            }
        }
    }

    void writeFile(const QString& name, const QByteArray& content) {
        QFile file(runtime.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ReadOther | QFileDevice::ReadGroup);
    }

    QString socketNamed(const QString& pattern) const {
        const QStringList found =
            QDir(runtime.path()).entryList({pattern}, QDir::System | QDir::Files);
        for (const QString& name : found)
            if (!name.endsWith(QLatin1String(".lock")))
                return name;
        return {};
    }

    // A process of the session's user, with the session's environment.
    QProcess* start(const QString& program, const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        prepare(*process);
        process->start(program, arguments);
        process->waitForStarted(waitMs);
        processes.push_back(std::move(process));
        return processes.back().get();
    }
    void prepare(QProcess& process) {
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(runtime.path());
        const uid_t u = uid;
        const gid_t g = gid;
        process.setChildProcessModifier([u, g] {
            if (::getuid() == u)
                return;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 ||
                ::setresuid(u, u, u) != 0)
                ::_exit(127);
        });
    }
    // Runs a short command of the session's user to its end; returns its exit status.
    int run(const QString& program, const QStringList& arguments) {
        QProcess process;
        prepare(process);
        process.start(program, arguments);
        if (!process.waitForFinished(waitMs))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QImage screenshot() {
        const QString file = runtime.filePath(QStringLiteral("shot.png"));
        QFile::remove(file);
        if (run(QStringLiteral("grim"), {file}) != 0)
            return {};
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    // Where the screen below the bar differs from the empty desktop: the panel, or nothing.
    QRect panelRect() {
        const QImage shot = screenshot();
        if (shot.isNull() || desktop.isNull() || shot.size() != desktop.size())
            return QRect(-1, -1, 0, 0);
        QRect found;
        for (int y = barHeight; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixel(x, y) != desktop.pixel(x, y))
                    found |= QRect(x, y, 1, 1);
        return found;
    }
    bool panelOpen() { return panelRect() == expectedPanel; }
    bool panelClosed() { return panelRect().isEmpty(); }

    // Whether the tray shows the orange dot beside the symbol.
    bool trayHasDot() {
        const QImage shot = screenshot();
        for (int y = 0; y < barHeight && y < shot.height(); ++y)
            for (int x = screenWidth / 2; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.red() > 200 && c.green() > 90 && c.green() < 190 && c.blue() < 90)
                    return true;
            }
        return false;
    }
    // The tray icon: what is not the bar's colour inside the bar.
    QPoint trayIconCentre() {
        const QImage shot = screenshot();
        QRect icon;
        for (int y = 0; y < barHeight && y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixel(x, y) != barColour)
                    icon |= QRect(x, y, 1, 1);
        return icon.isEmpty() ? QPoint(-1, -1) : icon.center();
    }

    // What waybar does on a click on the item: the headless compositor has no pointer device,
    // so the bar gets no pointer; the test calls the item's Activate with the icon's position.
    void activate(const QPoint& at) {
        const QString item = registeredItems().value(0);
        const qsizetype slash = item.indexOf(QLatin1Char('/'));
        ASSERT_GT(slash, 0) << item.toStdString();
        QDBusInterface sni(item.left(slash), item.mid(slash),
                           QStringLiteral("org.kde.StatusNotifierItem"), *bus);
        const QDBusMessage answer = sni.call(QStringLiteral("Activate"), at.x(), at.y());
        ASSERT_NE(answer.type(), QDBusMessage::ErrorMessage) << answer.errorMessage().toStdString();
    }
    // wtype's keyboard sends its keymap to the focused window as it appears: typing begins a
    // little later, so that the first keys are read with it.
    int type(const QStringList& actions) {
        return run(QStringLiteral("wtype"),
                   QStringList{QStringLiteral("-s"), QStringLiteral("300")} + actions);
    }

    QStringList registeredItems() {
        QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                               QStringLiteral("/StatusNotifierWatcher"),
                               QStringLiteral("org.kde.StatusNotifierWatcher"), *bus);
        return watcher.property("RegisteredStatusNotifierItems").toStringList();
    }

    // What a picture of the screen compares: the bar, and the panel at its corner when it is
    // open, without the rows and their count (the ports of whoever runs beside the test) and
    // the search field's blinking text cursor.
    vettra::test::ImageTolerance comparedParts(bool withPanel) const {
        QRegion compared(0, 0, screenWidth, barHeight);
        if (withPanel)
            compared += expectedPanel;
        vettra::test::ImageTolerance tolerance;
        tolerance.ignored = QRegion(0, 0, screenWidth, screenHeight) - compared;
        if (withPanel) {
            const QPoint panel = expectedPanel.topLeft();
            tolerance.ignored += QRect(panel + QPoint(0, 50), QSize(320, 320));
            tolerance.ignored += QRect(panel + QPoint(0, 371), QSize(200, 49));
            tolerance.ignored += QRect(panel + QPoint(32, 8), QSize(8, 34));
        }
        return tolerance;
    }
    // Writes the screen to NAME.png once it has come to rest (the panel fades in) and compares
    // it with its reference.
    ::testing::AssertionResult screenMatchesReference(const QString& name, bool withPanel) {
        const vettra::test::ImageTolerance exact{0, 0.0, comparedParts(withPanel).ignored};
        QImage last, settled;
        const bool rested = waitFor(
            [&] {
                const QImage shot = screenshot();
                if (!shot.isNull() && !last.isNull() &&
                    vettra::test::compareImages(shot, last, exact).matches())
                    settled = shot;
                last = shot;
                return !settled.isNull();
            },
            waitMs);
        if (!rested)
            return ::testing::AssertionFailure()
                   << name.toStdString() << ": the screen never rested";
        return vettra::test::matchesReference(settled, name, comparedParts(withPanel));
    }

    QTemporaryDir runtime{QStringLiteral("/tmp/vettra-wayland-XXXXXX")};
    uid_t uid = 0;
    gid_t gid = 0;
    QString vettra;
    QString darkVettra;
    QString listener;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> processes;
    std::unique_ptr<QDBusConnection> bus;
    QImage desktop;
    // Anchored at the top right corner, below the bar's exclusive zone.
    const QRect expectedPanel{screenWidth - panelGap - 320, barHeight + panelGap, 320, 420};
};

TEST_F(WaylandSession, TheTrayKeysAndTheToggleCommandOpenAndCloseThePanelAtTheCorner) {
    desktop = screenshot();
    ASSERT_FALSE(desktop.isNull()) << "grim took no screenshot";
    // A port of the session's user, so that the panel lists it and the tray shows the dot.
    QProcess* port = start(listener, {QStringLiteral("v4")});
    ASSERT_TRUE(port->waitForReadyRead(waitMs));
    start(vettra, {});
    ASSERT_TRUE(waitFor([&] { return !registeredItems().isEmpty(); }, waitMs))
        << "Vettra's item never registered with the watcher";
    ASSERT_TRUE(waitFor([&] { return trayHasDot(); }, waitMs)) << "no orange dot in the tray";
    QPoint icon;
    ASSERT_TRUE(waitFor([&] { return (icon = trayIconCentre()).x() >= 0; }, waitMs))
        << "waybar shows no tray icon";
    EXPECT_GT(icon.x(), screenWidth / 2) << "waybar puts the tray at the right";

    // The tray: one activation opens the panel at the corner under the bar, a second closes it.
    EXPECT_TRUE(screenMatchesReference(QStringLiteral("wayland-tray"), false));
    activate(icon);
    ASSERT_TRUE(waitFor([&] { return panelOpen(); }, waitMs))
        << "activated at " << icon.x() << "," << icon.y() << "; panel at " << panelRect().x() << ","
        << panelRect().y() << " " << panelRect().width() << "x" << panelRect().height();
    EXPECT_TRUE(screenMatchesReference(QStringLiteral("wayland-panel-light"), true));
    activate(icon);
    ASSERT_TRUE(waitFor([&] { return panelClosed(); }, waitMs)) << "a second activation closes it";

    // Escape in the open panel closes it: the panel has the keyboard.
    activate(icon);
    ASSERT_TRUE(waitFor([&] { return panelOpen(); }, waitMs));
    ASSERT_EQ(type({QStringLiteral("-k"), QStringLiteral("Escape")}), 0);
    ASSERT_TRUE(waitFor([&] { return panelClosed(); }, waitMs)) << "Escape closes it";

    // `vettra --toggle`, as a desktop's own shortcut runs it.
    ASSERT_EQ(run(vettra, {QStringLiteral("--toggle")}), 0);
    ASSERT_TRUE(waitFor([&] { return panelOpen(); }, waitMs));
    ASSERT_EQ(run(vettra, {QStringLiteral("--toggle")}), 0);
    ASSERT_TRUE(waitFor([&] { return panelClosed(); }, waitMs));

    // A sway binding that runs it, from a key press.
    const QStringList superShiftT{
        QStringLiteral("-M"), QStringLiteral("logo"), QStringLiteral("-M"), QStringLiteral("shift"),
        QStringLiteral("-k"), QStringLiteral("t"),    QStringLiteral("-m"), QStringLiteral("shift"),
        QStringLiteral("-m"), QStringLiteral("logo")};
    ASSERT_EQ(type(superShiftT), 0);
    ASSERT_TRUE(waitFor([&] { return panelOpen(); }, waitMs)) << "Super+Shift+T opened nothing";
    ASSERT_EQ(type(superShiftT), 0);
    ASSERT_TRUE(waitFor([&] { return panelClosed(); }, waitMs)) << [&] {
        const QRect r = panelRect();
        screenshot().save(QStringLiteral(VETTRA_TEST_OUTPUT_DIR "/wayland-not-closed.png"));
        return QStringLiteral("still differs at %1,%2 %3x%4")
            .arg(r.x())
            .arg(r.y())
            .arg(r.width())
            .arg(r.height())
            .toStdString();
    }();
    EXPECT_EQ(registeredItems().size(), 1) << "the toggles started no second Vettra";
}

TEST_F(WaylandSession, TheDarkPanelAtTheCorner) {
    desktop = screenshot();
    ASSERT_FALSE(desktop.isNull());
    start(darkVettra, {});
    ASSERT_TRUE(waitFor([&] { return panelOpen(); }, waitMs))
        << "panel at " << panelRect().x() << "," << panelRect().y() << " " << panelRect().width()
        << "x" << panelRect().height();
    EXPECT_TRUE(screenMatchesReference(QStringLiteral("wayland-panel-dark"), true));
    const QImage shot = screenshot();
    EXPECT_LT(qGray(shot.pixel(expectedPanel.center())), 100) << "the panel is dark";
}

TEST_F(WaylandSession, TheToggleCommandStartsVettraWhenNoneRuns) {
    desktop = screenshot();
    ASSERT_FALSE(desktop.isNull());
    start(vettra, {QStringLiteral("--toggle")});
    ASSERT_TRUE(waitFor([&] { return panelOpen(); }, waitMs));
    ASSERT_TRUE(waitFor([&] { return registeredItems().size() == 1; }, waitMs));
    ASSERT_EQ(run(vettra, {QStringLiteral("--toggle")}), 0) << "the second one only asks";
    ASSERT_TRUE(waitFor([&] { return panelClosed(); }, waitMs));
}

TEST_F(WaylandSession, WindowsCarryTheDesktopEntrysAppIdAndTheFirstStartGreets) {
    // A first start: the welcome window, which docks and switchers find by its app id.
    writeFile(QStringLiteral("config/vettra/defaults.json"), "{}");
    start(vettra, {});
    QByteArray tree;
    ASSERT_TRUE(waitFor(
        [&] {
            QProcess swaymsg;
            prepare(swaymsg);
            swaymsg.start(QStringLiteral("swaymsg"),
                          {QStringLiteral("-t"), QStringLiteral("get_tree")});
            swaymsg.waitForFinished(waitMs);
            tree = swaymsg.readAllStandardOutput();
            return tree.contains(R"("app_id": "vettra")");
        },
        waitMs))
        << tree.left(2000).toStdString();
}

} // namespace
