#include "ui/ProcessIcons.h"
#include "desktop/DesktopEntries.h"
#include "platform/ProcessStartTime.h"
#include "scanner/DefaultPortSource.h"

#include "Namespaces.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;
using vettra::test::waitFor;

namespace {

constexpr int kWaitMs = 20000;
const QColor red(255, 0, 0);

// Desktop entries with a red icon, and programs of our own to run under chosen names.
class Fixture {
public:
    Fixture() {
        apps = dir.filePath("apps");
        QDir().mkpath(apps);
        icon = dir.filePath("red.png");
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(red);
        image.save(icon);
    }
    void entry(const QString& id, const QString& name, const QString& exec) {
        QFile file(apps + u'/' + id);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nIcon=%3\n")
                       .arg(name, exec, icon)
                       .toUtf8());
    }
    // A copy of `from` at folder/name.
    QString program(const QString& folder, const QString& name,
                    const QString& from = QStringLiteral("/bin/sleep")) {
        QDir().mkpath(dir.filePath(folder));
        const QString path = dir.filePath(folder + u'/' + name);
        QFile::copy(from, path);
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        return path;
    }
    QTemporaryDir dir;
    QString apps, icon;
};

struct Running {
    explicit Running(const QString& path, const QStringList& arguments = {"600"}) {
        process.start(path, arguments);
        process.waitForStarted(kWaitMs);
    }
    ~Running() {
        process.kill();
        process.waitForFinished(kWaitMs);
    }
    qint64 pid() const { return process.processId(); }
    QProcess process;
};

bool isRed(const std::optional<QIcon>& icon) {
    return icon && icon->pixmap(16).toImage().pixelColor(8, 8) == red;
}

} // namespace

TEST(ProcessIcons, ARealListenerTakesAnIconOnlyFromARunningApplication) {
    // "Gopher Browser" begins with "go": by the name rule it lends its icon to a listener named
    // go, but only while it runs.
    Fixture fx;
    const QString gopher = fx.program("bin", "gopher-browser");
    fx.entry("gopher.desktop", "Gopher Browser", gopher + " %U");
    DesktopEntries entries({fx.apps});
    ASSERT_TRUE(waitFor([&] { return entries.isReady(); }, kWaitMs));

    Running listener(fx.program("tools", "go", VETTRA_TEST_LISTENER), {"v4"});
    ASSERT_TRUE(listener.process.waitForReadyRead(kWaitMs));
    const QList<QByteArray> line = listener.process.readLine().trimmed().split(' ');
    ASSERT_EQ(line.size(), 2);
    const qint64 port = line.at(1).toLongLong();

    std::shared_ptr<PortSource> source = makePortSource(QStringLiteral("native"));
    if (!source)
        source = makePortSource(QStringLiteral("tools"));
    ASSERT_TRUE(source);
    const PortList ports = source->scan();
    const auto record = std::find_if(ports.cbegin(), ports.cend(),
                                     [&](const PortProcess& p) { return p.port() == port; });
    ASSERT_NE(record, ports.cend());
    ASSERT_EQ(record->pid(), listener.pid());
    ASSERT_EQ(record->processName(), "go");

    ProcessIcons icons(entries);
    icons.setLendingRecheckMs(0); // every listing looks at the lenders again
    icons.setListed(ports);
    ASSERT_TRUE(waitFor([&] { return icons.isSettled(record->pid(), "go"); }, kWaitMs));
    EXPECT_FALSE(icons.icon(record->pid(), "go")); // the row draws go's own symbol
    {
        Running browser(gopher);
        ASSERT_GT(browser.pid(), 0);
        icons.setListed(ports); // the next scan: who lends the icon is looked at again
        EXPECT_TRUE(waitFor([&] { return isRed(icons.icon(record->pid(), "go")); }, kWaitMs));
    }
    icons.setListed(ports);
    EXPECT_TRUE(waitFor([&] { return !icons.icon(record->pid(), "go"); }, kWaitMs));
}

TEST(ProcessIcons, WorkedOutInTheBackgroundOncePerProcess) {
    Fixture fx;
    const QString appProgram = fx.program("bin", "vettra-reuse");
    const QString otherProgram = fx.program("other", "vettra-reuse"); // same name, no entry
    fx.entry("app.desktop", "Fixture App", appProgram);
    DesktopEntries entries({fx.apps});
    ASSERT_TRUE(waitFor([&] { return entries.isReady(); }, kWaitMs));
    ProcessIcons icons(entries);

    auto app = std::make_unique<Running>(appProgram);
    const qint64 pid = app->pid();
    ASSERT_GT(pid, 0);
    const QString name = QStringLiteral("vettra-reuse");
    // Drawing never waits: the first ask gives nothing and the icon arrives later.
    EXPECT_FALSE(icons.icon(pid, name));
    EXPECT_FALSE(icons.isSettled(pid, name));
    ASSERT_TRUE(waitFor([&] { return icons.isSettled(pid, name); }, kWaitMs));
    EXPECT_TRUE(isRed(icons.icon(pid, name)));
    // Another name under the same pid is another process: asked for afresh.
    EXPECT_FALSE(icons.icon(pid, QStringLiteral("renamed")));
    ASSERT_TRUE(waitFor([&] { return icons.isSettled(pid, "renamed"); }, kWaitMs));
    EXPECT_TRUE(isRed(icons.icon(pid, QStringLiteral("renamed")))); // same executable
    ASSERT_TRUE(waitFor([&] { return isRed(icons.icon(pid, name)); }, kWaitMs));

    const PortList listed = {PortProcess(4000, pid, name, true)};
    icons.setListed(listed);
    EXPECT_TRUE(isRed(icons.icon(pid, name))); // a check keeps what is known meanwhile

    // The pid is reused by another program of the same name: its start time tells.
    app.reset();
    VETTRA_REQUIRE_CHOOSING_PIDS();
    std::unique_ptr<Running> other;
    for (int attempt = 0; attempt < 200 && !other; ++attempt) {
        if (!vettra::test::setLastPid(static_cast<pid_t>(pid - 1)))
            break;
        auto candidate = std::make_unique<Running>(otherProgram);
        if (candidate->pid() == pid)
            other = std::move(candidate);
    }
    ASSERT_TRUE(other) << "could not have pid " << pid << " reused";
    icons.setListed(listed);
    EXPECT_TRUE(waitFor([&] { return !icons.icon(pid, name); }, kWaitMs));
    EXPECT_TRUE(icons.isSettled(pid, name));

    // Processes no longer listed are forgotten.
    icons.setListed({});
    EXPECT_EQ(icons.size(), 0);
}

TEST(ProcessIcons, AListingThatGivesStartTimesIsCheckedOnlyWhereItSaysSomethingNew) {
    Fixture fx;
    const QString program = fx.program("bin", "vettra-started");
    fx.entry("started.desktop", "Started App", program);
    DesktopEntries entries({fx.apps});
    ASSERT_TRUE(waitFor([&] { return entries.isReady(); }, kWaitMs));
    Running app(program);
    const qint64 pid = app.pid();
    ASSERT_GT(pid, 0);
    const auto start = processStartTime(pid);
    ASSERT_TRUE(start);
    const QString name = QStringLiteral("vettra-started");

    struct Case {
        const char* what;
        std::optional<quint64> listedStart;
        bool checked;   // some work is asked for
        bool workedOut; // the icon is worked out afresh, so not known until then
    };
    const Case cases[] = {
        {"the start time it was worked out for", *start, false, false},
        {"no start time", std::nullopt, true, false},
        {"another start time: another process under the pid", *start + 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessIcons icons(entries);
        icons.setListed({PortProcess(4000, pid, name, true, *start)});
        ASSERT_TRUE(
            waitFor([&] { return icons.isSettled(pid, name) && !icons.isBusy(); }, kWaitMs));
        ASSERT_TRUE(isRed(icons.icon(pid, name)));

        icons.setListed({PortProcess(4000, pid, name, true, c.listedStart)});
        EXPECT_EQ(icons.isBusy(), c.checked);
        EXPECT_EQ(icons.isSettled(pid, name), !c.workedOut);
        // Whatever was asked, the same process keeps its icon.
        ASSERT_TRUE(waitFor([&] { return !icons.isBusy(); }, kWaitMs));
        EXPECT_TRUE(isRed(icons.icon(pid, name)));
    }
}
