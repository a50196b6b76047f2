#include "ListenerChild.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"

#include "platform/ProcessStartTime.h"
#include "scanner/DefaultPortSource.h"
#include "scanner/PortScanner.h"
#include "scanner/ToolPortSource.h"
#include "stores/Defaults.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vettra;
using vettra::test::ListenerChild;

namespace {

const PortProcess* find(const PortList& list, qint64 port) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [port](const PortProcess& p) { return p.port() == port; });
    return it == list.end() ? nullptr : &*it;
}

} // namespace

// Real listeners, read back through the real lsof and ps.
TEST(ToolScan, FindsRealListenersWithPidScopeAndName) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4", "v4any", "v6", "v6any", "both"}));
    ASSERT_EQ(child.ports().size(), 5);
    const std::vector<std::pair<const char*, bool>> kinds = {
        {"127.0.0.1", true},
        {"0.0.0.0", false},
        {"::1", true},
        {"::", false},
        {"127.0.0.1 and ::1 on one port", true}};

    const PortList ports = ToolPortSource::performScan();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto& [label, local] = kinds[i];
        const qint64 port = child.ports()[qsizetype(i)];
        const PortProcess* p = find(ports, port);
        ASSERT_NE(p, nullptr) << label << " port " << port;
        EXPECT_EQ(p->pid(), child.pid()) << label;
        EXPECT_EQ(p->isLocalOnly(), local) << label;
        // lsof shortens the command to 9 characters; the name comes from ps.
        EXPECT_EQ(p->processName(), ListenerChild::processName()) << label;
        EXPECT_EQ(std::count_if(ports.begin(), ports.end(),
                                [port](const PortProcess& q) { return q.port() == port; }),
                  1)
            << label;
    }
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(),
                               [](const auto& a, const auto& b) { return a.port() < b.port(); }));

    // The same system scanned again: the same ports, new records.
    const PortList again = ToolPortSource::performScan();
    const PortProcess* first = find(ports, child.ports()[0]);
    const PortProcess* second = find(again, child.ports()[0]);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->pid(), first->pid());
    EXPECT_NE(second->id(), first->id());
}

// Both sources stamp a record with the start time of its process, read when it was listed, so
// that a stop can tell the listed process from a later one on the same pid.
TEST(PortSources, RecordsCarryTheStartTimeOfTheirProcess) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    const auto started = processStartTime(child.pid());
    ASSERT_TRUE(started.has_value());
    for (const char* name : {"tools", "native"}) {
        const auto source = makePortSource(QString::fromLatin1(name));
        if (!source)
            continue; // the kernel does not answer here; the tools serve
        const PortList ports = source->scan();
        const PortProcess* p = find(ports, child.ports()[0]);
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(p->startTime(), started) << name;
    }
}

// A port is local only when every address it is listened on is loopback, whichever socket was
// bound first, in both sources.
TEST(PortSources, APortIsLocalOnlyWhenEveryAddressIsLoopback) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"both", "loop+any", "any+loop"}));
    ASSERT_EQ(child.ports().size(), 3);
    const std::vector<std::pair<const char*, bool>> kinds = {
        {"127.0.0.1 and ::1", true},
        {"127.0.0.1, then [::]", false},
        {"[::], then 127.0.0.1", false},
    };
    for (const char* name : {"tools", "native"}) {
        const auto source = makePortSource(QString::fromLatin1(name));
        if (!source)
            continue; // the kernel does not answer here; the tools serve
        const PortList ports = source->scan();
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const auto& [label, local] = kinds[i];
            const PortProcess* p = find(ports, child.ports()[qsizetype(i)]);
            ASSERT_NE(p, nullptr) << name << ": " << label;
            EXPECT_EQ(p->isLocalOnly(), local) << name << ": " << label;
            EXPECT_EQ(p->pid(), child.pid()) << name << ": " << label;
        }
    }
}

TEST(ToolScan, ScannerPublishesTheRealListOnTheMainThread) {
    ListenerChild child;
    ASSERT_TRUE(child.start({"v4"}));
    const qint64 port = child.ports().value(0);

    PortScanner scanner(makePortSource("tools"));
    bool onMainThread = true;
    const PortProcess* found = nullptr;
    auto subscription = scanner.ports().subscribe([&](const PortList&) {
        onMainThread =
            onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    scanner.start();
    ASSERT_TRUE(vettra::test::waitFor(
        [&] { return (found = find(scanner.ports().value(), port)) != nullptr; }, 30000));
    EXPECT_EQ(found->pid(), child.pid());
    EXPECT_TRUE(onMainThread);
}

TEST(PortSources, AreChosenByName) {
    EXPECT_NE(dynamic_cast<ToolPortSource*>(makePortSource("tools").get()), nullptr);
    EXPECT_NE(defaultPortSource(Defaults::standard()), nullptr);
    for (const char* unknown : {"", "Tools", "lsof", "nonesuch"})
        EXPECT_EQ(makePortSource(unknown), nullptr) << unknown;
}
