// Who is first among Vettra starts, decided by a lock that dies with its holder: real processes
// on a real socket.
#include "desktop/SingleInstance.h"

#include "TestEnvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vettra;

namespace {

class SingleInstanceLockTest : public ::testing::Test {
protected:
    QString path() const { return dir.path() + QStringLiteral("/vettra.socket"); }

    // A holder process; returns it once it has said its first line (its role).
    std::unique_ptr<QProcess> startHolder(const QStringList& extra, QByteArray* role) {
        auto holder = std::make_unique<QProcess>();
        holder->start(QStringLiteral(VETTRA_SINGLE_INSTANCE_HOLDER), QStringList{path()} + extra);
        if (!holder->waitForStarted(10000))
            return nullptr;
        *role = readLine(*holder);
        return holder;
    }
    static QByteArray readLine(QProcess& p) {
        if (!test::waitFor([&] { return p.canReadLine(); }, 20000))
            return {};
        return p.readLine().trimmed();
    }
    static void stop(QProcess& p) {
        p.kill();
        p.waitForFinished(10000);
    }

    QTemporaryDir dir;
};

TEST_F(SingleInstanceLockTest, AFirstOneOutOfDescriptorsIsNeverReplaced) {
    QByteArray role;
    auto first = startHolder({"exhaust"}, &role);
    ASSERT_TRUE(first);
    ASSERT_EQ(role, "primary");
    ASSERT_EQ(readLine(*first), "exhausted");

    // Each start finds the first one unable to take its call; none may take its place.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        SingleInstance later(path());
        const SingleInstance::Role r = later.start(1000);
        EXPECT_TRUE(r == SingleInstance::Role::Secondary || r == SingleInstance::Role::Unreachable)
            << int(r);
    }
    EXPECT_EQ(first->state(), QProcess::Running);

    // With descriptors to spare again, the first one answers again.
    first->write("release\n");
    ASSERT_EQ(readLine(*first), "released");
    ASSERT_TRUE(test::waitFor(
        [&] {
            SingleInstance later(path());
            return later.start(1000) == SingleInstance::Role::Secondary && first->canReadLine() &&
                   first->readLine().trimmed() == "asked";
        },
        20000));
    stop(*first);
}

TEST_F(SingleInstanceLockTest, TheLockGoesWithItsHolder) {
    QByteArray role;
    auto first = startHolder({}, &role);
    ASSERT_TRUE(first);
    ASSERT_EQ(role, "primary");
    {
        SingleInstance second(path());
        EXPECT_EQ(second.start(), SingleInstance::Role::Secondary);
        EXPECT_EQ(readLine(*first), "asked");
    }
    // Killed: no chance to clean up, the socket file stays behind.
    stop(*first);
    ASSERT_TRUE(QFileInfo::exists(path()));
    auto next = startHolder({}, &role);
    ASSERT_TRUE(next);
    EXPECT_EQ(role, "primary");
    stop(*next);
}

TEST_F(SingleInstanceLockTest, AHeldLockKeepsTheSocketEvenWhenNobodyAnswers) {
    // A socket file nobody listens on, and the lock held by someone else (another open of it).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path());
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    SingleInstance probe(path());
    const int lock =
        ::open(QFile::encodeName(probe.lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(probe.start(500), SingleInstance::Role::Unreachable);
    EXPECT_TRUE(QFileInfo::exists(path())) << "the holder's socket was removed";
    ::close(lock);

    // Released: the next start takes over the stale socket.
    SingleInstance next(path());
    EXPECT_EQ(next.start(500), SingleInstance::Role::Primary);
}

} // namespace
