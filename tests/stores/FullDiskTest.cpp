// Writes of the settings file and of the login item on a file system that is full: reported as
// failed with the reason, and nothing of what was there is lost. The file system is a small
// tmpfs mounted in the test's own mount namespace.
#include "stores/Defaults.h"
#include "stores/LoginItem.h"

#include "StoreFiles.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace vettra;

namespace {

// Not in the mount namespace of the process that started this one (ctest, through unshare).
bool inOwnMountNamespace() {
    const QString mine = QFile::symLinkTarget("/proc/self/ns/mnt");
    const QString parents = QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/mnt").arg(getppid()));
    return !mine.isEmpty() && !parents.isEmpty() && mine != parents;
}

// Fills the file system that holds folder to the last byte.
void fill(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder + "/filler").constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray block(4096, 'x');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    ::close(fd);
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounting anywhere else would change the machine for the tests beside this one.
        if (!inOwnMountNamespace())
            GTEST_SKIP() << "needs a mount namespace of its own (run through ctest as root)";
        root = test::configHome() + "/full-disk";
        ASSERT_TRUE(QDir().mkpath(root));
        ASSERT_EQ(
            ::mount("tmpfs", QFile::encodeName(root).constData(), "tmpfs", 0, "size=64k,mode=0755"),
            0)
            << "tmpfs could not be mounted";
        mounted = true;
        ASSERT_TRUE(QDir().mkpath(root + "/vettra"));
        ASSERT_TRUE(QDir().mkpath(root + "/autostart"));
        ASSERT_TRUE(QDir().mkpath(root + "/more"));
    }
    void TearDown() override {
        if (mounted)
            ::umount2(QFile::encodeName(root).constData(), MNT_DETACH);
    }
    QString root;
    bool mounted = false;
};

TEST_F(FullDiskTest, AWriteThatFindsNoRoomFailsWithItsReasonAndKeepsTheFile) {
    const QString path = root + "/vettra/defaults.json";
    const QByteArray before = R"({"showInDock": true, "favoritePorts": [3000]})";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(before), before.size());
    }
    Defaults store(path);
    fill(root);
    EXPECT_FALSE(store.setValue("supportURL", QString(4096, u'x')));
    EXPECT_FALSE(store.isWaiting("supportURL"));
    EXPECT_EQ(store.problem(), "defaults.json cannot be written: No space left on device");
    EXPECT_EQ(test::readAll(path), before);
    EXPECT_FALSE(store.contains("supportURL"));
    EXPECT_EQ(QDir(root + "/vettra").entryList(QDir::Files | QDir::Hidden),
              QStringList{"defaults.json"});

    // Room for the lock, not for the new file: the bytes that found no room are not put in the
    // file's place.
    ASSERT_EQ(::truncate(QFile::encodeName(root + "/filler").constData(),
                         QFileInfo(root + "/filler").size() - 4096),
              0);
    EXPECT_FALSE(store.setValue("supportURL", QString(4096, u'x')));
    EXPECT_EQ(store.problem(), "defaults.json cannot be written: No space left on device");
    EXPECT_EQ(test::readAll(path), before);
    EXPECT_EQ(QDir(root + "/vettra").entryList(QDir::Files | QDir::Hidden),
              QStringList{"defaults.json"});
    fill(root + "/more");

    // The login item, on the same full disk.
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root));
    EXPECT_FALSE(LoginItem::setEnabled(true, QStringLiteral("/bin/true")));
    EXPECT_EQ(LoginItem::problem(), QString(LoginItem::entryPath()).replace(QDir::homePath(), "~") +
                                        " cannot be written: No space left on device");
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_TRUE(
        QDir(root + "/autostart").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    qputenv("XDG_CONFIG_HOME", config);

    // Room again: the write goes through and the reason goes.
    ASSERT_TRUE(QFile::remove(root + "/filler"));
    ASSERT_TRUE(QFile::remove(root + "/more/filler"));
    EXPECT_TRUE(store.setValue("supportURL", QString(4096, u'x')));
    EXPECT_EQ(store.problem(), QString());
    EXPECT_EQ(Defaults(path).boolValue("showInDock"), true);
}

} // namespace
