/*
 * Checks Defaults, a store of settings kept in a JSON file, against real files: what it reads,
 * what it writes back and which changes it announces. The fixture gives a test its own folder and
 * the path of defaults.json in it. The tests then play other programs on that path, through
 * writeInPlace, replaceFile or a shell child, and judge the result by the store, the raw bytes and
 * a second Defaults on the same path. A running store notices outside changes some time later, so
 * those checks wait with waitFor. Permissions and XDG_CONFIG_HOME are shared by the whole process,
 * so tests that change them put them back.
 */
#include "stores/Defaults.h"

#include "AsNobody.h"
#include "StoreFiles.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vettra;

namespace {

using test::readAll;
using test::replaceFile;

// Rewrites the existing file itself instead of putting a new one in its place. A failed
// ASSERT_TRUE returns from this helper alone; the calling test goes on.
void writeInPlace(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // QFile buffers this and flushes it when f is destroyed, so the bytes are in the file once the
    // helper has returned.
    f.write(bytes);
}

// Every test gets its own folder under the per-process XDG_CONFIG_HOME.
class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Named after the running test, for example "/defaults-EmptyFileHoldsNoSettings", so tests
        // do not meet each other's files.
        dir = test::configHome() + QStringLiteral("/defaults-") + name;
        // Fresh on every run, also when the tests are repeated in one process.
        QDir(dir).removeRecursively();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(QDir().mkpath(dir));
        path = dir + QStringLiteral("/defaults.json");
    }
    // Gives bare file names, so callers put dir and a slash in front to open one.
    QStringList corruptCopies() const {
        return QDir(dir).entryList({QStringLiteral("defaults.json.corrupt-*")}, QDir::Files);
    }
    QString dir;
    QString path;
};

TEST_F(DefaultsTest, StandardStoreLivesUnderTheConfigHome) {
    EXPECT_EQ(Defaults::standard().filePath(), test::configHome() + "/vettra/defaults.json");
    EXPECT_TRUE(QFileInfo(test::configHome() + "/vettra").isDir());
}

TEST_F(DefaultsTest, ConfigHomeFollowsTheXdgRules) {
    // Kept to be put back at the end, because the other tests find their folders through this
    // variable.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    struct Case {
        QByteArray env;
        QString expected;
    };
    const QString home = QDir::homePath() + "/.config";
    // A trailing slash is dropped. An empty or a relative value counts as not set, so the .config
    // folder under the home folder is used.
    const Case cases[] = {
        {"/some/where", "/some/where"},
        {"/some/where/", "/some/where"},
        {"", home},
        {"relative/dir", home},
    };
    for (const Case& c : cases) {
        qputenv("XDG_CONFIG_HOME", c.env);
        // EXPECT and not ASSERT: a failing case must still reach the line that restores the
        // variable.
        EXPECT_EQ(Defaults::configHome(), c.expected) << c.env.constData();
    }
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Defaults::configHome(), home);
    qputenv("XDG_CONFIG_HOME", saved);
}

TEST_F(DefaultsTest, TypesSurviveTheFile) {
    {
        // This store lives in a scope of its own, so the one made after it can know the values
        // from the file alone.
        Defaults store(path);
        EXPECT_TRUE(store.setValue("showInDock", true));
        EXPECT_TRUE(store.setValue("hotkeyKey", QStringLiteral("K")));
        EXPECT_TRUE(store.setValue("count", 42));
        EXPECT_TRUE(store.setValue("big", qint64(9007199254740993LL))); // not a double
        EXPECT_TRUE(store.setValue("ratio", 0.25));
        EXPECT_TRUE(store.setValue("favoritePorts", QVariantList{3000, qint64(5432)}));
        EXPECT_TRUE(store.setValue("names", QStringList{"a", "b"}));
        // Qt's reader drops a byte order mark that starts a string written as raw bytes.
        EXPECT_TRUE(store.setValue(QChar(0xFEFF) + QStringLiteral("key"),
                                   QChar(0xFEFF) + QStringLiteral("value")));
    }
    Defaults store(path);
    EXPECT_EQ(store.stringValue(QChar(0xFEFF) + QStringLiteral("key")),
              QChar(0xFEFF) + QStringLiteral("value"));
    EXPECT_EQ(store.boolValue("showInDock"), true);
    EXPECT_EQ(store.stringValue("hotkeyKey"), QStringLiteral("K"));
    EXPECT_EQ(store.integerValue("count"), 42);
    // This is 2^53 + 1. Had it passed through a double, it would come back as 9007199254740992.
    EXPECT_EQ(store.integerValue("big"), 9007199254740993LL);
    EXPECT_EQ(store.value("ratio").typeId(), QMetaType::Double);
    EXPECT_EQ(store.value("ratio").toDouble(), 0.25);
    ASSERT_TRUE(store.arrayValue("favoritePorts"));
    // 3000 went in as an int and is expected back as a qint64, since integers from the file are
    // read 64 bits wide.
    EXPECT_EQ(*store.arrayValue("favoritePorts"), (QVariantList{qint64(3000), qint64(5432)}));
    EXPECT_EQ(*store.arrayValue("names"), (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));

    // The same file through QSettings with the registered format.
    QSettings settings(path, Defaults::jsonFormat());
    // QSettings must see real types too: a format that handed over strings would still pass a
    // toBool or toInt check, so the type ids are compared.
    EXPECT_EQ(settings.value("showInDock").typeId(), QMetaType::Bool);
    EXPECT_EQ(settings.value("count").typeId(), QMetaType::LongLong);
    EXPECT_EQ(settings.value("hotkeyKey").toString(), QStringLiteral("K"));
}

TEST_F(DefaultsTest, TypedReadsAnswerOnlyForTheirType) {
    writeInPlace(path, R"({"b": true, "i": 3000, "w": 3000.0, "f": 3000.5, "huge": 1e20,
                          "s": "P", "sn": "3000", "a": [1, "x"], "o": {"k": 1}, "n": null})");
    Defaults store(path);
    struct Case {
        const char* key;
        std::optional<bool> b;
        std::optional<qint64> i;
        std::optional<QString> s;
        bool isArray;
    };
    // An empty optional means that the typed read must give no answer. Nothing is converted
    // between types: "sn" holds the digits 3000 as a string and is no integer, and "huge" at 1e20
    // lies above the largest qint64, about 9.2e18.
    const Case cases[] = {
        {"b", true, {}, {}, false},
        {"i", {}, 3000, {}, false},
        {"w", {}, 3000, {}, false}, // a whole-number double is an integer
        {"f", {}, {}, {}, false},
        {"huge", {}, {}, {}, false}, // whole, but wider than 64 bits
        {"s", {}, {}, QStringLiteral("P"), false},
        {"sn", {}, {}, QStringLiteral("3000"), false},
        {"a", {}, {}, {}, true},
        {"o", {}, {}, {}, false},
        {"n", {}, {}, {}, false},
        {"absent", {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.boolValue(c.key), c.b);
        EXPECT_EQ(store.integerValue(c.key), c.i);
        EXPECT_EQ(store.stringValue(c.key), c.s);
        EXPECT_EQ(store.arrayValue(c.key).has_value(), c.isArray);
    }
    // A key holding null is present, although none of the typed reads answers for it; an absent
    // key differs from it only here.
    EXPECT_TRUE(store.contains("n"));
    EXPECT_FALSE(store.contains("absent"));
    EXPECT_FALSE(store.value("absent").isValid());
}

TEST_F(DefaultsTest, WritesReachTheFileAtOnceAndAnnounceChanges) {
    Defaults store(path);
    QSignalSpy spy(&store, &Defaults::changed);
    ASSERT_TRUE(store.setValue("showInDock", true));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("showInDock"));
    // Read straight after setValue with no event loop in between, so a write put off until later
    // would fail here.
    EXPECT_TRUE(readAll(path).contains("\"showInDock\": true"));

    // The same value again is written but changes nothing.
    ASSERT_TRUE(store.setValue("showInDock", true));
    // The count stays at 1 here, goes to 2 with the change of type and to 3 with the removal.
    EXPECT_EQ(spy.count(), 1);
    // A boolean becoming a number is a change, though both are "1".
    ASSERT_TRUE(store.setValue("showInDock", 1));
    EXPECT_EQ(spy.count(), 2);

    ASSERT_TRUE(store.remove("showInDock"));
    EXPECT_EQ(spy.count(), 3);
    EXPECT_FALSE(store.contains("showInDock"));
    EXPECT_FALSE(readAll(path).contains("showInDock"));
    // No temporary or lock file is left behind.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"defaults.json"});
}

TEST_F(DefaultsTest, ReceiversMayWriteWhenTold) {
    Defaults store(path);
    QObject context;
    bool nested = false;
    // The nested setValue announces "hotkeyKey", which the condition lets pass, so the recursion
    // ends after one step.
    QObject::connect(&store, &Defaults::changed, &context, [&](const QString& key) {
        if (key == "hotkeyEnabled")
            nested = store.setValue("hotkeyKey", QStringLiteral("K"));
    });
    ASSERT_TRUE(store.setValue("hotkeyEnabled", false));
    EXPECT_TRUE(nested);
    // Read by a new store from the file, so the nested write has to be on disk and not merely in
    // the first store's memory.
    EXPECT_EQ(Defaults(path).stringValue("hotkeyKey"), QStringLiteral("K"));
}

TEST_F(DefaultsTest, ValuesWithoutAJsonFormAreRefused) {
    Defaults store(path);
    ASSERT_TRUE(store.setValue("k", 1));
    // No value, a date, an infinite number, and a list in which just the second element is a time:
    // one such element refuses the whole list.
    const QVariant refused[] = {QVariant(), QVariant(QDate(2024, 1, 1)),
                                QVariant(std::numeric_limits<double>::infinity()),
                                QVariant(QVariantList{1, QVariant(QTime(1, 2))})};
    for (const QVariant& v : refused) {
        // An invalid QVariant has no type name, so a word is put in for the trace.
        SCOPED_TRACE(v.typeName() ? v.typeName() : "invalid");
        EXPECT_FALSE(store.setValue("k", v));
        // A refused value must leave the earlier one in place.
        EXPECT_EQ(store.integerValue("k"), 1);
    }
    // The value is fine here; it is the empty key that is refused.
    EXPECT_FALSE(store.setValue("", 1));
}

TEST_F(DefaultsTest, ChangesMadeElsewhereAreAnnouncedPerKey) {
    writeInPlace(path, R"({"showInDock": false, "hotkeyKey": "P", "didOnboard": true})");
    Defaults store(path);
    QSignalSpy spy(&store, &Defaults::changed);
    // Gathers the keys into a set, so neither the order of the signals nor a repeated one matters.
    auto announced = [&] {
        QSet<QString> keys;
        for (const auto& args : spy)
            keys.insert(args.at(0).toString());
        return keys;
    };

    // Another program replaces the file: one key changes, one goes, one comes.
    replaceFile(path, R"({"showInDock": true, "hotkeyKey": "P", "useIconIndicator": false})");
    ASSERT_TRUE(
        vettra::test::waitFor([&] { return store.boolValue("showInDock") == true; }, 10000));
    ASSERT_TRUE(vettra::test::waitFor(
        [&] {
            // Compared for equality, not inclusion: "hotkeyKey" is "P" before and after, so
            // announcing it would fail the test.
            return (announced()) ==
                   ((QSet<QString>{"showInDock", "didOnboard", "useIconIndicator"}));
        },
        10000));
    EXPECT_FALSE(store.contains("didOnboard"));
    EXPECT_EQ(store.boolValue("useIconIndicator"), false);

    // A second store on the same file (another Vettra) writes; the first one notices.
    spy.clear();
    // The second store shares nothing with the first but the path, so the news can reach the first
    // one through the file alone.
    Defaults other(path);
    ASSERT_TRUE(other.setValue("hotkeyKey", QStringLiteral("K")));
    ASSERT_TRUE(vettra::test::waitFor(
        [&] { return (store.stringValue("hotkeyKey")) == (QStringLiteral("K")); }, 10000));
    ASSERT_TRUE(vettra::test::waitFor([&] { return (announced()) == (QSet<QString>{"hotkeyKey"}); },
                                      10000));

    // An editor writing the file in place, after the watch saw an atomic replacement.
    spy.clear();
    // Replacing a file gives the path a new inode. A watch still tied to the old one would miss
    // this write into the new file.
    writeInPlace(path, R"({"showInDock": true, "hotkeyKey": "Q", "useIconIndicator": false})");
    ASSERT_TRUE(vettra::test::waitFor(
        [&] { return (store.stringValue("hotkeyKey")) == (QStringLiteral("Q")); }, 10000));

    // Deleting the file takes every key away.
    spy.clear();
    // With no file left, the three keys it held last must each be announced as gone.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(vettra::test::waitFor([&] { return !store.contains("showInDock"); }, 10000));
    ASSERT_TRUE(vettra::test::waitFor(
        [&] {
            return (announced()) ==
                   ((QSet<QString>{"showInDock", "hotkeyKey", "useIconIndicator"}));
        },
        10000));
}

TEST_F(DefaultsTest, WriteKeepsKeysChangedElsewhere) {
    Defaults store(path);
    ASSERT_TRUE(store.setValue("a", 1));
    // Changed behind the store's back, and written over before any watch could tell it.
    writeInPlace(path, R"({"a": 1, "b": 2})");
    // No event loop runs between the outside write and this call, so setValue itself has to read
    // the file again before writing; otherwise "b" would be lost.
    ASSERT_TRUE(store.setValue("c", 3));
    Defaults reread(path);
    EXPECT_EQ(reread.integerValue("b"), 2);
    EXPECT_EQ(reread.integerValue("c"), 3);
    // What the write found in the file also becomes visible in the store that wrote.
    EXPECT_EQ(store.integerValue("b"), 2);
}

TEST_F(DefaultsTest, WriteKeepsEveryValueTheFileHeld) {
    // Written by hand or by another version: values this store would never write itself.
    writeInPlace(path,
                 R"({"n": null, "favoritePorts": [3000, null], "o": {"k": null, "v": [1.5]}})");
    Defaults store(path);
    ASSERT_TRUE(store.setValue("showInDock", true));
    const QByteArray bytes = readAll(path);
    QJsonParseError error;
    // Parsed with QJsonDocument, so the check of the nulls does not rest on the store's own
    // reader.
    const QJsonObject object = QJsonDocument::fromJson(bytes, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << bytes.constData();
    EXPECT_EQ(object.value("n"), QJsonValue(QJsonValue::Null)) << bytes.constData();
    EXPECT_EQ(object.value("favoritePorts"), (QJsonArray{3000, QJsonValue::Null}));
    EXPECT_EQ(object.value("o"), (QJsonObject{{"k", QJsonValue::Null}, {"v", QJsonArray{1.5}}}));
    EXPECT_EQ(object.value("showInDock"), QJsonValue(true));
    // And what this store holds is what the file holds.
    Defaults reread(path);
    // The store took these values in before its write, the new one reads them afterwards; both
    // must agree, nulls inside lists and objects included.
    for (const char* key : {"n", "favoritePorts", "o"})
        EXPECT_EQ(store.value(key), reread.value(key)) << key;
}

TEST_F(DefaultsTest, CorruptFileIsMovedAsideOnceAndKept) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The second case is valid JSON but an array, which cannot hold keys. The third gives its
    // length, 9, because the bytes begin with a NUL, where a constructor without a length would
    // stop.
    const Case cases[] = {
        {"truncated", R"({"favoritePorts": [3000, 54)"},
        {"not an object", R"([3000, 5432])"},
        {"binary", QByteArray("\x00\xff{\"a\":1}", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies left by the case before would spoil the count of exactly one below.
        for (const QString& old : corruptCopies())
            QFile::remove(dir + "/" + old);
        writeInPlace(path, c.bytes);

        Defaults store(path);
        EXPECT_FALSE(store.contains("favoritePorts"));
        const QStringList aside = corruptCopies();
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readAll(dir + "/" + aside.first()), c.bytes);
        // The broken file was moved and not copied, so nothing is left at the path until the next
        // write.
        EXPECT_FALSE(QFileInfo::exists(path));

        // The next write starts a fresh valid file and leaves the copy alone.
        ASSERT_TRUE(store.setValue("favoritePorts", QVariantList{8080}));
        Defaults reread(path);
        EXPECT_EQ(*reread.arrayValue("favoritePorts"), QVariantList{qint64(8080)});
        // Still the same single name, so the write made no second copy.
        EXPECT_EQ(corruptCopies(), aside);
        EXPECT_EQ(readAll(dir + "/" + aside.first()), c.bytes);
    }
}

// A program writing the file in place in two steps: the first 40 bytes, a pause, the rest, all
// through one descriptor the way a slow editor or a script would.
std::unique_ptr<QProcess> startTwoStepWriter(const QString& path, const QByteArray& bytes,
                                             const QString& scratch) {
    // The whole text goes into a scratch file first, from which the shell takes both parts.
    QFile source(scratch);
    if (!source.open(QIODevice::WriteOnly) || source.write(bytes) != bytes.size())
        return nullptr;
    // Closed so that the buffered bytes are in the file before the shell reads it.
    source.close();
    auto writer = std::make_unique<QProcess>();
    // The shell takes "sh" as $0, the scratch file as $1 and the target as $2. head writes bytes 1
    // to 40 and tail starts at byte 41, so together they give the full text without gap or
    // overlap.
    writer->start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("{ head -c 40 \"$1\"; sleep 0.5; tail -c +41 \"$1\"; } > \"$2\""),
                   QStringLiteral("sh"), scratch, path});
    // Null when the shell cannot be started, which the callers assert on. The caller owns the
    // process; destroying a QProcess that still runs kills it.
    return writer->waitForStarted(10000) ? std::move(writer) : nullptr;
}

// The first 40 bytes end just after "Q" with its comma and space. They hold two whole members but
// no closing brace, so the half-written file is no valid JSON.
const QByteArray slowEdit =
    R"({"showInDock": false, "hotkeyKey": "Q", "useIconIndicator": false, "didOnboard": true})";

TEST_F(DefaultsTest, ASlowEditWhileRunningIsReadOnceDoneAndNeverMovedAside) {
    writeInPlace(path, R"({"showInDock": true, "hotkeyKey": "K"})");
    Defaults store(path);
    // Every value the store tells its receivers, to see that the half-written file never shows.
    QStringList seenKeys;
    // Stands as the receiver of the connection, so the lambda is disconnected when the test's
    // locals go.
    QObject context;
    QObject::connect(&store, &Defaults::changed, &context, [&](const QString&) {
        seenKeys.append(store.stringValue("hotkeyKey").value_or(QStringLiteral("<none>")));
    });
    auto writer = startTwoStepWriter(path, slowEdit, dir + "/scratch");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->waitForFinished(20000));
    // "didOnboard" comes after the first 40 bytes, so seeing it true proves that the finished file
    // was read.
    ASSERT_TRUE(vettra::test::waitFor([&] { return store.boolValue("didOnboard") == true; }));
    EXPECT_EQ(store.stringValue("hotkeyKey"), QStringLiteral("Q"));
    EXPECT_EQ(store.boolValue("showInDock"), false);
    EXPECT_FALSE(seenKeys.contains(QStringLiteral("<none>"))) << seenKeys.join(',').toStdString();
    EXPECT_TRUE(corruptCopies().isEmpty());
    // The store may not write during the edit: the file must end up with exactly the editor's
    // bytes.
    EXPECT_EQ(readAll(path), slowEdit);
}

// The same, with the pause lasting until the test sends a line.
std::unique_ptr<QProcess> startHeldWriter(const QString& path, const QByteArray& bytes,
                                          const QString& scratch) {
    QFile source(scratch);
    if (!source.open(QIODevice::WriteOnly) || source.write(bytes) != bytes.size())
        return nullptr;
    source.close();
    auto writer = std::make_unique<QProcess>();
    // The shell's read takes its line from the standard input that QProcess holds open, so the
    // target stays at 40 bytes until the test writes to it.
    writer->start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("{ head -c 40 \"$1\"; read go; tail -c +41 \"$1\"; } > \"$2\""),
                   QStringLiteral("sh"), scratch, path});
    return writer->waitForStarted(10000) ? std::move(writer) : nullptr;
}

TEST_F(DefaultsTest, AWriteDuringASlowEditWaitsForItWithoutHoldingUpTheCaller) {
    writeInPlace(path, R"({"showInDock": true})");
    Defaults store(path);
    QSignalSpy finished(&store, &Defaults::writeFinished);
    auto writer = startHeldWriter(path, slowEdit, dir + "/scratch");
    ASSERT_TRUE(writer);
    // The writer is in its pause: the file holds its first 40 bytes only.
    ASSERT_TRUE(vettra::test::waitFor([&] { return QFileInfo(path).size() == 40; }));
    // The caller gets its answer while the file is still half written: not done, waiting.
    EXPECT_FALSE(store.setValue("supportURL", QStringLiteral("https://example.org/")));
    // A false from setValue may also mean a failed write; isWaiting tells the two apart.
    EXPECT_TRUE(store.isWaiting("supportURL"));
    EXPECT_FALSE(store.isWaiting("showInDock"));
    // The waiting change has not touched the half-written file.
    EXPECT_EQ(readAll(path), slowEdit.left(40));
    EXPECT_EQ(finished.count(), 0);
    // A waiting value cannot be read yet: the store answers as if the key were absent until the
    // write is done.
    EXPECT_EQ(store.value("supportURL"), QVariant());
    // A second change waits behind the first.
    EXPECT_FALSE(store.setValue("hotkeyEnabled", false));
    // Ends the shell's read, after which tail adds the rest of the text.
    writer->write("go\n");
    writer->closeWriteChannel();
    ASSERT_TRUE(writer->waitForFinished(20000));
    ASSERT_TRUE(vettra::test::waitFor([&] { return finished.count() == 2; }));
    // The signal carries the key and whether the write succeeded, and comes in the order in which
    // the changes were asked for.
    EXPECT_EQ(finished.at(0), (QVariantList{QStringLiteral("supportURL"), true}));
    EXPECT_EQ(finished.at(1), (QVariantList{QStringLiteral("hotkeyEnabled"), true}));
    EXPECT_FALSE(store.isWaiting("supportURL"));
    EXPECT_EQ(store.stringValue("supportURL"), QStringLiteral("https://example.org/"));

    Defaults reread(path);
    // The editor's values stand beside both waiting changes, so these were applied to the finished
    // file and not to its first 40 bytes.
    EXPECT_EQ(reread.stringValue("hotkeyKey"), QStringLiteral("Q")) << readAll(path).constData();
    EXPECT_EQ(reread.boolValue("didOnboard"), true);
    EXPECT_EQ(reread.stringValue("supportURL"), QStringLiteral("https://example.org/"));
    EXPECT_EQ(reread.boolValue("hotkeyEnabled"), false);
    EXPECT_TRUE(corruptCopies().isEmpty());
}

TEST_F(DefaultsTest, CorruptionAppearingLaterKeepsTheValuesAndIsCopiedAsideOnlyToWrite) {
    Defaults store(path);
    ASSERT_TRUE(store.setValue("showInDock", true));
    QSignalSpy spy(&store, &Defaults::changed);
    // Cut off in the middle of true, so it stays unreadable however long the store waits for it to
    // settle.
    const QByteArray broken = R"({"showInDock": tru)";
    writeInPlace(path, broken);
    // Long enough for the watch, the debounce and the read after the file settled: nothing of
    // that may drop a value or touch the file.
    QTest::qWait(3000);
    EXPECT_EQ(store.boolValue("showInDock"), true);
    EXPECT_EQ(spy.count(), 0);
    // A file found broken when a store is made is moved aside at once. Here the store still holds
    // good values, so the file is left where it is.
    EXPECT_TRUE(corruptCopies().isEmpty());
    EXPECT_EQ(readAll(path), broken);

    // A write needs the file: the bytes are copied aside first, the values read last carry on.
    ASSERT_TRUE(store.setValue("hotkeyKey", QStringLiteral("K")));
    ASSERT_EQ(corruptCopies().size(), 1);
    EXPECT_EQ(readAll(dir + "/" + corruptCopies().first()), broken);
    Defaults reread(path);
    // No readable file held this value any more when the write came; it was carried over from the
    // store's memory.
    EXPECT_EQ(reread.boolValue("showInDock"), true);
    EXPECT_EQ(reread.stringValue("hotkeyKey"), QStringLiteral("K"));

    // A file emptied while running, and left empty, holds no settings.
    writeInPlace(path, "");
    // An empty file is readable and holds nothing, so here the keys do go, unlike with the broken
    // one above.
    ASSERT_TRUE(vettra::test::waitFor([&] { return !store.contains("showInDock"); }));
    EXPECT_FALSE(store.contains("hotkeyKey"));
    // Still the one copy from before: emptying the file does not count as corruption.
    EXPECT_EQ(corruptCopies().size(), 1);
}

TEST_F(DefaultsTest, ValuesThisStoreDoesNotChangeKeepTheirExactText) {
    struct Member {
        const char* key;
        QByteArray text;
    };
    // Texts that parsing and printing anew could change: 12345678901234567890 is above the qint64
    // range, 1E2 could become 100, 1.50 could become 1.5, and the escapes in the string could turn
    // into plain characters.
    const Member members[] = {
        {"beyond64", "12345678901234567890"},
        {"negativeZero", "-0.0"},
        {"exponent", "1E2"},
        {"trailingZero", "1.50"},
        {"escaped", R"("caf\u00e9 \/ x")"},
        {"nested", "{\"a\": [1.0, -0.0,\n      18446744073709551616], \"b\": null}"},
        {"favoritePorts", "[3000, 3000.0]"},
    };
    QByteArray file = "{\n";
    // A space before the colon and a tab after it, unlike the spacing the store writes itself.
    for (const Member& m : members)
        file += QByteArray("  \"") + m.key + "\" :\t" + m.text + ",\n";
    file += "  \"showInDock\": false\n}\n";
    writeInPlace(path, file);

    Defaults store(path);
    // Two writes in a row, so the kept texts must also survive the store's own output.
    ASSERT_TRUE(store.setValue("showInDock", true));
    ASSERT_TRUE(store.setValue("hotkeyKey", QStringLiteral("K")));
    const QByteArray written = readAll(path);
    // The spacing around the colon is expected in the store's form, so what stays untouched is the
    // text of the value, including the line break inside "nested".
    for (const Member& m : members)
        EXPECT_TRUE(written.contains(QByteArray("\"") + m.key + "\": " + m.text))
            << m.key << " in\n"
            << written.constData();
    EXPECT_TRUE(written.contains("\"showInDock\": true")) << written.constData();

    // A value the store does change is written anew.
    ASSERT_TRUE(store.setValue("favoritePorts", QVariantList{8080}));
    const QJsonObject object = QJsonDocument::fromJson(readAll(path)).object();
    EXPECT_EQ(object.value("favoritePorts"), QJsonArray{8080});
    // Changing one kept value must not cause the others to be written anew.
    EXPECT_TRUE(readAll(path).contains("\"negativeZero\": -0.0"));
}

TEST_F(DefaultsTest, EmptyFileHoldsNoSettings) {
    // White space alone counts as empty and not as corrupt, so no copy is put aside and the store
    // can be written.
    writeInPlace(path, " \n");
    Defaults store(path);
    EXPECT_FALSE(store.contains("showInDock"));
    EXPECT_TRUE(store.isWritable());
    EXPECT_TRUE(store.setValue("showInDock", false));
    EXPECT_TRUE(corruptCopies().isEmpty());
}

TEST_F(DefaultsTest, FailedWriteReturnsFalseAndStoresNothing) {
    // A folder whose parent is a regular file cannot be made, even by root.
    const QString blocker = dir + "/not-a-folder";
    writeInPlace(blocker, "x");
    // Making the store here must not fail by itself; the missing folder shows in the writes that
    // follow.
    Defaults store(blocker + "/vettra/defaults.json");
    QSignalSpy spy(&store, &Defaults::changed);
    EXPECT_FALSE(store.setValue("showInDock", true));
    EXPECT_FALSE(store.remove("showInDock"));
    // A value that did not reach the file is not kept in memory either, and so no change is
    // announced.
    EXPECT_FALSE(store.contains("showInDock"));
    EXPECT_EQ(spy.count(), 0);

    // The file's place taken by a folder: a write cannot replace it.
    ASSERT_TRUE(QDir().mkpath(path));
    Defaults blocked(path);
    EXPECT_FALSE(blocked.setValue("showInDock", true));
    EXPECT_FALSE(blocked.contains("showInDock"));
    // The folder in the way must outlast the failed write.
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST_F(DefaultsTest, UnreadableFileIsNotWrittenOver) {
    // Open folders, so that only the file's own permissions stand in the way.
    const auto home = QFile::permissions(test::configHome());
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home | QFileDevice::ExeOther));
    // 0x7777 gives read, write and execute to all classes of users. Without it, the user the test
    // turns into could not create files here, and the write would fail because of the folder
    // instead of the unreadable file.
    ASSERT_TRUE(QFile::setPermissions(dir, QFileDevice::Permissions(0x7777)));
    const QByteArray original = R"({"favoritePorts": [3000]})";
    writeInPlace(path, original);
    // No permissions at all, which keeps out even the owner unless that is root.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    {
        // Root reads a file whatever its mode, so the test gives root up for this scope; run as an
        // ordinary user, this changes nothing.
        test::AsNobody nobody;
        ASSERT_TRUE(nobody.ok);
        Defaults store(path);
        EXPECT_FALSE(store.isWritable());
        EXPECT_FALSE(store.contains("favoritePorts"));
        // The store could not see what the file holds, so writing would lose it; refusing is the
        // one way to keep it.
        EXPECT_FALSE(store.setValue("favoritePorts", QVariantList{8080}));
        EXPECT_FALSE(store.contains("favoritePorts"));
    }
    // The test's own user is back once the scope has ended, which changing these permissions
    // needs.
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home));
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_EQ(readAll(path), original);
    EXPECT_TRUE(corruptCopies().isEmpty());
}

TEST_F(DefaultsTest, NumbersPastADoublesRangeKeepTheFileAndTheSettings) {
    // 1.0e400 is above the largest double, about 1.8e308, and -1e-400 is nearer to zero than the
    // smallest, about 4.9e-324. "text" and "lookalike" are strings and must come back as strings,
    // whatever they look like.
    const QByteArray file = "{\n  \"showInDock\": true,\n  \"favoritePorts\": [3000],\n"
                            "  \"huge\": 1.0e400,\n  \"tiny\": -1e-400,\n"
                            "  \"nested\": {\"a\": [-1E+999, 1e-99999999999999999999]},\n"
                            "  \"text\": \"1e400\",\n  \"lookalike\": \"vettra-number-0\"\n}\n";
    writeInPlace(path, file);
    Defaults store(path);
    EXPECT_TRUE(store.isWritable());
    EXPECT_TRUE(corruptCopies().isEmpty());
    // Reading alone leaves the file as it is, byte for byte.
    EXPECT_EQ(readAll(path), file);
    EXPECT_EQ(store.boolValue("showInDock"), true);
    EXPECT_EQ(*store.arrayValue("favoritePorts"), QVariantList{qint64(3000)});
    EXPECT_EQ(store.stringValue("text"), QStringLiteral("1e400"));
    EXPECT_EQ(store.stringValue("lookalike"), QStringLiteral("vettra-number-0"));
    // Read as the double each rounds to, which no setting of a whole number takes.
    EXPECT_EQ(store.value("huge").toDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(store.integerValue("huge"), std::nullopt);
    EXPECT_EQ(store.value("tiny").toDouble(), 0.0);
    // -0.0 equals 0.0 in a comparison, so the sign has to be checked by itself.
    EXPECT_TRUE(std::signbit(store.value("tiny").toDouble()));
    // peek reads the settings without a Defaults object and has to cope with the same numbers.
    const auto peeked = Defaults::peek(path);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->value("showInDock"), QVariant(true));

    // Another key written: every number keeps its text.
    ASSERT_TRUE(store.setValue("hotkeyKey", QStringLiteral("K")));
    const QByteArray written = readAll(path);
    for (const char* member :
         {"\"huge\": 1.0e400", "\"tiny\": -1e-400",
          "\"nested\": {\"a\": [-1E+999, 1e-99999999999999999999]}", "\"hotkeyKey\": \"K\""})
        EXPECT_TRUE(written.contains(member)) << member << " in\n" << written.constData();
    // What the store wrote around those numbers must be readable to a new store as well.
    EXPECT_EQ(Defaults(path).boolValue("showInDock"), true);

    // Changed from elsewhere while running, the file is read again.
    replaceFile(path, R"({"showInDock": false, "huge": 1e400})");
    ASSERT_TRUE(
        vettra::test::waitFor([&] { return store.boolValue("showInDock") == false; }, 10000));
    EXPECT_TRUE(corruptCopies().isEmpty());
}

// Runs work on a thread of its own; false when it has not returned within a minute (a read that
// waits for a writer never returns), after unblock has let it go.
bool returnsWithoutWaiting(const std::function<void()>& work,
                           const std::function<void()>& unblock) {
    // launch::async forces a real thread. With the default policy the work could be deferred, and
    // wait_for would then never report it ready.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready)
        return true;
    // Has to come before the wait: a future from std::async also waits in its destructor, so a
    // work that is still stuck would hang the test on the way out.
    unblock();
    done.wait();
    return false;
}

TEST_F(DefaultsTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    // Well-formed JSON whose padding alone is 1 MiB, so its size is the one reason to refuse it.
    QByteArray large = R"({"showInDock": true, "padding": ")";
    large += QByteArray(1024 * 1024, 'x') + "\"}";
    const QString fifo = dir + "/fifo";
    struct Case {
        const char* name;
        std::function<void()> make;
        QString problem;
        // Writes are tried only where a fault could not replace a device of the system.
        bool write = true;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         "defaults.json is a FIFO"},
        {"a link to a FIFO",
         [&] {
             QFile::remove(fifo);
             // Reached through a link, so the store must judge what the link leads to and not the
             // link itself.
             ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(fifo, path));
         },
         "defaults.json is a FIFO"},
        {"a link to /dev/zero", [&] { ASSERT_TRUE(QFile::link("/dev/zero", path)); },
         "defaults.json is a device", false},
        {"a link to /dev/full", [&] { ASSERT_TRUE(QFile::link("/dev/full", path)); },
         "defaults.json is a device", false},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(path)); }, "defaults.json is a folder"},
        {"larger than 1 MiB", [&] { writeInPlace(path, large); },
         "defaults.json is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file, FIFO or link of the case before, never a link's target. A folder is
        // not removed by this call and needs the next one.
        QFile::remove(path);
        QDir(path).removeRecursively();
        c.make();
        const QFileInfo before(path);
        // A writer, should a read wait for one on the FIFO.
        auto unblock = [&] {
            // Opening a FIFO to write releases a reader blocked in open, and closing it again
            // gives that reader its end of file. With O_NONBLOCK the open fails at once when
            // nobody is reading, so it cannot hang itself.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        };
        std::unique_ptr<Defaults> store;
        // Made on another thread because a plain read of the FIFO would wait for a writer and
        // stall the whole test.
        ASSERT_TRUE(
            returnsWithoutWaiting([&] { store = std::make_unique<Defaults>(path); }, unblock));
        EXPECT_FALSE(store->isWritable());
        EXPECT_FALSE(store->contains("showInDock"));
        EXPECT_EQ(store->problem(), c.problem);
        if (c.write) {
            EXPECT_FALSE(store->setValue("showInDock", false));
            // The refused write must not replace the reason with one of its own.
            EXPECT_EQ(store->problem(), c.problem);
        }
        QString problem;
        std::optional<QSettings::SettingsMap> peeked;
        ASSERT_TRUE(
            returnsWithoutWaiting([&] { peeked = Defaults::peek(path, &problem); }, unblock));
        EXPECT_FALSE(peeked);
        // The store's problem names the bare file, as in "defaults.json is a FIFO", while peek
        // puts the folder in front of it.
        EXPECT_EQ(problem, dir + "/" + c.problem);
        // Left as it was.
        const QFileInfo after(path);
        // A link turned into a regular file would show here: the refused write must not have put a
        // new file in the link's place.
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(after.isDir(), before.isDir());
        EXPECT_EQ(after.size(), before.size());
        EXPECT_TRUE(corruptCopies().isEmpty());
    }
}

TEST_F(DefaultsTest, AFailedWriteSaysWhyUntilOneGoesThrough) {
    // Open folders, so that only the permissions set below stand in the way.
    const auto home = QFile::permissions(test::configHome());
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home | QFileDevice::ExeOther));
    const auto open = QFileDevice::Permissions(0x7777);
    // The expected message shortens the home folder to ~; a folder that lies elsewhere keeps its
    // full path. The copy is needed because replace changes the string it is called on.
    const QString shownDir = QString(dir).replace(QDir::homePath(), QStringLiteral("~"));
    struct Case {
        const char* name;
        QFileDevice::Permissions folder;
        QFileDevice::Permissions file; // no file when empty
        QString problem;
    };
    // Rights are given to owner and other alike: started as root, the test becomes another user
    // who counts as other; started as an ordinary user, it remains the owner.
    const Case cases[] = {
        {"read-only file", open, QFileDevice::ReadOwner | QFileDevice::ReadOther,
         "defaults.json is read-only"},
        {"read-only folder",
         QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
             QFileDevice::ExeOther,
         {},
         shownDir + " is read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing and creating files need write permission on the folder, so it is opened first
        // and narrowed once the file is in place.
        ASSERT_TRUE(QFile::setPermissions(dir, open));
        QFile::remove(path);
        if (c.file) {
            writeInPlace(path, R"({"showInDock": true})");
            ASSERT_TRUE(QFile::setPermissions(path, c.file));
        }
        ASSERT_TRUE(QFile::setPermissions(dir, c.folder));
        // Declared outside the scopes below, so that one and the same store sees both the failure
        // and the repair.
        std::unique_ptr<Defaults> store;
        {
            test::AsNobody nobody;
            ASSERT_TRUE(nobody.ok);
            store = std::make_unique<Defaults>(path);
            // Neither case hinders reading, so there is nothing to report until a write is tried.
            EXPECT_EQ(store->problem(), QString());
            EXPECT_FALSE(store->setValue("showInDock", false));
            // This write has failed for good; it is not queued as one made during a slow edit
            // would be.
            EXPECT_FALSE(store->isWaiting("showInDock"));
            EXPECT_EQ(store->problem(), c.problem);
            EXPECT_FALSE(store->setValue("hotkeyKey", QStringLiteral("K")));
            EXPECT_EQ(store->problem(), c.problem);
        }
        // Put right: the next write goes through and the reason goes.
        ASSERT_TRUE(QFile::setPermissions(dir, open));
        if (c.file) {
            ASSERT_TRUE(QFile::setPermissions(path, open));
        }
        {
            test::AsNobody nobody;
            ASSERT_TRUE(nobody.ok);
            // The earlier failures must not stick: the store tries again, and success clears the
            // reason.
            EXPECT_TRUE(store->setValue("showInDock", false));
            EXPECT_EQ(store->problem(), QString());
        }
        // The store goes before its file does, so it is not there to react to the next case's
        // changes at the same path.
        store.reset();
        QFile::remove(path);
    }
    // The config home is shared with the tests that run later, so its permissions are put back.
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home));
}

} // namespace
