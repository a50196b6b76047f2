// A real desktop session for the end-to-end tests, run headless as an unprivileged user (nobody
// when the tests run as root) with a runtime folder and a session bus of its own. The whole
// session lives in pid, mount and network namespaces of its own, so that ending the namespace's
// first process ends the desktop and everything it started (D-Bus-activated portals included);
// Vettra and the listeners it is shown run in one more network namespace inside it, so that only
// their own ports show.
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QTemporaryDir>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vettra::test {

inline constexpr int desktopWaitMs = 60000;

class DesktopSession {
public:
    enum class Net { Desktop, Isolated };

    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The first of these programs that cannot be found, or an empty string.
    static QString missingProgram(const QStringList& programs);

    // Chooses the user, makes the runtime folder (HOME and XDG_CONFIG_HOME inside it, Vettra's
    // defaults.json saying the welcome was shown) and the namespaces, and starts the session bus
    // with the system's session configuration (so D-Bus activation starts the portals). Returns
    // an empty string, or what failed.
    QString begin();

    QString path(const QString& name) const { return runtime.filePath(name); }
    // A copy of the program in the runtime folder, which is all the session sees of the
    // machine's /tmp and which its user can run; an empty string when it cannot be made.
    QString executable(const QString& path);
    // Writes a file of the session's user under the runtime folder.
    bool writeFile(const QString& name, const QByteArray& content);
    // The session's bus, as seen by the test.
    QDBusConnection& bus() { return *connection; }
    QProcessEnvironment env;

    // A process of the session's user inside the session's namespaces; the session ends it.
    QProcess* start(const QString& program, const QStringList& arguments, Net net = Net::Desktop);
    // Runs a short command of the session's user to its end: its exit status, or -1.
    int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
            Net net = Net::Desktop);
    // Runs a command as root inside the session's namespaces (mounts, the loopback device).
    int runAsRoot(const QString& program, const QStringList& arguments);

    // Whether a process of this exact program runs in the session: by its command line, since a
    // pid that ended may be handed out again.
    bool isRunning(const QString& program);
    // Whether the program's process ends within `ms` (checked once a second): Vettra alive a
    // while later.
    bool endsWithin(const QString& program, int ms);
    // Sends `signal` to the session's processes of this program.
    void signal(const QString& program, int signal);

    // Tells the bus's activation environment the session's variables (portals started later see
    // the display), as a desktop's session startup does.
    bool exportEnvironment(const QStringList& names);

    // Waits until a file of that name shows in the runtime folder.
    bool waitForSocket(const QString& name);

    uid_t uid() const { return user; }

    // The items the tray's StatusNotifierWatcher knows ("bus name/object path").
    QStringList registeredItems();
    // What a tray host does on a click on the first item: Activate(x, y). The error, or empty.
    QString activateItem(const QPoint& at);

private:
    QStringList wrap(const QString& program, const QStringList& arguments, Net net,
                     bool asRoot) const;

    QTemporaryDir runtime{QStringLiteral("/tmp/vettra-desktop-XXXXXX")};
    uid_t user = 0;
    gid_t group = 0;
    QProcess holder;       // unshare, whose child is the first process of the namespaces
    pid_t namespaces = -1; // that child, as the test sees it
    QString isolatedNet;   // /proc/PID/ns/net inside the namespaces for Vettra and listeners
    std::vector<std::unique_ptr<QProcess>> processes;
    std::unique_ptr<QDBusConnection> connection;
    QString connectionName;
};

// What a screenshot shows of a window or a panel: the bounding box of the pixels that differ
// from `before` by more than `tolerance` in a channel, outside `ignored` (an empty rectangle when
// none do, and (-1,-1 0x0) when the pictures cannot be compared).
QRect changedArea(const QImage& before, const QImage& after, const QRect& ignored = {},
                  int tolerance = 16);
// The screen once two screenshots in a row agree (icons fade in, panels slide), or a null image.
QImage settledScreenshot(const std::function<QImage()>& screenshot);
// "x,y wxh", for failure messages.
std::string describe(const QRect& r);
// The WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(QRgb a, QRgb b);
// How the tray glyph at `icon` stands out from the bar around it (`bar`, its commonest colour):
// the contrast ratio of its most distinct pixel.
double glyphContrast(const QImage& shot, const QRect& icon, const QRect& bar);
// The colour most pixels of `area` have.
QRgb commonestColour(const QImage& image, const QRect& area);
// Writes a screenshot to the test output folder as NAME.png for people to look at.
void keepScreenshot(const QImage& image, const QString& name);

} // namespace vettra::test
