/*
 * Runs the typed settings keys against real Defaults stores on a JSON file and checks what reads,
 * writes, removals and change signals do. Samples supplies, per value type, one good value and the
 * values of wrong types; the addCases overloads turn these into ReadCase records for each key that
 * Settings::forEachKey hands out, and the first test plays the records back. The other tests cover
 * key names, JSON types on disk, refused writes and change signals. The fixture gives each test an
 * emptied folder, and several tests compare the file's bytes, so that what a store holds in memory
 * cannot pass for what it saved.
 */
#include "stores/Settings.h"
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
#include <QSaveFile>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace vettra;

namespace {

using test::readAll;
using test::replaceFile;

// The JSON text of one value of whatever kind. A QJsonDocument is built here from an array, not
// from a bare value, so the value goes in as the only element and the outer brackets are cut off
// again: "K" becomes ["K"], and mid(1, size - 2) leaves "K" with its quotes. A list keeps its own
// brackets, as only the outer pair goes.
QByteArray jsonText(const QVariant& value) {
    const QByteArray array =
        QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// For each type of the table: a value of that type, and values of other JSON types that must
// read as none.
template <typename T> struct Samples;

// The numbers 1 and 0 and the text "true" are here because a QVariant would convert them to bool.
// A typed read has to look at the JSON type, not at whether a conversion succeeds.
template <> struct Samples<bool> {
    static bool other() { return true; }
    static QVariantList wrong() {
        // fromValue(nullptr) becomes a JSON null. As a QVariant it is valid, unlike a
        // default-built one, so the tests keep "holds null" apart from "is absent".
        return {QStringLiteral("true"), 1, 0, QVariantList{true}, QVariant::fromValue(nullptr)};
    }
};

template <> struct Samples<QString> {
    static QString other() { return QStringLiteral("K"); }
    static QVariantList wrong() {
        return {true, 5, QVariantList{QStringLiteral("K")},
                QVariantMap{{QStringLiteral("K"), true}}, QVariant::fromValue(nullptr)};
    }
};

template <> struct Samples<qint64> {
    // Beyond what a double holds exactly.
    static qint64 other() { return 9007199254740993LL; }
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so a read or
    // write that passes through a double shows up as a wrong value. Among the wrong values, 1.5 is
    // a number but not a whole one, and 1e19 is whole but above the qint64 maximum of about
    // 9.22e18; neither may be rounded or clamped into an answer.
    static QVariantList wrong() {
        return {QStringLiteral("1700000000"), 1.5, true, 1e19, QVariant::fromValue(nullptr)};
    }
};

template <> struct Samples<QVariantList> {
    static QVariantList other() { return {qint64(3000), qint64(5432)}; }
    // A bare 3000 must not be taken as a list of one element, nor the text "3000" as a list of
    // characters or ports.
    static QVariantList wrong() {
        return {QStringLiteral("3000"), 3000, QVariantMap{{QStringLiteral("3000"), true}},
                QVariant::fromValue(nullptr)};
    }
};

template <> struct Samples<QVariant> {
    // Text that looks like a JSON array. It has to come back as that same string, so a store that
    // parses strings once more fails here.
    static QVariant other() { return QStringLiteral("[3000, \"x\"]"); }
    static QVariantList wrong() { return {}; } // every JSON value is one
};

// One case of the typed layer, run against the real file: what the file holds under the key,
// and what a typed read must then give.
struct ReadCase {
    QString description;
    QString name;
    QVariant stored; // invalid: absent
    // Run twice in each case: on the untouched file, and again after a write to an unrelated key.
    std::function<bool(const Defaults&)> readsAsExpected;
    std::function<bool(Defaults&)> writeTyped; // a typed write of a value of the key's type
    std::function<bool(const Defaults&)> readsWritten;
};

// Cases for a key that has a fallback: absent, one per wrong value, and one of the right type. A
// bool key thus gets 1 + 5 + 1 = 7 cases. The lambdas capture key, fallback and other by value,
// because they run only after forEachKey has returned and this call's locals are gone.
template <typename T> void addCases(std::vector<ReadCase>& cases, const SettingKey<T>& key) {
    const QString name(key.name);
    const T fallback = T(key.fallback);
    // A value the fallback does not hide.
    T other = Samples<T>::other();
    // A bool has just one value besides its fallback, so the fixed sample would be useless for a
    // key whose fallback is true.
    if constexpr (std::is_same_v<T, bool>)
        other = !key.fallback;
    // Were the two equal, a read that ignores the file and returns the fallback would pass the "of
    // its type" case. A new key whose fallback happens to be the sample value is caught here.
    EXPECT_NE(other, fallback) << name.toStdString();
    auto readsFallback = [key, fallback](const Defaults& d) { return d.value(key) == fallback; };
    auto write = [key, other](Defaults& d) { return d.setValue(key, other); };
    auto readsOther = [key, other](const Defaults& d) { return d.value(key) == other; };
    cases.push_back({name + " absent", name, {}, readsFallback, write, readsOther});
    for (const QVariant& wrong : Samples<T>::wrong())
        cases.push_back(
            {name + " holding " + jsonText(wrong), name, wrong, readsFallback, write, readsOther});
    cases.push_back(
        {name + " of its type", name, QVariant::fromValue(other), readsOther, write, readsOther});
}

// The same cases for a key without a fallback, where absent and wrongly typed values must read as
// an empty optional. No check against a fallback is needed: an empty optional compares unequal to
// every plain value, so readsOther cannot hold by accident.
template <typename T>
void addCases(std::vector<ReadCase>& cases, const OptionalSettingKey<T>& key) {
    const QString name(key.name);
    const T other = Samples<T>::other();
    auto readsNone = [key](const Defaults& d) { return !d.value(key).has_value(); };
    auto write = [key, other](Defaults& d) { return d.setValue(key, other); };
    auto readsOther = [key, other](const Defaults& d) { return d.value(key) == other; };
    cases.push_back({name + " absent", name, {}, readsNone, write, readsOther});
    for (const QVariant& wrong : Samples<T>::wrong())
        cases.push_back(
            {name + " holding " + jsonText(wrong), name, wrong, readsNone, write, readsOther});
    cases.push_back(
        {name + " of its type", name, QVariant::fromValue(other), readsOther, write, readsOther});
}

class SettingsTest : public ::testing::Test {
protected:
    // The folder is named after the running test, so tests do not see each other's files, and
    // whatever an earlier run left is removed first. Only the folder is made: path does not exist
    // until a test or a store writes it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir = test::configHome() + QStringLiteral("/settings-") + name;
        QDir(dir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir));
        path = dir + QStringLiteral("/defaults.json");
    }
    QString dir;
    QString path;
};

TEST_F(SettingsTest, EveryKeyReadsItsValueOnlyWhenOfItsType) {
    std::vector<ReadCase> cases;
    Settings::forEachKey([&](const auto& key) { addCases(cases, key); });
    for (const ReadCase& c : cases) {
        // Names the case in every failure below, for example "hotkeyKey holding 5", since all keys
        // share these same lines.
        SCOPED_TRACE(c.description.toStdString());
        // A neighbour the typed layer must leave as it is.
        QByteArray file = "{\n    \"neighbour\": 1.50";
        // Invalid stands for absent and adds no line; a stored null is valid and is written out.
        // For hotkeyKey holding 5 the line added is "hotkeyKey": 5.
        if (c.stored.isValid())
            file += ",\n    " + jsonText(c.name) + ": " + jsonText(c.stored);
        file += "\n}\n";
        QFile::remove(path);
        replaceFile(path, file);

        Defaults store(path);
        EXPECT_TRUE(c.readsAsExpected(store));
        // Byte for byte, so even 1.50 turned into 1.5 would count as a rewrite.
        EXPECT_EQ(readAll(path), file) << "reading rewrites nothing";

        // A value of another type is only replaced when the key itself is written.
        ASSERT_TRUE(store.setValue(QStringLiteral("neighbour"), 2));
        if (c.stored.isValid()) {
            // Writing the neighbour saves the file again, and the wrongly typed value has to
            // survive that with its text intact. A store that dropped or normalised values it
            // cannot type would lose the user's data here.
            EXPECT_TRUE(readAll(path).contains(jsonText(c.name) + ": " + jsonText(c.stored)))
                << readAll(path).constData();
        }
        EXPECT_TRUE(c.readsAsExpected(store));

        ASSERT_TRUE(c.writeTyped(store));
        EXPECT_TRUE(c.readsWritten(store));
        // A second store on the same path has only the file to go by, whereas the first could
        // answer from memory.
        EXPECT_TRUE(c.readsWritten(Defaults(path))) << "read back from the file";
        // The typed write in turn must leave the neighbour at the 2 written before it.
        EXPECT_EQ(Defaults(path).value(QStringLiteral("neighbour")), 2);
    }
}

TEST_F(SettingsTest, KeysAreUniqueAndNamedAsStoredFilesHaveThem) {
    QSet<QString> names;
    Settings::forEachKey([&](const auto& key) {
        // Checked while collecting, because the set silently drops a repeated name and the
        // comparison further down would not notice it.
        EXPECT_FALSE(names.contains(QString(key.name))) << QString(key.name).toStdString();
        names.insert(QString(key.name));
    });
    // A file as earlier Vettra versions wrote it: every value reaches its key.
    const QByteArray file = R"({
    "showInDock": true,
    "didOnboard": true,
    "hotkeyEnabled": false,
    "hotkeyKey": "K",
    "useIconIndicator": false,
    "portSource": "tools",
    "updateFeedURL": "https://example.org/feed.json",
    "lastUpdateCheck": 1700000000,
    "skippedVersion": "2.0",
    "supportURL": "https://example.org/coffee",
    "favoritePorts": [3000, 5432],
    "favoritePorts.unreadable": "3000",
    "agentStops": "never",
    "remoteHosts": ["dev@box", "vm1"]
}
)";
    replaceFile(path, file);
    const QJsonObject object = QJsonDocument::fromJson(file).object();
    const QStringList fileKeys = object.keys();
    // Works in both directions: a key added to Settings but not to the text above fails, and so
    // does a name in the text that no key carries any more. Adding or renaming a key therefore
    // means changing this text too.
    EXPECT_EQ(names, QSet<QString>(fileKeys.begin(), fileKeys.end()));
    const Defaults store(path);
    // A key whose name no longer fits reads as its fallback, so the file's values are useful where
    // they differ from it: showInDock falls back to false and holds true, hotkeyKey falls back to
    // "P" and holds "K".
    EXPECT_EQ(store.value(Settings::showInDock), true);
    EXPECT_EQ(store.value(Settings::didOnboard), true);
    EXPECT_EQ(store.value(Settings::hotkeyEnabled), false);
    EXPECT_EQ(store.value(Settings::hotkeyKey), QStringLiteral("K"));
    EXPECT_EQ(store.value(Settings::useIconIndicator), false);
    EXPECT_EQ(store.value(Settings::portSource), QStringLiteral("tools"));
    EXPECT_EQ(store.value(Settings::updateFeedURL),
              QStringLiteral("https://example.org/feed.json"));
    EXPECT_EQ(store.value(Settings::lastUpdateCheck), 1700000000);
    EXPECT_EQ(store.value(Settings::skippedVersion), QStringLiteral("2.0"));
    EXPECT_EQ(store.value(Settings::supportURL), QStringLiteral("https://example.org/coffee"));
    EXPECT_EQ(store.value(Settings::favoritePorts), (QVariantList{qint64(3000), qint64(5432)}));
    // The dot belongs to a flat top-level name; it is no path into favoritePorts. The value is a
    // string and comes back as one.
    EXPECT_EQ(store.value(Settings::favoritePortsUnreadable), QVariant(QStringLiteral("3000")));
    EXPECT_EQ(store.value(Settings::remoteHosts),
              (QVariantList{QStringLiteral("dev@box"), QStringLiteral("vm1")}));
}

TEST_F(SettingsTest, TypedWritesKeepTheirJsonTypes) {
    // The file does not exist yet, so the first write also has to create it.
    Defaults store(path);
    ASSERT_TRUE(store.setValue(Settings::showInDock, true));
    ASSERT_TRUE(store.setValue(Settings::hotkeyKey, QStringLiteral("K")));
    ASSERT_TRUE(store.setValue(Settings::lastUpdateCheck, std::numeric_limits<qint64>::max()));
    ASSERT_TRUE(store.setValue(Settings::favoritePorts, QVariantList{qint64(3000)}));
    const QByteArray bytes = readAll(path);
    // Parsed by Qt directly rather than read through Defaults, which might undo on reading a
    // mistake it made on writing.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    EXPECT_TRUE(object.value(QStringLiteral("showInDock")).isBool());
    EXPECT_TRUE(object.value(QStringLiteral("hotkeyKey")).isString());
    EXPECT_TRUE(object.value(QStringLiteral("favoritePorts")).isArray());
    // Whole numbers are written as such, never as a double that loses digits.
    EXPECT_TRUE(bytes.contains("\"lastUpdateCheck\": 9223372036854775807")) << bytes.constData();
    // The maximum, 9223372036854775807, is the hardest case: as a double it becomes 2^63, one more
    // than a qint64 can hold.
    EXPECT_EQ(Defaults(path).value(Settings::lastUpdateCheck), std::numeric_limits<qint64>::max());

    // Removing takes the name out of the file altogether instead of storing a null or the
    // fallback, and the same store then reads the fallback "P".
    ASSERT_TRUE(store.remove(Settings::hotkeyKey));
    EXPECT_FALSE(QJsonDocument::fromJson(readAll(path)).object().contains("hotkeyKey"));
    EXPECT_EQ(store.value(Settings::hotkeyKey), QStringLiteral("P"));
}

TEST_F(SettingsTest, FailedWriteReportsFailureAndChangesNothing) {
    const QByteArray original = "{\n    \"hotkeyKey\": \"K\"\n}\n";
    struct Case {
        const char* name;
        // Prepares the file (which holds original) and its folder; needs root dropped to hold.
        std::function<void()> block;
        bool asNobody;
        QString expectedLetter; // what reads give before and after the refused write
    };
    const auto openFolder = QFileDevice::Permissions(0x7777);
    // Each case blocks another route. With the read-only file the folder stays writable, so the
    // system itself would allow a new file to be renamed over it; with the read-only folder the
    // file could be written in place, but no new file can be made beside it. The store has to
    // refuse both.
    const Case cases[] = {
        {"read-only file",
         [&] { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadOther); },
         true, QStringLiteral("K")},
        {"read-only folder",
         [&] {
             QFile::setPermissions(path, openFolder);
             QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther);
         },
         true, QStringLiteral("K")},
        // Its values cannot be known: reads give the fallbacks, and nothing replaces the file.
        {"unreadable file", [&] { QFile::setPermissions(path, QFileDevice::Permissions()); }, true,
         QStringLiteral("P")},
    };
    const auto home = QFile::permissions(test::configHome());
    // The unprivileged user needs the execute bit on the parent folder to reach path at all.
    // Without it every case would fail for that reason and not for the one under test. The old
    // permissions are put back after the loop.
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home | QFileDevice::ExeOther));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::setPermissions(dir, openFolder);
        QFile::remove(path);
        replaceFile(path, original);
        // Set only now because permissions belong to the file just created; block then takes away
        // what its case is about.
        QFile::setPermissions(path, openFolder);
        c.block();
        {
            // The store is built after nobody and inside its block, so its first load and all its
            // writes run without root, whom permission bits would not stop.
            test::AsNobody nobody;
            ASSERT_TRUE(nobody.ok);
            Defaults store(path);
            QStringList announced;
            QObject::connect(&store, &Defaults::changed,
                             [&](const QString& key) { announced << key; });
            EXPECT_EQ(store.value(Settings::hotkeyKey), c.expectedLetter);
            EXPECT_FALSE(store.setValue(Settings::hotkeyKey, QStringLiteral("Q")));
            EXPECT_FALSE(store.setValue(Settings::showInDock, true));
            EXPECT_FALSE(store.remove(Settings::hotkeyKey));
            // The refused "Q" must not linger in memory, or the program would show a setting that
            // is gone after a restart.
            EXPECT_EQ(store.value(Settings::hotkeyKey), c.expectedLetter);
            EXPECT_EQ(store.value(Settings::showInDock), false);
            EXPECT_TRUE(announced.isEmpty()) << announced.join(u' ').toStdString();
        }
        QFile::setPermissions(dir, openFolder);
        QFile::setPermissions(path, openFolder);
        // Permissions are opened up first, since readAll gives empty bytes for a file it cannot
        // open.
        EXPECT_EQ(readAll(path), original);
        // The pattern asks for a dot after the name, so it passes over defaults.json itself and
        // finds the temporary files that a QSaveFile puts beside its target.
        EXPECT_TRUE(
            QDir(dir).entryList({QStringLiteral("defaults.json.*")}, QDir::Files).isEmpty());
    }
    QFile::setPermissions(test::configHome(), home);
}

TEST_F(SettingsTest, ChangedOncePerRealChangeFromHereOrTheFile) {
    replaceFile(path, R"({"showInDock": false, "hotkeyKey": "K"})");
    Defaults store(path);
    QStringList announced;
    QObject::connect(&store, &Defaults::changed, [&](const QString& key) { announced << key; });

    ASSERT_TRUE(store.setValue(Settings::showInDock, true));
    // Compared straight after the call, so a write made here has to announce its key before
    // setValue returns.
    EXPECT_EQ(announced, QStringList{"showInDock"});
    announced.clear();
    // The same value again, and a key that already holds it: no change, nothing announced.
    ASSERT_TRUE(store.setValue(Settings::showInDock, true));
    ASSERT_TRUE(store.setValue(Settings::hotkeyKey, QStringLiteral("K")));
    EXPECT_TRUE(announced.isEmpty()) << announced.join(u' ').toStdString();
    ASSERT_TRUE(store.remove(Settings::hotkeyKey));
    EXPECT_EQ(announced, QStringList{"hotkeyKey"});
    announced.clear();
    // Removing a key that is not there counts as success, but not as a change.
    ASSERT_TRUE(store.remove(Settings::hotkeyKey));
    EXPECT_TRUE(announced.isEmpty());

    // From outside while running: one key changed, one added, one kept with other spacing.
    replaceFile(path, R"({ "showInDock" : true, "useIconIndicator": false, "hotkeyKey": "L" })");
    // Waits for two announcements but does not stop there: the exact count below catches a third,
    // such as one for showInDock, whose value stayed true while its spacing changed.
    ASSERT_TRUE(test::waitFor([&] { return announced.size() >= 2; }));
    ASSERT_TRUE(test::waitFor([&] { return store.value(Settings::hotkeyKey) == "L"; }));
    // Compared as sets because the order of keys within one reload is left open. A set hides
    // repeats, which is why the size is checked as well.
    EXPECT_EQ(QSet<QString>(announced.begin(), announced.end()),
              (QSet<QString>{"useIconIndicator", "hotkeyKey"}));
    EXPECT_EQ(announced.size(), 2) << announced.join(u' ').toStdString();
    EXPECT_EQ(store.value(Settings::useIconIndicator), false);
    announced.clear();

    // A value of another type is a change of what the file holds; reads give the fallback.
    // The rewrite of the unchanged keys that comes with it announces nothing.
    replaceFile(path,
                R"({"showInDock": true, "useIconIndicator": "no", "hotkeyKey": "L", "x": 1})");
    // The key "x" is none of the typed ones, so this also shows that changed reports names the
    // typed layer does not know. Its arrival tells that the new file has been loaded.
    ASSERT_TRUE(test::waitFor([&] { return announced.contains("x"); }));
    EXPECT_EQ(QSet<QString>(announced.begin(), announced.end()),
              (QSet<QString>{"useIconIndicator", "x"}));
    EXPECT_EQ(announced.size(), 2) << announced.join(u' ').toStdString();
    // The stored false became the text "no": the file changed, so the key is announced, yet the
    // typed read gives the fallback true.
    EXPECT_EQ(store.value(Settings::useIconIndicator), true);
    EXPECT_EQ(store.value(Settings::showInDock), true);
}

} // namespace
