// The records the native source makes of one socket dump and the processes that hold its
// sockets: plain data in, records out, no process read.
#include "scanner/NativeRecords.h"
#include "QtPrinters.h"
#include "scanner/ProcessDetails.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

using namespace vettra;

namespace {

// One process as a case writes it. The start time is a plain number here, since a process that
// holds sockets has one; only a row for a port without a holder lacks it.
struct Held {
    qint64 pid = 0;
    QString name;
    quint64 startTime = 0;
    // The descriptor comes first and the inode second. The inode ties the entry to a socket of the
    // dump, and the descriptor decides which address is shown when a process holds several.
    std::vector<HeldSocket> sockets; // fd, inode
};

// The parts of a record the cases compare. Rows are filled by position, here and in rowsOf, and
// port and pid share a type, so reordering the fields could still compile and swap their meaning.
struct Row {
    qint64 port = 0;
    qint64 pid = 0;
    QString name;
    bool local = false;
    // Empty is distinct from 0, and the printer writes it as "none", so a mismatch between the two
    // is visible in a failure.
    std::optional<quint64> startTime;
    QString host;
    friend bool operator==(const Row&, const Row&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Row& r) {
        os << "{" << r.port << " pid " << r.pid << " " << r.name.toStdString() << " "
           << (r.local ? "local" : "exposed") << " start ";
        if (r.startTime)
            os << *r.startTime;
        else
            os << "none";
        return os << " host '" << r.host.toStdString() << "'}";
    }
};

// One line of the table: a dump and its holders go in, and one row per port is expected out, in
// the order the records must have.
struct Case {
    const char* what;
    std::vector<ListeningSocket> dump; // inode, port, host, uid, local
    std::vector<Held> holders;
    std::vector<Row> expected;
};

// Keys the holders by pid, so a case must give each pid once: a second entry with the same pid
// would overwrite the first one's name, start time and sockets.
ListenerHolders holdersOf(const std::vector<Held>& held) {
    ListenerHolders holders;
    for (const Held& h : held) {
        ListenerHolder& holder = holders[h.pid];
        holder.name = h.name;
        holder.startTime = h.startTime;
        holder.sockets = h.sockets;
    }
    return holders;
}

// Keeps the order and number of the records, so comparing rows also catches a wrong order or a
// port listed twice.
std::vector<Row> rowsOf(const PortList& records) {
    std::vector<Row> rows;
    for (const PortProcess& p : records)
        rows.push_back(
            {p.port(), p.pid(), p.processName(), p.isLocalOnly(), p.startTime(), p.host()});
    return rows;
}

// These strings must stay above the table: objects in one file are initialised in order of
// definition, and the table copies them while it is built.
const QString star = QStringLiteral("*");
const QString loopback4 = QStringLiteral("127.0.0.1");
const QString loopback6 = QStringLiteral("[::1]");
const QString root = QStringLiteral("root");

// Only held sockets count once a port has a holder. On port 5173 with 300 on loopback and 301 on
// the wildcard, the row takes pid and host from 300, yet local is false because of 301's socket.
const std::vector<Case> cases = {
    {"nothing listens", {}, {{100, "idle", 5, {}}}, {}},
    {"a socket shared by parent and child is named by the parent, the lower pid",
     {{10, 8080, star, 0, false}},
     {{201, "worker", 9, {{3, 10}}}, {200, "master", 8, {{5, 10}}}},
     {{8080, 200, "master", false, 8, star}}},
    {"a socket shared by a process and three workers is named by the lowest pid",
     {{10, 8080, star, 0, false}},
     {{203, "worker", 9, {{3, 10}}},
      {201, "worker", 9, {{3, 10}}},
      {200, "master", 8, {{6, 10}}},
      {202, "worker", 9, {{3, 10}}}},
     {{8080, 200, "master", false, 8, star}}},
    {"after pids wrap, a child below its parent's pid names the shared socket, as lsof does",
     {{10, 8080, star, 0, false}},
     {{32000, "master", 8, {{3, 10}}}, {40, "worker", 30, {{3, 10}}}},
     {{8080, 40, "worker", false, 30, star}}},
    {"one process's two sockets on a port: the address of the lower descriptor",
     {{20, 5173, loopback4, 0, true}, {21, 5173, loopback6, 0, true}},
     {{300, "vite", 4, {{3, 21}, {4, 20}}}},
     {{5173, 300, "vite", true, 4, loopback6}}},
    {"IPv4 and IPv6 on one port by two processes: the lower pid, local while both are",
     {{20, 5173, loopback4, 0, true}, {21, 5173, loopback6, 0, true}},
     {{301, "node", 4, {{3, 20}}}, {300, "vite", 6, {{3, 21}}}},
     {{5173, 300, "vite", true, 6, loopback6}}},
    {"loopback beside a wildcard on one port is reachable from the network, either way round",
     {{20, 5173, loopback4, 0, true},
      {21, 5173, star, 0, false},
      {30, 6000, star, 0, false},
      {31, 6000, loopback6, 0, true}},
     {{300, "vite", 4, {{3, 20}}}, {301, "node", 5, {{3, 21}}}, {302, "x", 6, {{7, 30}, {8, 31}}}},
     {{5173, 300, "vite", false, 4, loopback4}, {6000, 302, "x", false, 6, star}}},
    {"another user's wildcard socket beside a held loopback one leaves the port local",
     {{21, 5173, star, 1000, false}, {20, 5173, loopback4, 0, true}},
     {{300, "vite", 4, {{3, 20}}}},
     {{5173, 300, "vite", true, 4, loopback4}}},
    {"a socket whose holder is gone is listed under its owner alone",
     {{30, 9000, loopback4, 0, true}, {31, 9000, star, 0, false}},
     {{400, "gone", 7, {{3, 99}}}},
     {{9000, 0, root, false, std::nullopt, QString()}}},
    {"a holder's sockets the dump no longer lists name nothing",
     {{40, 7000, star, 0, false}},
     {{500, "old", 3, {{3, 41}}}, {501, "new", 9, {{4, 40}}}},
     {{7000, 501, "new", false, 9, star}}},
    {"ports in ascending order, whatever order the dump lists them in",
     {{50, 9000, star, 0, false},
      {51, 80, star, 0, false},
      {52, 443, loopback4, 0, true},
      {53, 65535, star, 0, false},
      {54, 1, star, 0, false}},
     {{600, "a", 1, {{3, 50}, {4, 51}, {5, 52}, {6, 53}, {7, 54}}}},
     {{1, 600, "a", false, 1, star},
      {80, 600, "a", false, 1, star},
      {443, 600, "a", true, 1, loopback4},
      {9000, 600, "a", false, 1, star},
      {65535, 600, "a", false, 1, star}}},
};

TEST(NativeRecords, FollowWhatLsofAndPsWouldList) {
    for (const Case& c : cases) {
        // Adds the case's text to a failure, which would otherwise not say which entry of the
        // table it came from.
        SCOPED_TRACE(c.what);
        const SocketDump dump(c.dump);
        // A failed expectation lets the loop go on, so one run reports every case that is wrong.
        EXPECT_EQ(rowsOf(listenerRecords(dump, holdersOf(c.holders))), c.expected);
    }
}

TEST(NativeRecords, NameAnotherUsersPortByItsFirstSocketsOwner) {
    // Nothing of the port is readable: its first socket in the dump gives the owner, whose
    // details say only that.
    const SocketDump dump({{60, 3000, star, 0, false}, {61, 3000, loopback6, 65534, true}});
    // With no holders at all, the name can only come from a uid: inode 60 gives 0, and 61, with
    // 65534, must not be used.
    const PortList records = listenerRecords(dump, {});
    // Stops the test here if the count is wrong, as the lines below index the first record.
    ASSERT_EQ(records.size(), 1);
    ASSERT_NE(records[0].details(), nullptr);
    EXPECT_EQ(records[0].details()->user, root);
    EXPECT_EQ(records[0].processName(), root);
    EXPECT_FALSE(records[0].startTime());
}

TEST(NativeRecords, ListEveryHolderOfAPortLowestPidFirst) {
    // vite on ::1 and node on 127.0.0.1 and the wildcard; a worker shares vite's socket, so it
    // is vite's; another port's socket is not this port's.
    const SocketDump dump({{20, 5173, loopback4, 0, true},
                           {21, 5173, loopback6, 0, true},
                           {22, 5173, star, 0, false},
                           {30, 8080, star, 0, false}});
    // Pid 301 is given before 300, so the expected order differs from the order of the input.
    const PortList records =
        listenerRecords(dump, holdersOf({{301, "node", 4, {{3, 20}, {4, 22}, {5, 30}}},
                                         {300, "vite", 6, {{3, 21}}},
                                         {302, "worker", 7, {{3, 21}}}}));
    // Two ports give two records in ascending order: 5173 at index 0 and 8080 at index 1.
    ASSERT_EQ(records.size(), 2);
    std::vector<std::tuple<qint64, QString, quint64, QStringList>> holders;
    // A missing start time becomes 0, which matches neither expected value, so it still fails the
    // comparison.
    for (const PortHolder& h : records[0].holders())
        holders.emplace_back(h.pid, h.name, h.startTime.value_or(0), h.addresses);
    // Node's addresses follow its descriptors: 3 is inode 20 on loopback and 4 is inode 22 on the
    // wildcard. Descriptor 5 is on port 8080 and adds nothing.
    const std::vector<std::tuple<qint64, QString, quint64, QStringList>> expected{
        {300, QStringLiteral("vite"), 6, {loopback6}},
        {301, QStringLiteral("node"), 4, {loopback4, star}}};
    EXPECT_EQ(holders, expected);
    // Two holders less the one that names the record; the worker, 302, is not counted.
    EXPECT_EQ(records[0].otherHolderCount(), 1);
    EXPECT_EQ(records[1].otherHolderCount(), 0);
}

} // namespace
