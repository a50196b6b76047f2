// Where the session bus is, and what is set when there is none.
#include "desktop/SessionBus.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vettra;

namespace {

// Leaves a socket file at path: bind creates it, and closing the descriptor does not remove it, so
// the file outlives the call with nobody listening behind it. That is enough here, since the test
// expects a bus to be found by the file alone.
bool bindSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // Zeroing the whole structure leaves a null byte after the copied path, which memcpy of
    // name.size() bytes does not add.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

TEST(SessionBus, FoundWhereLibdbusLooksAndNeverLaunched) {
    const QByteArray savedAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString withSocket = dir.filePath("with-socket");
    const QString withFile = dir.filePath("with-file");
    const QString empty = dir.filePath("empty");
    for (const QString& folder : {withSocket, withFile, empty})
        ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(bindSocket(withSocket + "/bus"));
    QFile file(withFile + "/bus");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // An address or runtime of nullopt means the variable is unset for that case, which differs
    // from being set but empty.
    struct Case {
        const char* name;
        std::optional<QByteArray> address;
        std::optional<QString> runtime;
        bool hasBus;
        QString setTo; // DBUS_SESSION_BUS_ADDRESS afterwards
    };
    const Case cases[] = {
        {"address given", QByteArray("unix:path=/run/x/bus"), empty, true, "unix:path=/run/x/bus"},
        {"socket in the runtime folder", std::nullopt, withSocket, true, ""},
        {"nothing in the runtime folder", std::nullopt, empty, false,
         "unix:path=" + empty + "/bus"},
        {"a file where the socket would be", std::nullopt, withFile, false,
         "unix:path=/nonexistent/bus"},
        {"no runtime folder", std::nullopt, std::nullopt, false, "unix:path=/nonexistent/bus"},
        {"relative runtime folder", QByteArray(""), QString("run"), false,
         "unix:path=/nonexistent/bus"},
    };
    // The checks that can end the test early all come before this loop. EXPECT lets it run on, so
    // the saved values are put back even when a case fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.address)
            qputenv("DBUS_SESSION_BUS_ADDRESS", *c.address);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.runtime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*c.runtime));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        // address() has to be asked first: without a bus, preventAutolaunch() leaves its own value
        // in DBUS_SESSION_BUS_ADDRESS, and a later address() could take that for a given one.
        EXPECT_EQ(SessionBus::address().isEmpty(), !c.hasBus);
        EXPECT_EQ(SessionBus::preventAutolaunch(), c.hasBus);
        EXPECT_EQ(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), c.setTo);
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedAddress);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}
