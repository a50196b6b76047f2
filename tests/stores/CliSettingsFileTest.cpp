// vettra-cli with a settings file that is not one: it neither waits on it nor reads it without
// end, and says why its settings were not read.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(CliSettingsFile, AFifoADeviceOrAHugeFileIsNotReadAndSaysSo) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("vettra/defaults.json");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("vettra")));
    struct Case {
        const char* name;
        std::function<void()> make;
        QString says;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         path + " is a FIFO"},
        {"a link to /dev/zero", [&] { ASSERT_TRUE(QFile::link("/dev/zero", path)); },
         path + " is a device"},
        {"larger than 1 MiB",
         [&] {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(R"({"portSource": "tools", "padding": ")" + QByteArray(1 << 20, 'x') + "\"}");
         },
         path + " is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        c.make();
        QProcess cli;
        cli.setEnvironment({"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + dir.path(),
                            "XDG_CONFIG_HOME=" + dir.path()});
        cli.start(QStringLiteral(VETTRA_CLI), {"list"});
        const bool finished = cli.waitForFinished(60000);
        if (!finished) {
            // Let a reader that waits on the FIFO go, so the test can end.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            cli.kill();
            cli.waitForFinished(10000);
        }
        ASSERT_TRUE(finished) << "vettra-cli list waited on its settings file";
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(cli.readAllStandardError());
        EXPECT_TRUE(err.contains("vettra-cli: settings not read: " + c.says)) << err.toStdString();
    }
}
