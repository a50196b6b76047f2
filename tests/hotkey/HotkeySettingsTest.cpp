// The settings rules and the manager's reading of them, without an X server (the offscreen
// platform grabs nothing, so the manager's own state is what is checked here). Key events come
// as the window system Vettra is built for delivers them (LetterKeyEvents.h).
#include "hotkey/HotkeyGrab.h"
#include "hotkey/HotkeyManager.h"

#include "LetterKeyEvents.h"
#include "TestEnvironment.h"

#include <QKeyEvent>
#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;

namespace {

// Each call names a new random file, so a case starts with no settings stored. Many cases here
// depend on a key being absent, and a file shared between them would carry one case's hotkeyKey
// into the next.
std::unique_ptr<Defaults> freshDefaults() {
    return std::make_unique<Defaults>(test::configHome() + QLatin1Char('/') +
                                      QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                      QStringLiteral(".json"));
}

constexpr Qt::KeyboardModifiers superShift = Qt::MetaModifier | Qt::ShiftModifier;

// The letters whose keys the manager answers to.
QSet<char> matchedLetters(const HotkeyManager& manager) {
    // Asks about all 26 letters rather than just the expected one, so a manager that answered to K
    // and still to P would give {'K', 'P'} and fail the comparison. An empty set means that no
    // combination is in force.
    QSet<char> matched;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (manager.matchesKeyEvent(test::letterKeyEvent(letter, superShift)))
            matched.insert(letter);
    }
    return matched;
}

} // namespace

TEST(HotkeyGrab, IdentifierIsVtraOne) {
    EXPECT_EQ(hotkeyIdentifier.signature, 0x56545241u);
    EXPECT_EQ(hotkeyIdentifier.id, 1u);
}

TEST(HotkeySettings, LetterFallsBackToP) {
    // One capital from A to Z is taken as it stands, and everything else gives P. '@' and '[' are
    // the characters directly before 'A' and after 'Z' in ASCII, so they catch a range check that
    // is off by one at either end.
    const struct {
        std::optional<QString> stored;
        char expected;
    } cases[] = {
        {std::nullopt, 'P'},         {QStringLiteral("P"), 'P'},
        {QStringLiteral("K"), 'K'},  {QStringLiteral("A"), 'A'},
        {QStringLiteral("Z"), 'Z'},  {QStringLiteral("k"), 'P'},
        {QStringLiteral("1"), 'P'},  {QString(), 'P'},
        {QStringLiteral("KK"), 'P'}, {QStringLiteral(" K"), 'P'},
        {QStringLiteral("Ä"), 'P'},  {QStringLiteral("@"), 'P'},
        {QStringLiteral("["), 'P'},  {QString(QChar(u'\uFF2B')), 'P'}, // fullwidth K
    };
    // The message tests the optional first, because reading an empty one is undefined; the case
    // with nothing stored prints as <absent>.
    for (const auto& c : cases)
        EXPECT_EQ(letterForSetting(c.stored), c.expected)
            << (c.stored ? c.stored->toStdString() : "<absent>");
}

TEST(HotkeySettings, OnlyAStoredFalseDisables) {
    EXPECT_TRUE(Settings::hotkeyEnabled.from(QVariant()));
    EXPECT_TRUE(Settings::hotkeyEnabled.from(true));
    EXPECT_FALSE(Settings::hotkeyEnabled.from(false));
    // QVariant's own conversion to bool turns the string "false" and the number 0 into false.
    // These two checks hold the stricter rule that the stored value must itself be a bool before
    // it can switch the shortcut off.
    EXPECT_TRUE(Settings::hotkeyEnabled.from(QStringLiteral("false")));
    EXPECT_TRUE(Settings::hotkeyEnabled.from(0));
}

TEST(HotkeyManager, RegistersTheCombinationTheStoreAsksFor) {
    // An enabled or key left as {} is an invalid QVariant and is not written to the store. In the
    // row with 5 the key exists but is no string, and it falls back to P just as a missing one
    // does.
    const struct {
        const char* name;
        QVariant enabled; // invalid: not stored
        QVariant key;
        QSet<char> expected;
    } cases[] = {
        {"no settings", {}, {}, {'P'}},
        {"K", {}, QStringLiteral("K"), {'K'}},
        {"lower case k", {}, QStringLiteral("k"), {'P'}},
        {"digit", {}, QStringLiteral("1"), {'P'}},
        {"empty", {}, QString(QLatin1String("")), {'P'}},
        {"letter stored as a number", {}, 5, {'P'}},
        {"enabled", true, QStringLiteral("A"), {'A'}},
        {"disabled", false, QStringLiteral("K"), {}},
        {"enabled holding a string", QStringLiteral("false"), QStringLiteral("K"), {'K'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = freshDefaults();
        if (c.enabled.isValid()) {
            // ASSERT rather than EXPECT: if the write failed, the rest of the case would be
            // checking the defaults under the wrong name.
            ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), c.enabled));
        }
        if (c.key.isValid()) {
            ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), c.key));
        }
        HotkeyManager manager([] {}, *defaults);
        EXPECT_TRUE(matchedLetters(manager).isEmpty()) << "nothing before registering";
        manager.registerHotkey();
        // The manager matches events although isRegistered() is false just below. Matching follows
        // the combination it was told to register, while isRegistered() tells whether the grab was
        // obtained.
        EXPECT_EQ(matchedLetters(manager), c.expected);
        EXPECT_FALSE(manager.isRegistered()) << "the offscreen platform grabs nothing";
    }
}

TEST(HotkeyManager, MatchesOnlyAFreshPressOfSuperShiftAndTheKey) {
    auto defaults = freshDefaults();
    HotkeyManager manager([] {}, *defaults);
    manager.registerHotkey();

    // The rows vary the first one, which matches. The keypad flag is ignored, but Control or Alt
    // on top of Super + Shift spoils the match, so testing only that the two wanted modifiers are
    // present would not be enough.
    const struct {
        const char* name;
        QKeyEvent event;
        bool expected;
    } cases[] = {
        {"super shift", test::letterKeyEvent('P', superShift), true},
        {"with keypad", test::letterKeyEvent('P', superShift | Qt::KeypadModifier), true},
        {"super alone", test::letterKeyEvent('P', Qt::MetaModifier), false},
        {"shift alone", test::letterKeyEvent('P', Qt::ShiftModifier), false},
        {"plus control", test::letterKeyEvent('P', superShift | Qt::ControlModifier), false},
        {"plus alt", test::letterKeyEvent('P', superShift | Qt::AltModifier), false},
        {"other key", test::letterKeyEvent('K', superShift), false},
        {"held key repeating", test::letterKeyEvent('P', superShift, true), false},
        {"release", test::letterKeyEvent('P', superShift, false, QEvent::KeyRelease), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manager.matchesKeyEvent(c.event), c.expected) << c.name;

    // The same event matched in the first row, so the false result can only come from
    // unregistering.
    manager.unregisterHotkey();
    EXPECT_FALSE(manager.matchesKeyEvent(test::letterKeyEvent('P', superShift)));
}

TEST(HotkeyManager, SwitchedOffRegistrationKeepsTheEarlierOne) {
    auto defaults = freshDefaults();
    HotkeyManager manager([] {}, *defaults);
    manager.registerHotkey();
    // Both settings change while P is registered. If the next registration dropped the old
    // combination before looking at hotkeyEnabled, P would be lost; if it ignored hotkeyEnabled, K
    // would appear.
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), false));
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), QStringLiteral("K")));

    manager.registerHotkey();
    EXPECT_EQ(matchedLetters(manager), QSet<char>{'P'});

    // What a reload does: unregister, then a registration that returns early.
    manager.unregisterHotkey();
    manager.registerHotkey();
    EXPECT_TRUE(matchedLetters(manager).isEmpty());

    // K was stored while the shortcut was off. It takes effect now because registerHotkey() reads
    // the store at each call, not once at construction.
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), true));
    manager.registerHotkey();
    EXPECT_EQ(matchedLetters(manager), QSet<char>{'K'});
}

TEST(HotkeyManager, CurrentIsTheLastToRegisterUntilDestroyed) {
    auto defaults = freshDefaults();
    // Holds only while no registered manager is alive in the process, so the managers of other
    // tests must be gone by now. They are locals and end with their tests.
    EXPECT_EQ(HotkeyManager::current(), nullptr);
    auto first = std::make_unique<HotkeyManager>([] {}, *defaults);
    EXPECT_EQ(HotkeyManager::current(), nullptr) << "construction registers nothing";
    first->registerHotkey();
    EXPECT_EQ(HotkeyManager::current(), first.get());

    auto second = std::make_unique<HotkeyManager>([] {}, *defaults);
    second->registerHotkey();
    EXPECT_EQ(HotkeyManager::current(), second.get());

    // A switched-off registration does not take over.
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), false));
    first->registerHotkey();
    EXPECT_EQ(HotkeyManager::current(), second.get());

    // Destroying a manager that is not the current one must leave the pointer alone. Only the end
    // of the current manager clears it, as the last check shows.
    first.reset();
    EXPECT_EQ(HotkeyManager::current(), second.get());
    second.reset();
    EXPECT_EQ(HotkeyManager::current(), nullptr);
}
