// Workers that share a listening socket after the process that made it has ended: both sources
// name the port by the worker lsof prints first, the lowest pid. Run in a pid namespace of its
// own (see private-pids.sh), so that the workers' pids come in the order they are made and the
// process that takes them in is this test.
#include "ListenerChild.h"
#include "TestEnvironment.h"

#include "scanner/NativePortSource.h"
#include "scanner/ToolPortSource.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <sys/wait.h>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

qint64 pidOn(const PortList& ports, qint64 port) {
    const PortProcess* p = firstRecordFor(ports, port);
    return p ? p->pid() : -1;
}

} // namespace

TEST(SharedSocket, WorkersWithoutTheirParentAreNamedByTheLowestPidByBothSources) {
    auto native = makeNativePortSource();
    if (!native)
        GTEST_SKIP() << "the kernel does not answer sock_diag here";
    native->listPorts(); // what is there already is known: the workers are new processes

    QProcess parent;
    parent.start(ListenerChild::executable(), {"--workers", "3", "v4"});
    ASSERT_TRUE(parent.waitForFinished(30000));
    ASSERT_EQ(parent.exitCode(), 0) << parent.readAllStandardError().toStdString();
    const QList<QByteArray> lines = parent.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const qint64 port = lines[0].split(' ').value(1).toLongLong();
    QList<qint64> workers;
    for (const QByteArray& w : lines[1].split(' ').mid(1))
        workers.append(w.toLongLong());
    ASSERT_EQ(workers.size(), 3);
    const qint64 lowest = *std::min_element(workers.begin(), workers.end());

    const ScanResult fromKernel = native->listPorts();
    const ScanResult fromTools = ToolPortSource().listPorts();
    EXPECT_EQ(pidOn(fromKernel.ports(), port), lowest) << "workers " << lines[1].toStdString();
    EXPECT_EQ(pidOn(fromTools.ports(), port), lowest) << "workers " << lines[1].toStdString();
    // Sharing their parent's socket, they are one holder, not three processes on the port.
    for (const ScanResult* scan : {&fromKernel, &fromTools}) {
        const PortProcess* record = firstRecordFor(scan->ports(), port);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->holders().size(), 1);
        EXPECT_EQ(record->holders().first().pid, lowest);
        EXPECT_EQ(record->holders().first().addresses, QStringList{"127.0.0.1"});
    }

    for (qint64 w : workers) {
        ::kill(pid_t(w), SIGKILL);
        ::waitpid(pid_t(w), nullptr, 0); // taken in by this test where it is the namespace's first
    }
}
