#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

namespace vettra::test {

// Runs the event loop until done() holds; generous, so a loaded machine only makes it slower.
template <typename Done> bool waitUntil(Done done, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Runs every queued call posted before this one.
inline bool drainQueuedCalls() {
    bool reached = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&reached] { reached = true; });
    return waitUntil([&reached] { return reached; });
}

// A real process that lives until it is stopped, to be announced and answered about.
class SleepingChild {
public:
    SleepingChild() {
        process.start(QStringLiteral("sleep"), {QStringLiteral("300")});
        process.waitForStarted(30000);
    }
    ~SleepingChild() { stop(); }
    qint64 pid() const { return process.processId(); }
    // Ends the process and reaps it, so its pid no longer names it.
    void stop() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }

private:
    QProcess process;
};

} // namespace vettra::test
