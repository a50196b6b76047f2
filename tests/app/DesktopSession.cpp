/*
 * Builds a headless desktop session out of Linux namespaces and child processes, and judges
 * screenshots of it. Construction starts nothing; begin() picks the user, fills the runtime
 * folder, creates the namespaces and starts the bus, and the later calls rely on the pids, ids and
 * environment it leaves behind. Programs enter the session through wrap(), which turns a command
 * into arguments for nsenter. The runtime folder has the same path inside and outside the
 * namespaces, so the test can reach the session's files and bus socket directly. The free
 * functions compare and measure images and need no session.
 */
#include "DesktopSession.h"

#include "TestEnvironment.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vettra::test {

DesktopSession::DesktopSession() = default;

// The test's bus connection goes first, while the bus daemon still runs. After a begin() that
// failed early the holder may not be running and the list of processes may be empty; both are
// handled.
DesktopSession::~DesktopSession() {
    connection.reset();
    if (!connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName);
    // unshare ends its child, the namespaces' first process, when it goes; the kernel then ends
    // every process left in the pid namespace.
    if (holder.state() != QProcess::NotRunning) {
        holder.kill();
        holder.waitForFinished(10000);
    }
    // These are nsenter processes, which stay outside the pid namespace and exit once their child
    // inside is dead. Waiting here reaps them before their QProcess objects are destroyed.
    for (auto& process : processes)
        process->waitForFinished(10000);
}

// Searches the test's own PATH, not the one begin() sets for the session.
QString DesktopSession::missingProgram(const QStringList& programs) {
    for (const QString& program : programs)
        if (QStandardPaths::findExecutable(program).isEmpty())
            return program;
    return {};
}

// Needs the user and group that begin() has looked up. The test writes the file as root, so
// ownership is handed over afterwards; a short write or a failed chown counts as failure.
bool DesktopSession::writeFile(const QString& name, const QByteArray& content) {
    QFile file(runtime.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        return false;
    file.close();
    return ::chown(QFile::encodeName(file.fileName()).constData(), user, group) == 0;
}

// The order matters: the ids come before any chown, the folder before the namespaces that bind it,
// and the bus last because it runs inside them. An early return cleans up nothing itself; the
// destructor ends whatever was started.
QString DesktopSession::begin() {
    if (::getuid() != 0)
        return QStringLiteral("the desktop runs in namespaces of its own, which takes root");
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return QStringLiteral("there is no user 'nobody' to run the desktop as");
    user = nobody->pw_uid;
    group = nobody->pw_gid;
    if (!runtime.isValid())
        return QStringLiteral("no runtime folder");
    for (const char* folder : {"config/vettra", "home", "bin"})
        QDir(runtime.path()).mkpath(QString::fromLatin1(folder));
    // chown is not recursive, so each level is named, "config" as well as "config/vettra". The
    // empty name stands for the runtime folder itself.
    for (const char* folder : {"", "config", "config/vettra", "home", "bin"})
        if (::chown(QFile::encodeName(runtime.filePath(QString::fromLatin1(folder))).constData(),
                    user, group) != 0)
            return QStringLiteral("cannot hand the runtime folder to nobody");
    // XDG_RUNTIME_DIR is expected to be open to its owner alone, mode 0700. The test still gets in
    // because it is root.
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!writeFile(QStringLiteral("config/vettra/defaults.json"), R"({"didOnboard": true})"))
        return QStringLiteral("cannot write the session's files");

    // Programs started in the session get just the variables inserted into env, nothing from the
    // test's own environment. The bin folder leads the PATH, so a copy made by executable() wins
    // over an installed program of the same name.
    env.insert(QStringLiteral("PATH"), runtime.filePath(QStringLiteral("bin")) +
                                           QStringLiteral(":/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), runtime.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=%1/bus").arg(runtime.path()));

    // The namespaces: their first process holds them, with the loopback device up. unshare goes
    // with the test even when the test crashes, and takes the namespaces along.
    holder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Descriptor 3 is opened before the tmpfs covers /tmp, since afterwards the path no longer
    // leads to the real folder. Binding from the descriptor brings the folder back at its old
    // path, and --no-canonicalize keeps mount from resolving the descriptor's link to that hidden
    // path. The && chain prints "up" only when every step worked, and the final exec keeps the
    // shell's pid, so the namespace's first process lives on as sleep.
    holder.start(
        QStringLiteral("unshare"),
        {QStringLiteral("--pid"), QStringLiteral("--mount"), QStringLiteral("--net"),
         QStringLiteral("--fork"), QStringLiteral("--kill-child"), QStringLiteral("--mount-proc"),
         QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
         // A /tmp of their own, with the runtime folder bound into it: the X servers'
         // lock files and sockets other sessions left in the machine's /tmp look stale
         // from inside the pid namespace but cannot be taken over (mutter gives up
         // after 50 of them), and a stale socket would leave an X server with the
         // abstract socket alone, which Vettra's network namespace does not reach.
         QStringLiteral("exec 3<'%1' && mount -t tmpfs -o mode=1777 tmpfs /tmp && "
                        "mkdir -p '%1' && mount --no-canonicalize --bind /proc/self/fd/3 '%1' && "
                        "exec 3<&- && mkdir -m 1777 /tmp/.X11-unix && "
                        "ip link set lo up && echo up && exec sleep infinity")
             .arg(runtime.path())});
    if (!holder.waitForReadyRead(desktopWaitMs) || !holder.readLine().startsWith("up"))
        return QStringLiteral("cannot make pid, mount and network namespaces: ") +
               QString::fromLocal8Bit(holder.readAllStandardError());
    // The kernel lists the child pids of unshare here, separated by spaces, as the test's pid
    // namespace numbers them: "4711 " gives 4711. If the child is gone the list is empty, toInt()
    // yields 0 and the check below catches it.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(holder.processId()));
    if (!children.open(QIODevice::ReadOnly))
        return QStringLiteral("the namespaces' first process is gone");
    namespaces = children.readAll().trimmed().split(' ').value(0).toInt();
    if (namespaces <= 0)
        return QStringLiteral("the namespaces' first process is gone");

    // The network namespace of Vettra and its listeners, held by a process inside the others.
    auto* net = new QProcess;
    processes.emplace_back(net);
    // A new network namespace starts with its loopback device down, so it is brought up before the
    // pid is printed.
    net->start(QStringLiteral("nsenter"),
               QStringList{QStringLiteral("--target"), QString::number(namespaces),
                           QStringLiteral("--pid"), QStringLiteral("--mount"),
                           QStringLiteral("--net"), QStringLiteral("--"), QStringLiteral("unshare"),
                           QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("ip link set lo up && echo $$ && exec sleep infinity")});
    if (!net->waitForReadyRead(desktopWaitMs))
        return QStringLiteral("cannot make Vettra's network namespace: ") +
               QString::fromLocal8Bit(net->readAllStandardError());
    // The shell's $$ is its pid inside the session's pid namespace, so this path means something
    // only under the session's own /proc. That is why wrap() joins the session first and this
    // network namespace second.
    isolatedNet = QStringLiteral("/proc/%1/ns/net").arg(net->readLine().trimmed().toInt());

    // The session's services as the system's session configuration has them, and the test,
    // which runs as another user, let in.
    if (!writeFile(QStringLiteral("bus.conf"),
                   QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1/bus</listen>"
                                  "<standard_session_servicedirs/><auth>EXTERNAL</auth>"
                                  "<policy context=\"default\"><allow user=\"*\"/>"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                  "</busconfig>")
                       .arg(runtime.path())
                       .toUtf8()))
        return QStringLiteral("cannot write the bus's configuration");
    // With --nofork the daemon stays the process that nsenter waits for, so the QProcess kept by
    // start() follows its lifetime.
    start(QStringLiteral("dbus-daemon"),
          {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
           QStringLiteral("--config-file=") + runtime.filePath(QStringLiteral("bus.conf"))});
    if (!waitForSocket(QStringLiteral("bus")))
        return QStringLiteral("the session bus did not start");
    // Qt keeps bus connections by name for the whole process. A fresh UUID keeps two sessions in
    // one test program from sharing a connection, and the destructor needs the name to disconnect.
    connectionName = QUuid::createUuid().toString();
    connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), connectionName));
    if (!connection->isConnected())
        return QStringLiteral("cannot reach the session bus");
    return {};
}

// The copy keeps the file name, and a copy already there is returned as it is, so two programs
// with the same file name would share the first one's copy.
QString DesktopSession::executable(const QString& path) {
    const QString copy = runtime.filePath(QStringLiteral("bin/") + QFileInfo(path).fileName());
    if (!QFileInfo::exists(copy) && !QFile::copy(path, copy))
        return {};
    // The copy belongs to root, so the session's user reads and runs it through the "other" bits.
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    return copy;
}

// Builds the arguments for an nsenter that the caller starts. For an isolated program run as user
// 65534 the chain reads: --target N --pid --mount --net -- nsenter --net=/proc/P/ns/net -- setpriv
// --reuid=65534 and so on -- program arguments.
QStringList DesktopSession::wrap(const QString& program, const QStringList& arguments, Net net,
                                 bool asRoot) const {
    QStringList command{QStringLiteral("--target"), QString::number(namespaces),
                        QStringLiteral("--pid"),    QStringLiteral("--mount"),
                        QStringLiteral("--net"),    QStringLiteral("--")};
    if (net == Net::Isolated)
        command += {QStringLiteral("nsenter"), QStringLiteral("--net=") + isolatedNet,
                    QStringLiteral("--")};
    // Privileges are dropped last because joining the namespaces takes root. --clear-groups also
    // sheds the supplementary groups inherited from the test.
    if (!asRoot)
        command += {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(user),
                    QStringLiteral("--regid=%1").arg(group), QStringLiteral("--clear-groups"),
                    QStringLiteral("--")};
    return command + QStringList{program} + arguments;
}

// The session owns the returned process, so the caller must not delete it, and the pointer is
// valid until the session is destroyed. Waiting for the start covers nsenter only; a program that
// cannot be run shows up as nsenter exiting soon after.
QProcess* DesktopSession::start(const QString& program, const QStringList& arguments, Net net) {
    auto* process = new QProcess;
    processes.emplace_back(process);
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(runtime.path());
    process->start(QStringLiteral("nsenter"), wrap(program, arguments, net, false));
    process->waitForStarted(desktopWaitMs);
    return process;
}

// -1 stands for a command that did not start, did not finish within desktopWaitMs or was ended by
// a signal. `output` receives standard output alone and is left untouched when the wait fails.
int DesktopSession::run(const QString& program, const QStringList& arguments, QByteArray* output,
                        Net net) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(runtime.path());
    process.start(QStringLiteral("nsenter"), wrap(program, arguments, net, false));
    if (!process.waitForFinished(desktopWaitMs))
        return -1;
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Unlike run(), this sets neither env nor a working directory, so the command inherits the test's
// own.
int DesktopSession::runAsRoot(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("nsenter"), wrap(program, arguments, Net::Desktop, true));
    if (!process.waitForFinished(desktopWaitMs))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool DesktopSession::isRunning(const QString& program) {
    // pgrep in the session's pid namespace, by the full command line's first word.
    QByteArray found;
    // The name must be given as it was started, since the pattern is anchored at both ends:
    // "^/x/bin/app( |$)" matches "/x/bin/app --flag" but not "/x/bin/app-helper". The leading ^
    // also keeps pgrep from finding itself, as its own command line holds the name further along.
    run(QStringLiteral("pgrep"),
        {QStringLiteral("-f"), QStringLiteral("^") + program + QStringLiteral("( |$)")}, &found);
    return !found.trimmed().isEmpty();
}

bool DesktopSession::endsWithin(const QString& program, int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (!isRunning(program))
            return true;
        QThread::msleep(1000);
    }
    // The program may have ended during the last sleep, so it is checked once more after the
    // deadline. The call can therefore take about a second longer than `ms`, plus the time pgrep
    // needs.
    return !isRunning(program);
}

void DesktopSession::signal(const QString& program, int number) {
    // The same pattern as in isRunning(), so both mean the same processes. A signal number of 15
    // becomes "-15"; finding no process to signal goes unreported.
    run(QStringLiteral("pkill"), {QStringLiteral("-%1").arg(number), QStringLiteral("-f"),
                                  QStringLiteral("^") + program + QStringLiteral("( |$)")});
}

bool DesktopSession::exportEnvironment(const QStringList& names) {
    // Given bare names, the tool takes the values from its own environment, which run() sets to
    // env. The variables must be in env before this call.
    return run(QStringLiteral("dbus-update-activation-environment"), names) == 0;
}

bool DesktopSession::waitForSocket(const QString& name) {
    return waitFor([&] { return QFile::exists(runtime.filePath(name)); }, desktopWaitMs);
}

QStringList DesktopSession::registeredItems() {
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus());
    // Without a watcher on the bus the property is invalid and the list comes out empty.
    return watcher.property("RegisteredStatusNotifierItems").toStringList();
}

QString DesktopSession::activateItem(const QPoint& at) {
    // "name/path" from Plasma's watcher, "name@/path" from GNOME's AppIndicator extension, or
    // the name alone for an item at the usual path.
    const QString item = registeredItems().value(0);
    // ":1.42/org/item" and ":1.42@/org/item" both give the name ":1.42" and the path "/org/item";
    // ":1.42" alone gets the default path. With nothing registered `item` is empty, and so is the
    // name.
    const qsizetype slash = item.indexOf(QLatin1Char('/'));
    QString name = slash < 0 ? item : item.left(slash);
    if (name.endsWith(QLatin1Char('@')))
        name.chop(1);
    if (name.isEmpty())
        return QStringLiteral("no item registered: ") + item;
    QDBusInterface sni(name, slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash),
                       QStringLiteral("org.kde.StatusNotifierItem"), bus());
    const QDBusMessage answer = sni.call(QStringLiteral("Activate"), at.x(), at.y());
    return answer.type() == QDBusMessage::ErrorMessage ? answer.errorMessage() : QString();
}

QImage settledScreenshot(const std::function<QImage()>& screenshot) {
    QImage last, settled;
    waitFor(
        [&] {
            const QImage shot = screenshot();
            // The null checks are needed because changedArea() answers pictures it cannot compare
            // with a rectangle that is empty too, so two failed shots in a row would pass for a
            // settled screen. Tolerance 0 asks for identical colours.
            if (!shot.isNull() && !last.isNull() && changedArea(last, shot, {}, 0).isEmpty())
                settled = shot;
            last = shot;
            return !settled.isNull();
        },
        desktopWaitMs);
    return settled;
}

std::string describe(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .toStdString();
}

QRect changedArea(const QImage& before, const QImage& after, const QRect& ignored, int tolerance) {
    // isEmpty() is true for this rectangle as well as for QRect(), the answer for equal pictures;
    // only the position tells them apart.
    if (before.isNull() || after.isNull() || before.size() != after.size())
        return QRect(-1, -1, 0, 0);
    // One common 32-bit format lets the scan lines be read as QRgb whatever format the screenshots
    // came in.
    const QImage a = before.convertToFormat(QImage::Format_RGB32);
    const QImage b = after.convertToFormat(QImage::Format_RGB32);
    // The bounds start inside out, so the first differing pixel sets all four, and a `right` still
    // at -1 means there was none. Differences at (3,5) and (7,2) give the corners (3,2) and (7,5),
    // which QRect counts as inside: 5 by 4 pixels. With tolerance 16 a channel difference of 16 is
    // ignored and 17 counts.
    int left = a.width(), top = a.height(), right = -1, bottom = -1;
    for (int y = 0; y < a.height(); ++y) {
        const auto* lineA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lineB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (!ignored.contains(x, y) &&
                (std::abs(qRed(lineA[x]) - qRed(lineB[x])) > tolerance ||
                 std::abs(qGreen(lineA[x]) - qGreen(lineB[x])) > tolerance ||
                 std::abs(qBlue(lineA[x]) - qBlue(lineB[x])) > tolerance)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

double contrastRatio(QRgb a, QRgb b) {
    // Relative luminance: each channel is scaled to 0..1, made linear and weighted. The weights
    // add up to 1, so black gives 0 and white gives 1.
    const auto luminance = [](QRgb c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White on
    // black gives 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double glyphContrast(const QImage& shot, const QRect& icon, const QRect& bar) {
    const QRgb barColour = commonestColour(shot, bar);
    // 1 is the lowest ratio there is, so it is also the answer when the icon lies wholly outside
    // the shot.
    double best = 1;
    const QRect inside = icon & shot.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = std::max(best, contrastRatio(shot.pixel(x, y), barColour));
    return best;
}

QRgb commonestColour(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect inside = area & image.rect();
    // Alpha is forced to opaque so that pixels differing in alpha alone count as one colour.
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

void keepScreenshot(const QImage& image, const QString& name) {
    // The folder is created on first use, and a picture already saved under the same name is
    // replaced.
    QDir().mkpath(QStringLiteral(VETTRA_TEST_OUTPUT_DIR));
    image.save(QStringLiteral(VETTRA_TEST_OUTPUT_DIR "/%1.png").arg(name));
}

} // namespace vettra::test
