/*
 * Checks how listings in the format of lsof and ps become port records, on text written in the
 * tests themselves, so no tool is run. Helpers build a listing from a header and data lines, and
 * flatten the parsed records to plain rows that can be compared and printed. The first tests cover
 * single records, integers and host names. The later ones take whole lsof listings, then the
 * process names laid over them, and last the holders of a port. The tests share constant data
 * only, so they can run in any order.
 */
#include "QtPrinters.h"

#include "scanner/LsofParser.h"
#include "scanner/ToolRunner.h"

#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

using namespace vettra;

namespace {

// The parser takes no record from the first line, whatever it holds, so a listing that should
// yield records has to begin with this. Its line feed keeps the first data line from being lost
// with it.
const QString header = QStringLiteral("COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n");

// Gives nine fields up to the address and the state as a tenth. DEVICE is the same on each line,
// but in this hex form it does not mark two lines as one socket. The arguments go in with a single
// arg() call, so a percent sign in an address such as fe80::1%lo0 is not searched for
// placeholders.
QString line(const QString& command, const QString& pid, const QString& address,
             const QString& state = QStringLiteral("(LISTEN)")) {
    return QStringLiteral("%1 %2 dev 23u IPv4 0x1f2e 0t0 TCP %3 %4\n")
        .arg(command, pid, address, state);
}

// The parts of a record that a parse gives again for the same text. The id is left out because it
// differs on each parse, and the holders have a test of their own.
struct Row {
    qint64 port;
    qint64 pid;
    QString name;
    bool local;
};

// Keeps the order of the list, so comparing two results also checks the order of the records.
std::vector<Row> rows(const PortList& list) {
    std::vector<Row> out;
    for (const PortProcess& p : list)
        out.push_back({p.port(), p.pid(), p.processName(), p.isLocalOnly()});
    return out;
}

// Has to stay in the namespace of Row, where argument-dependent lookup finds it from inside the
// comparison of two vectors. A field added to Row is compared only once it is added to both ties.
bool operator==(const Row& a, const Row& b) {
    return std::tie(a.port, a.pid, a.name, a.local) == std::tie(b.port, b.pid, b.name, b.local);
}

// GoogleTest finds this by its name and argument type and uses it for failure messages; local
// comes out as 0 or 1, as in {5000, 10, srv, 0}.
void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.port << ", " << r.pid << ", " << r.name.toStdString() << ", " << r.local << "}";
}

} // namespace

TEST(PortRecords, EveryRecordGetsANewRandomId) {
    // A set drops duplicates, so its size reaches the number of rounds only if no id came twice.
    QSet<QUuid> ids;
    for (int i = 0; i < 100000; ++i) {
        const PortProcess record(3000, 42, QStringLiteral("node"), true);
        ASSERT_EQ(record.id().version(), QUuid::Random);
        ASSERT_EQ(record.id().variant(), QUuid::DCE);
        ids.insert(record.id());
    }
    EXPECT_EQ(ids.size(), 100000) << "an id came twice";
}

// The whole text must be the number: spaces are not trimmed here, and leading zeros do not mean
// octal (08080 is 8080). The largest value, 9223372036854775807, is read, while one more gives
// nothing rather than wrapping round to a negative number.
TEST(IntegerRule, ReadsSignedDecimalThatFitsSixtyFourBits) {
    const std::vector<std::pair<QString, std::optional<qint64>>> cases = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"08080", 8080},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {QStringLiteral("\u0663"), std::nullopt}, // a non-ASCII digit
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseInteger(text), expected) << text.toStdString();
}

TEST(AddressScope, LoopbackHostsOnlyAreLocal) {
    const std::vector<std::pair<QString, bool>> cases = {
        {"*", false},
        {"0.0.0.0", false},
        {"[::]", false},
        {"[0:0:0:0:0:0:0:0]", false},
        {"127.0.0.1", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"127.0.0.53", true},
        {"LOCALHOST", true},
        {"192.168.1.20", false},
        {"[fe80::1%lo0]", false},
        {"[::ffff:127.0.0.1]", false},
        {"", false},
        {"[[::1]]", true},
        {"128.0.0.1", false},
    };
    for (const auto& [host, local] : cases)
        EXPECT_EQ(isLocalOnlyAddress(host), local) << host.toStdString();
}

// An IPv6 host holds colons itself, so the port is what follows the last one: [::1]:8080 splits
// into [::1] and 8080. Ports 1 and 65535 are the ends of the accepted range; the next test has 0
// and 65536 refused.
TEST(LsofParser, ReadsTheWorkedAddressForms) {
    const std::vector<std::tuple<QString, qint64, bool>> cases = {
        {"*:3000", 3000, false},
        {"0.0.0.0:8080", 8080, false},
        {"[::]:80", 80, false},
        {"127.0.0.1:5432", 5432, true},
        {"[::1]:8080", 8080, true},
        {"127.0.0.53:53", 53, true},
        {"LOCALHOST:4000", 4000, true},
        {"192.168.1.20:22", 22, false},
        {"[fe80::1%lo0]:631", 631, false},
        {"[::ffff:127.0.0.1]:80", 80, false},
        {"*:1", 1, false},
        {"*:65535", 65535, false},
        {"*:08080", 8080, false},
    };
    for (const auto& [address, port, local] : cases) {
        const PortList list = parseLsofOutput(header + line("node", "4242", address));
        EXPECT_EQ(rows(list), (std::vector<Row>{{port, 4242, "node", local}}))
            << address.toStdString();
    }
}

// An unusable line is passed over without an error, so a caller sees an empty list and not a
// failure. Only spaces part the fields: the line with tabs has nine columns but counts as a single
// field.
TEST(LsofParser, SkipsLinesItCannotUse) {
    const std::vector<std::pair<const char*, QString>> cases = {
        {"empty text", ""},
        {"header alone", header},
        {"header without line feed", header.trimmed()},
        {"port 0", header + line("a", "1", "*:0")},
        {"port 65536", header + line("a", "1", "*:65536")},
        {"no port", header + line("a", "1", "*:")},
        {"port not a number", header + line("a", "1", "*:http")},
        {"no colon", header + line("a", "1", "localhost")},
        {"pid not a number", header + line("a", "x1", "*:80")},
        {"seven fields", header + "a 1 dev 23u IPv4 0x1 *:80\n"},
        {"tab separated", header + "a\t1\tdev\t23u\tIPv4\t0x1\t0t0\tTCP\t*:80\n"},
        {"data on line 0 only", line("a", "1", "*:80")},
    };
    for (const auto& [label, text] : cases)
        EXPECT_TRUE(parseLsofOutput(text).isEmpty()) << label;
}

// The address is looked for from the right, which lets the state be absent, bare or in
// parentheses: (LISTEN) holds no usable port, so the field before it is tried. With *:86 where the
// state would be, 86 is taken and *:85 is not reached.
TEST(LsofParser, ReadsFieldsLikeTheToolPrintsThem) {
    const std::vector<std::tuple<const char*, QString, Row>> cases = {
        {"plus sign on the pid", line("a", "+42", "*:80"), {80, 42, "a", false}},
        {"no state field", "a 7 u 3u IPv4 0x1 0t0 TCP 127.0.0.1:9000\n", {9000, 7, "a", true}},
        {"runs of spaces and padding",
         "  a    7  u 3u IPv4 0x1 0t0 TCP   *:81   (LISTEN)  \n",
         {81, 7, "a", false}},
        {"state in bare form", line("a", "7", "*:82", "LISTEN"), {82, 7, "a", false}},
        {"command kept as printed",
         line("Some\\x20App", "7", "*:83"),
         {83, 7, "Some\\x20App", false}},
        {"carriage return is not a line end",
         line("a", "7", "*:84", "(LISTEN)\r"),
         {84, 7, "a", false}},
        {"address field is the rightmost usable one",
         line("a", "7", "*:85", "*:86"),
         {86, 7, "a", false}},
    };
    for (const auto& [label, body, expected] : cases)
        EXPECT_EQ(rows(parseLsofOutput(header + body)), std::vector<Row>{expected}) << label;
}

// The first line for a port gives its pid and name; the port is local only when every line of
// it is loopback (127.0.0.1 beside * is reachable from the network).
TEST(LsofParser, FirstLineForAPortWins) {
    // Records stand in the order in which their ports first appear, not by number: lines for 8080,
    // 80 and 8080 again give 8080, then 80. The third process is not seen in these rows, which
    // show a port's first process only.
    const std::vector<std::tuple<const char*, QString, std::vector<Row>>> cases = {
        {"loopback line first",
         line("srv", "10", "127.0.0.1:5000") + line("srv", "10", "*:5000"),
         {{5000, 10, "srv", false}}},
        {"loopback lines only",
         line("srv", "10", "127.0.0.1:5001") + line("srv", "10", "[::1]:5001"),
         {{5001, 10, "srv", true}}},
        {"a later process's wildcard line",
         line("a", "1", "127.0.0.1:5002") + line("b", "2", "*:5002"),
         {{5002, 1, "a", false}}},
        {"wildcard line first",
         line("srv", "10", "*:5000") + line("srv", "10", "127.0.0.1:5000"),
         {{5000, 10, "srv", false}}},
        {"two processes on one port, in line order",
         line("a", "1", "*:8080") + line("b", "2", "*:80") + line("c", "3", "*:8080"),
         {{8080, 1, "a", false}, {80, 2, "b", false}}},
        {"one process on several ports",
         line("a", "1", "*:3000") + line("a", "1", "[::1]:3001"),
         {{3000, 1, "a", false}, {3001, 1, "a", true}}},
        {"bad lines in between leave the rest",
         line("a", "1", "*:1") + "garbage\n\n" + line("b", "x", "*:2") + line("c", "3", "*:3"),
         {{1, 1, "a", false}, {3, 3, "c", false}}},
    };
    for (const auto& [label, body, expected] : cases)
        EXPECT_EQ(rows(parseLsofOutput(header + body)), expected) << label;
}

// An id names one record of one parse, so it cannot be used to find the same port again in a later
// listing.
TEST(LsofParser, EveryParseDrawsNewIds) {
    const QString text = header + line("a", "1", "*:80") + line("b", "2", "*:81");
    const PortList first = parseLsofOutput(text);
    const PortList second = parseLsofOutput(text);
    ASSERT_EQ(first.size(), 2);
    ASSERT_EQ(second.size(), 2);
    EXPECT_NE(first[0].id(), first[1].id());
    EXPECT_NE(first[0].id(), second[0].id());
    EXPECT_NE(first[1].id(), second[1].id());
}

// On Linux ps prints the comm, a name of up to 15 bytes that may hold slashes ("kworker/0:1"):
// it is taken whole, never cut to a last path component.
TEST(ProcessNames, MapsPidsToTheNameWhole) {
    // The line is trimmed first and then split at its first space, so a second space after the pid
    // stays in the name. Characters that could upset the display become a question mark: with the
    // override left in, cod?gnp.exe would show as codexe.png. The line separator U+2028 does not
    // end a line either.
    const std::vector<std::tuple<const char*, QString, QHash<qint64, QString>>> cases = {
        {"pid column padding", "  501 cupsd\n", {{501, "cupsd"}}},
        {"spaces in the command", "1234 Some App\n", {{1234, "Some App"}}},
        {"bare name", "77 node", {{77, "node"}}},
        {"no command", "42\n", {}},
        {"pid not a number", "abc /bin/x\n", {}},
        {"slashes are part of the name", "5 a/b\n", {{5, "a/b"}}},
        {"lone slash stays", "6 /\n", {{6, "/"}}},
        {"tab padding trimmed", "\t8 kworker/0:1\t\n", {{8, "kworker/0:1"}}},
        {"later line for a pid wins", "9 first\n9 second\n", {{9, "second"}}},
        {"right-to-left override shown as ?",
         QStringLiteral(u"14 cod\u202Egnp.exe\n"),
         {{14, "cod?gnp.exe"}}},
        {"line separator shown as ?", QStringLiteral(u"15 a\u2028b\n"), {{15, "a?b"}}},
        {"C1 control shown as ?", QStringLiteral(u"16 csi\u009B2J\n"), {{16, "csi?2J"}}},
        {"blank lines skipped", "\n   \n10 a\n\n11 b\n", {{10, "a"}, {11, "b"}}},
        {"only the first space splits", "12  two  spaces\n", {{12, " two  spaces"}}},
        {"signed pid by the integer rule", "+13 x\n", {{13, "x"}}},
    };
    for (const auto& [label, text, expected] : cases)
        EXPECT_EQ(parseProcessNames(text), expected) << label;
}

TEST(ProcessNames, ReplaceTheCommandColumnWhereThePidIsKnown) {
    const PortList listed = {PortProcess(3000, 1, "node", false),
                             PortProcess(5432, 2, "postgres", true)};
    const std::vector<std::tuple<const char*, QHash<qint64, QString>, std::vector<Row>>> cases = {
        {"known pid renamed",
         {{1, "node-server"}},
         {{3000, 1, "node-server", false}, {5432, 2, "postgres", true}}},
        {"empty map keeps the names", {}, {{3000, 1, "node", false}, {5432, 2, "postgres", true}}},
        {"other pids change nothing",
         {{99, "x"}},
         {{3000, 1, "node", false}, {5432, 2, "postgres", true}}},
    };
    for (const auto& [label, names, expected] : cases) {
        const PortList named = applyProcessNames(listed, names);
        EXPECT_EQ(rows(named), expected) << label;
        // The records are built anew even where no name changed, so ids taken from the list before
        // the renaming do not match those after it.
        for (qsizetype i = 0; i < named.size(); ++i)
            EXPECT_NE(named[i].id(), listed[i].id()) << label;
    }
}

// Who holds each port: every process with a socket of its own on it (DEVICE, the socket's inode,
// tells sockets apart), in line order, with its addresses; a socket shared by fork is its first
// process's.
TEST(LsofParser, HoldersAreTheProcessesWithSocketsOfTheirOwn) {
    // Unlike line(), this lets a case choose DEVICE. TYPE stays IPv4 even beside an IPv6 address,
    // as the expected addresses are the text of the address column, brackets included.
    const auto socketLine = [](const char* pid, const char* device, const char* address) {
        return QStringLiteral("node %1 dev 23u IPv4 %2 0t0 TCP %3 (LISTEN)\n")
            .arg(pid, device, address);
    };
    struct Holder {
        qint64 pid;
        QStringList addresses;
        bool operator==(const Holder&) const = default;
    };
    struct Case {
        const char* label;
        QStringList lines;
        std::vector<Holder> holders;
    };
    // Process 11 shows the rule: its line with socket 501 adds nothing, since 10 came first with
    // it, but socket 503 makes it a holder with [::] alone. A hex DEVICE such as 0x1f is not taken
    // for an inode, so equal values there leave both processes as holders.
    const std::vector<Case> cases = {
        {"two processes, two families",
         {socketLine("10", "501", "[::1]:5173"), socketLine("20", "502", "127.0.0.1:5173")},
         {{10, {"[::1]"}}, {20, {"127.0.0.1"}}}},
        {"one process, two families",
         {socketLine("10", "501", "127.0.0.1:5173"), socketLine("10", "502", "[::1]:5173")},
         {{10, {"127.0.0.1", "[::1]"}}}},
        {"a socket shared by fork",
         {socketLine("10", "501", "*:8080"), socketLine("11", "501", "*:8080"),
          socketLine("12", "501", "*:8080")},
         {{10, {"*"}}}},
        {"a worker with a socket of its own beside the shared one",
         {socketLine("10", "501", "*:8080"), socketLine("11", "501", "*:8080"),
          socketLine("11", "503", "[::]:8080")},
         {{10, {"*"}}, {11, {"[::]"}}}},
        {"reuseport twins on one address",
         {socketLine("10", "501", "0.0.0.0:9000"), socketLine("20", "502", "0.0.0.0:9000")},
         {{10, {"0.0.0.0"}}, {20, {"0.0.0.0"}}}},
        {"a device that tells nothing",
         {socketLine("10", "0x1f", "*:9000"), socketLine("20", "0x1f", "*:9000")},
         {{10, {"*"}}, {20, {"*"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PortList list = parseLsofOutput(header + c.lines.join(QString()));
        // The lines of a case share one port, so they must fold into one record; the checks below
        // index it.
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].pid(), c.holders.front().pid);
        std::vector<Holder> holders;
        for (const PortHolder& h : list[0].holders()) {
            EXPECT_EQ(h.name, QStringLiteral("node"));
            holders.push_back({h.pid, h.addresses});
        }
        EXPECT_TRUE(holders == c.holders);
        // The first holder is the record's own process and is not counted: three processes sharing
        // one forked socket give 0, reuseport twins give 1.
        EXPECT_EQ(list[0].otherHolderCount(), qsizetype(c.holders.size()) - 1);
    }
}
