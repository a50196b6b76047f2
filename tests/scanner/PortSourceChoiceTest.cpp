/*
 * Checks which kind of port source a preference leads to, given as a bare value, through a
 * settings store, or as a name to construct. The factories return the base type, so the tests tell
 * the two kinds apart by dynamic_cast. Each test expects a native source somewhere, so all of them
 * need a kernel that can serve one.
 */
#include "scanner/DefaultPortSource.h"
#include "scanner/NativePortSource.h"
#include "scanner/ToolPortSource.h"
#include "stores/Defaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vettra;

namespace {
bool isNative(const std::shared_ptr<PortSource>& s) {
    // A null source gives false here and in isTools, so neither helper needs a null check.
    return dynamic_cast<NativePortSource*>(s.get()) != nullptr;
}
bool isTools(const std::shared_ptr<PortSource>& s) {
    return dynamic_cast<ToolPortSource*>(s.get()) != nullptr;
}
} // namespace

TEST(PortSourceChoice, NativeWhereTheKernelAnswersUnlessToolsAreAskedFor) {
    // This kernel answers sock_diag (the native source's own tests rely on it too).
    ASSERT_NE(makeNativePortSource(), nullptr);
    struct Case {
        std::optional<QString> preference;
        bool native;
    } cases[] = {
        {std::nullopt, true},
        {QStringLiteral("native"), true},
        {QStringLiteral("tools"), false},
        {QStringLiteral("Tools"), true}, // an unknown value keeps the default
        {QString(), true},
    };
    for (const auto& c : cases) {
        const auto source = portSourceForPreference(c.preference);
        EXPECT_EQ(isNative(source), c.native) << c.preference.value_or("<absent>").toStdString();
        // Catches a null source in the "tools" case: isNative would be false as expected, and only
        // this line would fail.
        EXPECT_EQ(isTools(source), !c.native);
    }
}

TEST(PortSourceChoice, DefaultFollowsTheSettingsItIsGiven) {
    // The process-wide store says the opposite of the given settings each time: only the given
    // ones may count.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Defaults settings(dir.filePath(QStringLiteral("defaults.json")));
    Defaults& standard = Defaults::standard();
    const QString key = QStringLiteral("portSource");

    ASSERT_TRUE(settings.setValue(key, QStringLiteral("tools")));
    ASSERT_TRUE(standard.setValue(key, QStringLiteral("native")));
    EXPECT_TRUE(isTools(defaultPortSource(settings)));

    // With the key gone the given settings hold no preference, so native must come from the
    // default, not from the "tools" set in the standard store.
    ASSERT_TRUE(settings.remove(key));
    ASSERT_TRUE(standard.setValue(key, QStringLiteral("tools")));
    EXPECT_TRUE(isNative(defaultPortSource(settings)));
    // The standard store outlives this test, so the key is taken out again for whatever runs later
    // in the process.
    ASSERT_TRUE(standard.remove(key));
}

TEST(PortSourceChoice, NamesAreKnownWhetherOrNotTheyServe) {
    EXPECT_TRUE(isTools(makePortSource(QStringLiteral("tools"))));
    EXPECT_TRUE(isNative(makePortSource(QStringLiteral("native"))));
    // An unknown name yields null here, whereas portSourceForPreference falls back to native for
    // one.
    EXPECT_EQ(makePortSource(QStringLiteral("lsof")), nullptr);
    EXPECT_TRUE(isKnownPortSource(QStringLiteral("native")));
    EXPECT_FALSE(isKnownPortSource(QStringLiteral("lsof")));
}
