#pragma once

#include <QString>

#include <sys/types.h>

namespace vettra::test {

// A child process of the test (an X server, a bus) that is stopped and reaped on destruction.
class ChildServer {
public:
    ChildServer() = default;
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    ~ChildServer();

    pid_t pid() const { return pid_; }
    void stop();

protected:
    // Starts argv; the child writes one line to the inherited descriptor whose number replaces
    // "{fd}" in the arguments. Returns that line, or an empty string on failure.
    QString startAndReadLine(QStringList argv, int timeoutMs = 10000);

private:
    pid_t pid_ = -1;
};

// A private X server: Xvfb on a free display number chosen by the server itself.
class XvfbServer : public ChildServer {
public:
    bool start(int width = 1280, int height = 800);
    QString display() const { return display_; } // e.g. ":93"

private:
    QString display_;
};

// A private session bus with no service activation, so nothing is started behind the test.
class PrivateSessionBus : public ChildServer {
public:
    bool start();
    QString address() const { return address_; }

private:
    QString address_;
    QString configPath;
};

// The per-process XDG_CONFIG_HOME that the test main sets up (a fresh temporary folder).
QString configHome();

} // namespace vettra::test

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

namespace vettra::test {

// Processes events until condition() holds or timeoutMs passes; returns whether it held. Use it
// with ASSERT_TRUE/EXPECT_TRUE: Qt's QTRY_*/QVERIFY/QCOMPARE macros report to Qt's test runner,
// not to GoogleTest, so inside a GoogleTest test they never fail it.
// Code built with AddressSanitizer runs several times slower: there the waits last longer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int waitScale = 4;
#else
inline constexpr int waitScale = 1;
#endif

template <typename Condition> bool waitFor(Condition condition, int timeoutMs = 10000) {
    QDeadlineTimer deadline(qint64(timeoutMs) * waitScale);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

} // namespace vettra::test

namespace vettra::test {

// A copy of the executable that any user may run: the build folder may lie where only its owner
// can reach (a clone under /root), which a test that runs a program as another user must not
// depend on. The copy lives until the test process ends.
QString executableForAnyUser(const QString& path);

} // namespace vettra::test
