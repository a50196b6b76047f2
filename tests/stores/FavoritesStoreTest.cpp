/*
 * Runs a favorites store against real settings files and checks three views of the result: the
 * pins the store publishes, what a newly opened Defaults reads back, and sometimes the raw bytes.
 * The fixture gives each test its own folder, and the tests write a file first, then open Defaults
 * on it and build the store over that, since loading happens at construction. Later tests put two
 * stores, or a store and a second process, on one file and wait for changes to travel through it.
 * The last one makes writing impossible.
 */
#include "stores/FavoritesStore.h"

#include "stores/Defaults.h"

#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace vettra;

namespace {

class FavoritesStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir = test::configHome() + QStringLiteral("/favorites-") + name;
        // Fresh on every run, also when the tests are repeated in one process.
        QDir(dir).removeRecursively();
        // A fatal failure here keeps the test body from running without its folder.
        ASSERT_TRUE(QDir().mkpath(dir));
        path = dir + QStringLiteral("/defaults.json");
    }
    // Replaces the whole file, so keys missing from the bytes are gone. The file is flushed and
    // closed when f goes out of scope, before the caller opens it again. A failed open ends this
    // helper but not the calling test.
    void writeFile(const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // What a fresh reader of the file finds under the key, as a set; nothing if not an array.
    std::optional<QSet<qint64>> storedSet() const {
        // A new Defaults reads from disk, so the result does not depend on what the store under
        // test holds in memory.
        Defaults reread(path);
        const auto array = reread.arrayValue("favoritePorts");
        if (!array)
            return std::nullopt;
        QSet<qint64> set;
        for (const QVariant& v : *array) {
            // Ports must come back as 64-bit integers; a number read back as a double would fail
            // here even if its value were whole.
            EXPECT_EQ(v.typeId(), QMetaType::LongLong);
            set.insert(v.toLongLong());
        }
        // The set hides repeats, so the sizes are compared: a stored [3000, 3000] gives 1 against
        // 2.
        EXPECT_EQ(set.size(), array->size()) << "a port stored twice";
        return set;
    }
    QString dir;
    QString path;
};

TEST_F(FavoritesStoreTest, LoadsAnArrayOfWholeNumbersOrNothing) {
    struct Case {
        const char* name;
        QByteArray file;
        QSet<qint64> expected;
    };
    // Two kinds of bad element are treated differently. An integer outside 1 to 65535 is skipped
    // alone, so [-1, 0, 1, 65535, 65536] still pins 1 and 65535. An element that is not a whole
    // 64-bit number voids the entire array, so [3000, "x"] pins nothing, not even 3000. 1e19
    // belongs to the second kind, as the largest qint64 is about 9.22e18.
    const Case cases[] = {
        {"no file", {}, {}},
        {"no key", R"({"showInDock": true})", {}},
        {"two ports", R"({"favoritePorts": [3000, 5432]})", {3000, 5432}},
        {"duplicates collapse", R"({"favoritePorts": [3000, 3000, 8080]})", {3000, 8080}},
        {"whole doubles count", R"({"favoritePorts": [3000.0, 8080]})", {3000, 8080}},
        {"numbers no port has pin nothing",
         R"({"favoritePorts": [-1, 0, 1, 65535, 65536, 70000, 9223372036854775807]})",
         {1, 65535}},
        {"empty array", R"({"favoritePorts": []})", {}},
        {"a string element", R"({"favoritePorts": [3000, "x"]})", {}},
        {"a digit string", R"({"favoritePorts": [3000, "5432"]})", {}},
        {"a fraction", R"({"favoritePorts": [3000, 3000.5]})", {}},
        {"a boolean", R"({"favoritePorts": [3000, true]})", {}},
        {"a null", R"({"favoritePorts": [3000, null]})", {}},
        {"a nested array", R"({"favoritePorts": [3000, [5432]]})", {}},
        {"too big for 64 bits", R"({"favoritePorts": [3000, 1e19]})", {}},
        {"a string", R"({"favoritePorts": "3000"})", {}},
        {"a number", R"({"favoritePorts": 3000})", {}},
        {"an object", R"({"favoritePorts": {"3000": true}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        // A null byte array stands for having no file at all.
        if (!c.file.isNull())
            writeFile(c.file);
        Defaults defaults(path);
        FavoritesStore store(defaults);
        EXPECT_EQ(store.ports().value(), c.expected);
        // Loading never writes: what was stored stays until the next toggle.
        QFile f(path);
        // A file that does not exist reads as an empty array, which compares equal to the null one
        // of the first case.
        EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), c.file);
    }
}

TEST_F(FavoritesStoreTest, ToggleWritesTheWholeSet) {
    struct Case {
        const char* name;
        QByteArray file;
        std::vector<qint64> toggles;
        QSet<qint64> expected;
    };
    // The toggles run in order on the loaded set. For the bad array nothing is loaded, so toggling
    // 8080 leaves 8080 alone and 3000 does not come back.
    const Case cases[] = {
        {"first pin", {}, {3000}, {3000}},
        {"pin then unpin", {}, {3000, 3000}, {}},
        {"unpin a loaded port", R"({"favoritePorts": [3000, 5432]})", {5432}, {3000}},
        {"duplicate rewritten once",
         R"({"favoritePorts": [3000, 3000, 8080]})",
         {9000},
         {3000, 8080, 9000}},
        {"bad array replaced", R"({"favoritePorts": [3000, "x"]})", {8080}, {8080}},
        {"twice restores", R"({"favoritePorts": [1, 2]})", {7, 7}, {1, 2}},
        {"the first and the last port", {}, {1, 65535}, {1, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case would start from the previous result: "pin then unpin" would load
        // 3000 from "first pin".
        QFile::remove(path);
        if (!c.file.isNull())
            writeFile(c.file);
        Defaults defaults(path);
        FavoritesStore store(defaults);
        for (qint64 port : c.toggles)
            store.toggle(port);
        EXPECT_EQ(store.ports().value(), c.expected);
        // An absent key gives nullopt, which differs from an empty set, so unpinning the last port
        // must leave an empty array in the file.
        EXPECT_EQ(storedSet(), c.expected);
    }
}

TEST_F(FavoritesStoreTest, NumbersNoPortHasAreNotPinnedButStayInTheFile) {
    writeFile(R"({"favoritePorts": [0, 3000, 70000, -1, 9223372036854775807]})");
    Defaults defaults(path);
    FavoritesStore store(defaults);
    EXPECT_EQ(store.ports().value(), QSet<qint64>{3000});
    // Collects every stored number, out of range ones and repeats included, which storedSet()
    // would partly hide. Sorting keeps the test independent of the order in the file.
    auto stored = [&] {
        const auto array = Defaults(path).arrayValue("favoritePorts");
        std::vector<qint64> numbers;
        for (const QVariant& v : array.value_or(QVariantList{}))
            numbers.push_back(v.toLongLong());
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    };
    const qint64 max = 9223372036854775807LL;
    store.toggle(8080);
    EXPECT_EQ(store.ports().value(), (QSet<qint64>{3000, 8080}));
    // The store publishes two ports while the file holds six numbers: the four that are no ports
    // are carried through the rewrite.
    EXPECT_EQ(stored(), (std::vector<qint64>{-1, 0, 3000, 8080, 70000, max}));
    store.toggle(3000);
    EXPECT_EQ(stored(), (std::vector<qint64>{-1, 0, 8080, 70000, max}));
    // Not a port: there is nothing to pin or unpin, and the file stays as it is.
    for (qint64 notAPort : {qint64(0), qint64(70000), qint64(-1)})
        store.toggle(notAPort);
    EXPECT_EQ(store.ports().value(), QSet<qint64>{8080});
    EXPECT_EQ(stored(), (std::vector<qint64>{-1, 0, 8080, 70000, max}));
}

TEST_F(FavoritesStoreTest, ObserversSeeEveryToggleOnce) {
    Defaults defaults(path);
    // Put in the file before the store exists, so that the toggles have a foreign key to preserve.
    ASSERT_TRUE(defaults.setValue("showInDock", true));
    FavoritesStore store(defaults);
    std::vector<QSet<qint64>> seen;
    auto cancellable = store.ports().subscribe([&](const QSet<qint64>& s) { seen.push_back(s); });
    store.toggle(3000);
    store.toggle(8080);
    store.toggle(3000);
    // Three toggles give four entries, because subscribing delivers the current empty set first.
    // Comparing the whole list also catches a repeated notification.
    const std::vector<QSet<qint64>> expected{{}, {3000}, {3000, 8080}, {8080}};
    EXPECT_EQ(seen, expected);
    // Other keys are left as they were.
    EXPECT_EQ(Defaults(path).boolValue("showInDock"), true);
}

TEST_F(FavoritesStoreTest, UnreadableStoredValueIsKeptBeforeTheFirstToggle) {
    // One string among the numbers makes the array unreadable, so 47001 and 47002 are not pinned
    // either.
    writeFile(R"({"favoritePorts": [47001, 47002, "47003"], "showInDock": true})");
    Defaults defaults(path);
    FavoritesStore store(defaults);
    EXPECT_TRUE(store.ports().value().isEmpty());

    store.toggle(47004);
    EXPECT_EQ(store.ports().value(), QSet<qint64>{47004});
    EXPECT_EQ(storedSet(), QSet<qint64>{47004});
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    // This compares raw text, so it also depends on how the writer spaces arrays and keys.
    EXPECT_TRUE(bytes.contains(R"("favoritePorts.unreadable": [47001, 47002, "47003"])"))
        << bytes.constData();

    // Readable now: later toggles keep nothing more.
    store.toggle(47005);
    EXPECT_EQ(storedSet(), (QSet<qint64>{47004, 47005}));

    // Another unreadable value later does not replace the one kept before.
    writeFile(R"({"favoritePorts": "47006", "favoritePorts.unreadable": [47001, 47002, "47003"]})");
    Defaults later(path);
    FavoritesStore again(later);
    // The plain ".unreadable" key is taken in this file, so the value "47006" has to go under the
    // next name, which ends in ".2".
    again.toggle(47007);
    Defaults reread(path);
    EXPECT_EQ(reread.value("favoritePorts.unreadable"),
              (QVariantList{qint64(47001), qint64(47002), QStringLiteral("47003")}));
    EXPECT_EQ(reread.value("favoritePorts.unreadable.2"), QStringLiteral("47006"));
    EXPECT_EQ(storedSet(), QSet<qint64>{47007});
}

TEST_F(FavoritesStoreTest, PinsFollowChangesMadeElsewhere) {
    // Two Vettras on two displays share one settings file.
    Defaults firstDefaults(path);
    // Each store has its own Defaults, so the two can learn of each other through the file alone.
    Defaults secondDefaults(path);
    FavoritesStore first(firstDefaults);
    FavoritesStore second(secondDefaults);
    int firstChanges = 0;
    auto cancellable = first.ports().subscribe([&](const QSet<qint64>&) { ++firstChanges; });

    first.toggle(47001);
    // The change arrives some time after toggle() returns, hence the wait. It also makes sure the
    // second store knows 47001 before it adds its own port.
    ASSERT_TRUE(test::waitFor([&] { return second.ports().value() == QSet<qint64>{47001}; }));
    second.toggle(47002);
    ASSERT_TRUE(test::waitFor([&] {
        return first.ports().value() == (QSet<qint64>{47001, 47002});
    }));
    // A fourth call would mean that a store's own write came back to it as another change.
    EXPECT_EQ(firstChanges, 3) << "the first value, its own toggle, the other's toggle";

    // A toggle applies to what the file holds, even before the watch has told this store.
    second.toggle(47003);
    // There is no wait between these two toggles. The file holds 47001, 47002 and 47003 at this
    // point, so removing 47001 must leave the other two. Working from its older set, the first
    // store would write 47002 alone and lose 47003.
    first.toggle(47001);
    EXPECT_EQ(storedSet(), (QSet<qint64>{47002, 47003}));
    ASSERT_TRUE(test::waitFor([&] {
        return second.ports().value() == (QSet<qint64>{47002, 47003});
    }));

    // A hand edit of the key, and one that makes it unreadable.
    writeFile(R"({"favoritePorts": [1, 2]})");
    ASSERT_TRUE(test::waitFor([&] { return first.ports().value() == (QSet<qint64>{1, 2}); }));
    writeFile(R"({"favoritePorts": [1, "2"]})");
    ASSERT_TRUE(test::waitFor([&] { return first.ports().value().isEmpty(); }));
    // Here the unreadable value reached a store that was already running, and the first toggle
    // after it must still keep that value aside.
    first.toggle(3);
    Defaults reread(path);
    EXPECT_EQ(reread.value(QStringLiteral("favoritePorts.unreadable")),
              (QVariantList{qint64(1), QStringLiteral("2")}));
}

TEST_F(FavoritesStoreTest, TwoProcessesShareThePins) {
    writeFile(R"({"favoritePorts": [47000], "showInDock": true})");
    QProcess other;
    other.start(QStringLiteral(VETTRA_FAVORITES_PROBE), {path});
    ASSERT_TRUE(other.waitForStarted(10000));
    QByteArray said;
    // The other process's last word on its pins.
    auto otherPins = [&] {
        // Reading drains the pipe, so the output is gathered in said and earlier lines are still
        // there on the next call.
        said += other.readAllStandardOutput();
        const QList<QByteArray> lines = said.trimmed().split('\n');
        return lines.isEmpty() ? QByteArray() : lines.last();
    };
    // The other process must have loaded its pins before the file changes. Otherwise it could
    // start late, read 47001 directly and pass without noticing a change.
    ASSERT_TRUE(test::waitFor([&] { return otherPins() == "ports: 47000"; }));

    Defaults defaults(path);
    FavoritesStore store(defaults);
    store.toggle(47001);
    ASSERT_TRUE(test::waitFor([&] { return otherPins() == "ports: 47000 47001"; }));
    // Both commands go out in one write, and the probe splits them at the newlines. From 47000 and
    // 47001, adding 47002 and removing 47000 leaves 47001 and 47002.
    other.write("toggle 47002\ntoggle 47000\n");
    ASSERT_TRUE(test::waitFor([&] {
        return store.ports().value() == (QSet<qint64>{47001, 47002});
    }));
    EXPECT_EQ(otherPins(), "ports: 47001 47002");
    EXPECT_EQ(storedSet(), (QSet<qint64>{47001, 47002}));
    EXPECT_EQ(Defaults(path).boolValue("showInDock"), true);
    // Closing its input makes the probe's read return 0, which ends its event loop; without that
    // it would keep running.
    other.closeWriteChannel();
    EXPECT_TRUE(other.waitForFinished(10000));
}

TEST_F(FavoritesStoreTest, FailedWriteKeepsThePinsOfTheSession) {
    // A plain file stands where the settings folder would have to be, so defaults.json cannot be
    // created beneath it, whatever rights the user running the test has.
    QFile blocker(dir + "/not-a-folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Defaults defaults(dir + "/not-a-folder/defaults.json");
    FavoritesStore store(defaults);
    store.toggle(3000);
    EXPECT_EQ(store.ports().value(), QSet<qint64>{3000});
    // The pin lives in the store alone: after the failed write, Defaults must not report the key
    // as set.
    EXPECT_FALSE(defaults.contains("favoritePorts"));
}

} // namespace
