/*
 * Checks the procfs functions in two ways: the parsers on texts written by hand, and the readers
 * on real files and on this process's own /proc entries. The parsing tests are tables in which an
 * empty optional means that the input must be refused, so refusal and an empty value stay apart.
 * The last test joins the two: it lists pids and threads, reads a stat text with a cap, parses it
 * and holds the result against getppid, getpgrp and processStartTime.
 */
#include "platform/ProcFs.h"
#include "platform/ProcessStartTime.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vettra {
namespace {

// What follows the comm's closing parenthesis. The state S is field 3 of a stat line, the numbers
// 7 to 24 fill fields 4 to 21, and so startTime lands on field 22, where the kernel puts it. The
// parent is then 7 and the group 8.
QByteArray statTail(const char* startTime) {
    return QByteArray(" S 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 ") + startTime +
           " 24 25\n";
}

TEST(ProcFs, ParsesStatWhateverTheCommHolds) {
    struct Case {
        const char* name;
        QByteArray text;
        std::optional<QByteArray> comm; // nothing: not a stat text
        qint64 parent = 7;
        qint64 group = 8;
    };
    // The comm runs from the first opening parenthesis to the last closing one. In "42 (x) R 1 2
    // (y) S 7 8 ..." a parser that stopped at the first closing one would report state R and
    // parent 1 in place of S and 7.
    const std::vector<Case> cases = {
        {"plain", "42 (node)" + statTail("987654"), "node"},
        {"blanks and parentheses", "42 (a) (b c)" + statTail("987654"), "a) (b c"},
        {"a comm that mimics the fields", "42 (x) R 1 2 (y)" + statTail("987654"), "x) R 1 2 (y"},
        {"newlines", "42 (a\n) (b\n)" + statTail("987654"), "a\n) (b\n"},
        {"empty comm", "42 ()" + statTail("987654"), ""},
        {"blank runs between fields",
         "42 (n)  S  7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 "
         "23  24 987654\n",
         "n"},
        {"cut short", "42 (node) S 7 8 9 10", std::nullopt},
        {"start time not a number", "42 (node)" + statTail("98x654"), std::nullopt},
        {"parent not a number", "42 (node) S -7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 1",
         std::nullopt},
        {"a state of two letters", "42 (node) SS 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 1",
         std::nullopt},
        {"no closing parenthesis", "42 (node S 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 1",
         std::nullopt},
        {"closing before opening", "42 )node( S 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 1",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stat = procfs::parseStat(c.text);
        ASSERT_EQ(stat.has_value(), c.comm.has_value());
        if (!stat)
            continue;
        EXPECT_EQ(stat->comm.toByteArray(), *c.comm);
        EXPECT_EQ(stat->state, 'S');
        EXPECT_EQ(stat->parent, c.parent);
        EXPECT_EQ(stat->group, c.group);
        EXPECT_EQ(stat->startTime, 987654U);
    }
}

TEST(ProcFs, FindsStatusFieldsAtTheStartOfALine) {
    // The Name line holds the comm (escaped by the kernel), which may spell other fields.
    const QByteArray status = "Name:\tTgid:\t99 PPid:\n"
                              "Umask:\t0022\n"
                              "Tgid:\t4242\n"
                              "Tg:\t1\n"
                              "CapEff:\t 0000000000000020 \n"
                              "VmPeak:\t 1234 kB";
    struct Case {
        const char* field;
        std::optional<QByteArray> value;
    };
    // A name matches only whole and up to its colon: Tg must not find the Tgid line that comes
    // before it, and T finds nothing. PPid stands only inside the Name line's value, so it counts
    // as absent. The blanks around CapEff's value are dropped.
    const std::vector<Case> cases = {
        {"Tgid", "4242"},
        {"Tg", "1"},
        {"Name", "Tgid:\t99 PPid:"},
        {"CapEff", "0000000000000020"},
        {"PPid", std::nullopt},
        {"T", std::nullopt},
        {"VmPeak", std::nullopt}, // a last line cut short is not taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const auto value = procfs::statusField(status, c.field);
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(value->toByteArray(), *c.value);
        }
    }
}

TEST(ProcFs, ReadsNoMoreThanTheCap) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray large = dir.filePath(QStringLiteral("large")).toLocal8Bit();
    // Counting numbers make the content differ from place to place, so a block read twice or
    // skipped would show in the comparison, which a run of one byte would hide.
    QByteArray content;
    for (int i = 0; content.size() < 100000; ++i)
        content += QByteArray::number(i) + ' ';
    FILE* out = std::fopen(large.constData(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(content.constData(), 1, size_t(content.size()), out),
              size_t(content.size()));
    std::fclose(out);
    const QByteArray empty = dir.filePath(QStringLiteral("empty")).toLocal8Bit();
    std::fclose(std::fopen(empty.constData(), "wb"));
    // Opening a FIFO for reading blocks until a writer comes, unless it is opened non-blocking.
    // None comes here, so a plain open would hang the test.
    const QByteArray fifo = dir.filePath(QStringLiteral("fifo")).toLocal8Bit();
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    struct Case {
        const char* name;
        QByteArray path;
        qsizetype cap;
        std::optional<QByteArray> expected;
    };
    const std::vector<Case> cases = {
        {"larger than the cap", large, 40000, content.left(40000)},
        {"cap on a step's edge", large, 16 * 1024, content.left(16 * 1024)},
        {"smaller than the cap", large, 1 << 20, content},
        {"empty, yet read", empty, 100, QByteArray("")},
        {"missing", dir.filePath(QStringLiteral("missing")).toLocal8Bit(), 100, std::nullopt},
        {"a FIFO, never waited on", fifo, 100, std::nullopt},
        {"a folder", dir.path().toLocal8Bit(), 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = procfs::readCapped(c.path.constData(), c.cap);
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.expected);
            // Qt compares a null and an empty QByteArray as equal, so the line above can't tell
            // them apart for the empty file.
            EXPECT_FALSE(read->isNull());
        }
    }
    // A /proc entry, which gives no size, is cut at the cap too.
    const auto status = procfs::readCapped(::getpid(), "status", 10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->size(), 10);
    EXPECT_TRUE(status->startsWith("Name:\t"));
}

TEST(ProcFs, BuildsEntryPaths) {
    char path[procfs::kPathSize];
    EXPECT_STREQ(procfs::entryPath(path, 4242, "comm"), "4242/comm");
    EXPECT_STREQ(procfs::entryPath(path, 7, ""), "7");
    EXPECT_STREQ(procfs::entryPath(path, 0, "stat"), "0/stat");
    EXPECT_STREQ(procfs::absolutePath(path, 4194304, "cwd"), "/proc/4194304/cwd");
    // A leaf that is too long is cut and the buffer stays terminated: "/proc/1/" takes 8 bytes and
    // the ending zero 1, which leaves kPathSize - 9 for the leaf.
    const std::string longLeaf(200, 'x');
    procfs::absolutePath(path, 1, longLeaf.c_str());
    EXPECT_EQ(std::string(path), "/proc/1/" + std::string(procfs::kPathSize - 9, 'x'));
}

// A thread that names itself as hostile code would: its own stat entry must still parse.
TEST(ProcFs, ReadsThisProcessThroughTheHeldFolder) {
    const qint64 pid = ::getpid();
    const auto pids = procfs::listPids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());

    const char hostile[] = "x) (y\n) 1 2 (z";
    static_assert(sizeof hostile <= 16, "the kernel keeps 15 bytes of a name");
    // The mutex guards tid and done. The thread sets tid after naming itself, so a nonzero tid
    // tells the test that the name is in place; the thread then stays until done, because its task
    // entry goes when it ends.
    std::mutex mutex;
    std::condition_variable changed;
    qint64 tid = 0;
    bool done = false;
    std::thread named([&] {
        ::prctl(PR_SET_NAME, hostile);
        std::unique_lock lock(mutex);
        tid = ::syscall(SYS_gettid);
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return tid != 0; });
    }
    const auto tasks = procfs::listNumbered(std::to_string(pid).append("/task").c_str());
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), tid), tasks.end());
    const auto text =
        procfs::readCapped(pid, ("task/" + std::to_string(tid) + "/stat").c_str(), 4096);
    {
        // Released before the first ASSERT that can return early: leaving the test with the thread
        // still joinable would end the whole program in std::terminate.
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    named.join();

    ASSERT_TRUE(text.has_value());
    const auto stat = procfs::parseStat(*text);
    ASSERT_TRUE(stat.has_value()) << text->constData();
    EXPECT_EQ(stat->comm.toByteArray(), QByteArray(hostile));
    // A thread's stat gives the parent and group of its process, so getppid and getpgrp apply to
    // it too.
    EXPECT_EQ(stat->parent, ::getppid());
    EXPECT_EQ(stat->group, ::getpgrp());
    const auto started = processStartTime(pid);
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(stat->startTime, *started); // the thread's own start
    const auto own = procfs::readCapped(pid, "stat", 4096);
    ASSERT_TRUE(own.has_value());
    const auto ownStat = procfs::parseStat(*own);
    ASSERT_TRUE(ownStat.has_value());
    EXPECT_EQ(ownStat->startTime, *started);

    const auto exe = procfs::readLinkPath("self/exe");
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->startsWith('/'));
    EXPECT_FALSE(procfs::readLink(pid, "no-such-entry").has_value());
}

} // namespace
} // namespace vettra
