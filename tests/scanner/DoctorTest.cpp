// What doctor finds in small fixtures of records and reflogs; the same checks on real listeners
// are in HoldersTest.
#include "QtPrinters.h"

#include "scanner/Doctor.h"
#include "scanner/ProcessDetails.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;
using namespace vettra::doctor;

namespace {

// Fixtures place reflog entries relative to this one value: started - 50 is before the listener
// began, started + 200 after it. Changing the number moves both sides together, so no expectation
// depends on it.
constexpr qint64 started = 1797000000; // the listeners' start, in seconds since the epoch

// A plain function pointer accepts only lambdas that capture nothing, so the values a fixture
// needs are written inside its lambda. The start time is set before fill runs, so a fixture that
// leaves it alone gets the shared one. The result is const because several cases may hold the same
// details.
std::shared_ptr<const ProcessDetails> details(void (*fill)(ProcessDetails&)) {
    auto d = std::make_shared<ProcessDetails>();
    d->startedAt = QDateTime::fromSecsSinceEpoch(started, Qt::UTC);
    fill(*d);
    return d;
}

// The third value follows from the pid (10 gives 100, 20 gives 200), so two holders with different
// pids differ there as well. Without a last argument the holder has null details, which portOf has
// to allow for.
PortHolder holder(qint64 pid, const char* name, QStringList addresses,
                  std::shared_ptr<const ProcessDetails> d = {}) {
    return {pid, QString::fromLatin1(name), quint64(pid) * 10, std::move(addresses), std::move(d)};
}

// The record of a port whose holders are these, the first being the record's own.
PortProcess portOf(qint64 port, QList<PortHolder> holders) {
    // The list must not be empty, since first() has no fallback. This is a reference into holders,
    // so it is good only until the list is moved away below.
    const PortHolder& first = holders.first();
    // The flag is false even when the holder is on loopback, so in this input only the addresses
    // tell loopback from all interfaces. value(0) gives an empty string for a holder without
    // addresses instead of failing.
    PortProcess record(port, first.pid, first.name, false, first.startTime,
                       first.addresses.value(0));
    // Copied out before the move on the next line, after which first may no longer be read.
    auto d = first.details;
    record = std::move(record).withHolders(std::move(holders));
    return d ? std::move(record).withDetails(d) : record;
}

// Builds one entry in git's reflog layout: old hash, new hash, identity, seconds, zone, a tab,
// then the message. The hashes are the same in every entry, so only the time and the message can
// decide a result. The seconds count from the epoch, so the +0100 does not shift them.
QByteArray reflogLine(qint64 seconds, const char* message) {
    return QByteArray("1111111111111111111111111111111111111111 "
                      "2222222222222222222222222222222222222222 A U Thor <a@example.org> ") +
           QByteArray::number(seconds) + " +0100\t" + message + "\n";
}

} // namespace

// Each record is examined alone against the same reflogs, and the whole list of check names is
// compared in order. An unexpected finding therefore fails a case just as a missing one does, and
// an empty list asserts silence.
TEST(Doctor, EachCheckFindsWhatItLooksForAndNothingElse) {
    const auto inRepo = details([](ProcessDetails& d) {
        d.cwd = "/src/shop";
        d.project = "shop";
        d.branch = "main";
        d.gitDir = "/src/shop/.git";
    });
    // No branch is set here, only the short hash, which is the start of the one its reflog moves
    // to. The finding has to come from main at the start against a detached work tree now.
    const auto detached = details([](ProcessDetails& d) {
        d.project = "blog";
        d.detachedAt = "3333333";
        d.gitDir = "/src/blog/.git";
    });
    // Keyed by the gitDir of the details. For the shop, the first checkout after the start, at
    // +200, leaves feature, so the listener began on feature while the branch is now main. The
    // commit at +100 is no checkout and must not count.
    const QHash<QString, ReflogEnd> reflogs{
        {"/src/shop/.git",
         {reflogLine(started - 50, "checkout: moving from main to feature") +
              reflogLine(started + 100, "commit: more") +
              reflogLine(started + 200, "checkout: moving from feature to main"),
          true}},
        {"/src/blog/.git",
         {reflogLine(started + 100,
                     "checkout: moving from main to 3333333333333333333333333333333333333333"),
          true}},
    };
    // Neither the process name docker-proxy nor the container name names a database; the image
    // does. In its case the host's postgres is on loopback, which alone gives no finding, so the
    // exposure comes from the container's side.
    const auto proxy = details([](ProcessDetails& d) {
        d.isContainerProxy = true;
        d.container = ContainerInfo{"shop-db", "docker.io/library/postgres:16", "abcdef0123456789",
                                    "/run/docker.sock"};
    });
    // The process is called just java in its case, so only the class name among the arguments can
    // show what it runs.
    const auto elastic = details([](ProcessDetails& d) {
        d.command = {"/usr/lib/jvm/bin/java", "-Xms1g",
                     "org.elasticsearch.bootstrap.Elasticsearch"};
    });
    const auto removed = details([](ProcessDetails& d) {
        d.cwd = "/src/old";
        d.isCwdDeleted = true;
    });
    // With this flag, postgres on all interfaces must give no finding, whereas redis-server
    // without it does.
    const auto otherUser = details([](ProcessDetails& d) { d.isOtherUser = true; });

    struct Case {
        const char* label;
        PortProcess record;
        QStringList checks;
        // Compared with the first finding only. Cases that expect Warning, or nothing at all, can
        // leave it out.
        Severity severity = Severity::Warning;
    };
    const std::vector<Case> cases = {
        {"one process on two families",
         portOf(3000, {holder(10, "node", {"127.0.0.1", "[::1]"})}),
         {}},
        {"two processes on one port",
         portOf(5173, {holder(10, "node", {"[::1]"}), holder(20, "vite", {"127.0.0.1"})}),
         {"shared-port"},
         Severity::Error},
        {"a container's port held here too (its image a database, on all interfaces)",
         portOf(5432,
                {holder(10, "docker-proxy", {"*"}, proxy), holder(20, "postgres", {"127.0.0.1"})}),
         {"container-and-host", "exposed-database"},
         Severity::Error},
        {"a cache on all interfaces",
         portOf(6379, {holder(10, "redis-server", {"*"})}),
         {"exposed-database"}},
        {"a database on all IPv6 interfaces",
         portOf(27017, {holder(10, "mongod", {"[::]"})}),
         {"exposed-database"}},
        {"a Java search engine on all interfaces",
         portOf(9200, {holder(10, "java", {"0.0.0.0"}, elastic)}),
         {"exposed-database"}},
        {"a database on loopback", portOf(5433, {holder(10, "postgres", {"127.0.0.1"})}), {}},
        {"a database on one LAN address",
         portOf(3306, {holder(10, "mysqld", {"192.168.1.5"})}),
         {}},
        {"a web server on all interfaces", portOf(8080, {holder(10, "nginx", {"*"})}), {}},
        {"a listener in a removed folder",
         portOf(4000, {holder(10, "node", {"*"}, removed)}),
         {"deleted-folder"}},
        {"a listener left on the branch it was started on",
         portOf(4001, {holder(10, "node", {"127.0.0.1"}, inRepo)}),
         {"other-branch"}},
        {"a listener whose work tree was detached since",
         portOf(4002, {holder(10, "node", {"127.0.0.1"}, detached)}),
         {"other-branch"}},
        {"another user's database", portOf(5434, {holder(10, "postgres", {"*"}, otherUser)}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QList<Finding> found = examine({c.record}, reflogs);
        QStringList checks;
        for (const Finding& f : found) {
            checks.append(f.check);
            EXPECT_EQ(f.port, c.record.port());
            EXPECT_FALSE(f.text.isEmpty());
            EXPECT_FALSE(f.text.contains(u'\n'));
            EXPECT_FALSE(f.advice.isEmpty());
        }
        EXPECT_EQ(checks, c.checks);
        // The comparison above does not stop the test, so a case whose finding is missing still
        // gets here, and first() needs a list that is not empty.
        if (!found.isEmpty()) {
            EXPECT_EQ(found.first().severity, c.severity);
        }
    }
}

// Names are anyone's to choose, and git takes "%" in a branch's: each finding says them as they
// are, on one line, with no control character.
TEST(Doctor, FindingsSayHostileNamesAsTheyAre) {
    // The newline and the escape character must each come out as "?", while the printable "[2J"
    // after them stays. The "%2" would be replaced if the text were filled in by successive arg()
    // calls, where a later call also sees what an earlier one inserted.
    const auto removed = details([](ProcessDetails& d) {
        d.cwd = "/src/%2\n\x1b[2J";
        d.isCwdDeleted = true;
    });
    const auto inRepo = details([](ProcessDetails& d) {
        d.project = "sh%1op";
        d.branch = "main";
        d.gitDir = "/src/shop/.git";
    });
    // The checkout at +200 supplies the old branch name, so the "%1" in feat%1 reaches the finding
    // from the reflog, beside the one in the project name.
    const QHash<QString, ReflogEnd> reflogs{
        {"/src/shop/.git",
         {reflogLine(started - 50, "checkout: moving from main to feat%1") +
              reflogLine(started + 200, "checkout: moving from feat%1 to main"),
          true}},
    };
    const struct {
        PortProcess record;
        QString text;
        QString advice;
    } cases[] = {
        {portOf(4000, {holder(10, "n%1\x7f", {"*"}, removed)}),
         ":4000 n%1? (pid 10) works in a folder that was removed: /src/%2??[2J",
         "it may serve files that are gone: stop it (vettra-cli kill 4000) and start it again "
         "from the folder as it is now"},
        {portOf(4001, {holder(10, "node%2", {"127.0.0.1"}, inRepo)}),
         ":4001 node%2 (pid 10) was started on feat%1; sh%1op is on main now",
         "it may still serve feat%1's code: stop it (vettra-cli kill 4001) and start it again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QList<Finding> found = examine({c.record}, reflogs);
        // Stops the test here, because the lines below index the first finding.
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].text, c.text);
        EXPECT_EQ(found[0].advice, c.advice);
    }
}

// The name left by the first checkout after the start is the branch the listener began on. With
// toMain at +300 and toFix at +400 the answer is feature, from the earlier entry, not main from
// the later one.
TEST(Doctor, TheBranchAtAStartIsWhereTheFirstCheckoutAfterItCameFrom) {
    const QByteArray toFeature = reflogLine(started - 500, "checkout: moving from main to feature");
    const QByteArray commit = reflogLine(started + 100, "commit: work");
    const QByteArray toMain = reflogLine(started + 300, "checkout: moving from feature to main");
    const QByteArray toFix = reflogLine(started + 400, "checkout: moving from main to fix");
    struct Case {
        const char* label;
        // The flag beside the text says whether it is the whole log. When it is false, an entry
        // from before the start must show that nothing after the start was cut off: toFeature at
        // -500 does so, while toMain alone could hide an earlier checkout and gives no answer.
        ReflogEnd reflog;
        // No value means that the log names no other branch for the start, which also covers
        // unreadable text. An entry at started + 1 still counts as before the start, while one at
        // started + 10 counts as after it.
        std::optional<QString> branch;
    };
    const std::vector<Case> cases = {
        {"no checkout since", {toFeature + commit, true}, std::nullopt},
        {"checked out since", {toFeature + commit + toMain + toFix, true}, "feature"},
        {"only the first checkout after counts", {toMain + toFix, true}, "feature"},
        {"a checkout in the second of the start counts as before it",
         {reflogLine(started + 1, "checkout: moving from main to feature"), true},
         std::nullopt},
        {"a detached start",
         {reflogLine(started + 10,
                     "checkout: moving from 4444444444444444444444444444444444444444 to main"),
          true},
         "4444444444444444444444444444444444444444"},
        // The end of a long log, cut inside a line: the cut line is passed over.
        {"an end that reaches back before the start",
         {QByteArray("ial line: moving from x to y\n") + toFeature + toMain, false},
         "feature"},
        {"an end that begins after the start", {QByteArray("cut\n") + toMain, false}, std::nullopt},
        {"nothing readable", {QByteArray("garbage\n\n\t\n"), true}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(branchAt(c.reflog, started), c.branch);
    }
}
