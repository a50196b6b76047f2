// The real application in a session without a bus: it starts no bus of its own (libdbus would
// autolaunch dbus-launch and a dbus-daemon that outlive it) and says once that it runs without
// notifications.
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The processes whose parent is this test: with this test as subreaper, a daemon that the
// application started and left behind ends up here.
QMap<pid_t, QString> childrenOfThisTest() {
    QMap<pid_t, QString> children;
    const QString self = QString::number(::getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toLatin1())
            children.insert(
                pid.toInt(),
                QString::fromUtf8(line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1)));
    }
    return children;
}

} // namespace

TEST(NoSessionBus, TheAppStartsNoBusAndSaysSoOnce) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const QMap<pid_t, QString> before = childrenOfThisTest();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    const QString config = dir.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QDir().mkpath(config));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(VETTRA_APP), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    // The last step of the launch marks the welcome window as shown.
    const QString settings = config + QStringLiteral("/vettra/defaults.json");
    ASSERT_TRUE(vettra::test::waitFor(
        [&] {
            QFile f(settings);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains("didOnboard");
        },
        60000))
        << app.readAllStandardError().toStdString();
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));

    const QString err = QString::fromUtf8(app.readAllStandardError());
    EXPECT_EQ(err.count(QStringLiteral("no session bus")), 1) << err.toStdString();
    QStringList leftBehind;
    const QMap<pid_t, QString> after = childrenOfThisTest();
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (before.contains(it.key()))
            continue;
        leftBehind.append(it.value());
        ::kill(it.key(), SIGKILL); // ours now: not left to outlive the test as well
        ::waitpid(it.key(), nullptr, 0);
    }
    EXPECT_TRUE(leftBehind.isEmpty()) << leftBehind.join(' ').toStdString();
}
