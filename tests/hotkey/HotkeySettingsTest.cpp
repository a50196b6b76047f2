// The letter table, the settings rules and the manager's reading of them, without an X server
// (the offscreen platform grabs nothing, so the manager's own state is what is checked here).
#include "hotkey/HotkeyManager.h"

#include "TestEnvironment.h"

#include <QKeyEvent>
#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;

namespace {

// X11 key codes of a US keyboard (evdev + 8).
constexpr std::uint8_t keyA = 38, keyK = 45, keyP = 33;

std::unique_ptr<Defaults> freshDefaults() {
    return std::make_unique<Defaults>(test::configHome() + QLatin1Char('/') +
                                      QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                      QStringLiteral(".json"));
}

QKeyEvent keyPress(std::uint8_t keyCode, Qt::KeyboardModifiers modifiers, bool autoRepeat = false,
                   QEvent::Type type = QEvent::KeyPress) {
    return QKeyEvent(type, Qt::Key_unknown, modifiers, keyCode, 0, 0, QString(), autoRepeat);
}

constexpr Qt::KeyboardModifiers superShift = Qt::MetaModifier | Qt::ShiftModifier;

// The key codes among all letters' that the manager answers to.
QSet<int> matchedKeyCodes(const HotkeyManager& manager) {
    QSet<int> matched;
    for (const LetterKeyCode& entry : letterKeyCodes) {
        if (manager.matchesKeyEvent(keyPress(entry.keyCode, superShift)))
            matched.insert(entry.keyCode);
    }
    return matched;
}

} // namespace

TEST(LetterKeyCodes, CoverEachCapitalLetterOnceWithDistinctKeys) {
    QSet<char> letters;
    QSet<int> codes;
    for (const LetterKeyCode& entry : letterKeyCodes) {
        letters.insert(entry.letter);
        codes.insert(entry.keyCode);
        EXPECT_GE(entry.letter, 'A');
        EXPECT_LE(entry.letter, 'Z');
    }
    EXPECT_EQ(letters.size(), 26);
    EXPECT_EQ(codes.size(), 26);
}

TEST(LetterKeyCodes, IdentifierIsVtraOne) {
    EXPECT_EQ(hotkeyIdentifier.signature, 0x56545241u);
    EXPECT_EQ(hotkeyIdentifier.id, 1u);
}

TEST(HotkeySettings, LetterFallsBackToTheKeyOfP) {
    const struct {
        std::optional<QString> stored;
        std::uint8_t expected;
    } cases[] = {
        {std::nullopt, keyP},        {QStringLiteral("P"), keyP},  {QStringLiteral("K"), keyK},
        {QStringLiteral("A"), keyA}, {QStringLiteral("k"), keyP},  {QStringLiteral("1"), keyP},
        {QString(), keyP},           {QStringLiteral("KK"), keyP}, {QStringLiteral(" K"), keyP},
        {QStringLiteral("Ä"), keyP},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyCodeForSetting(c.stored), c.expected)
            << (c.stored ? c.stored->toStdString() : "<absent>");
}

TEST(HotkeySettings, OnlyAStoredFalseDisables) {
    EXPECT_TRUE(isEnabledSetting(std::nullopt));
    EXPECT_TRUE(isEnabledSetting(true));
    EXPECT_FALSE(isEnabledSetting(false));
}

TEST(HotkeyManager, RegistersTheCombinationTheStoreAsksFor) {
    const struct {
        const char* name;
        QVariant enabled; // invalid: not stored
        QVariant key;
        QSet<int> expected;
    } cases[] = {
        {"no settings", {}, {}, {keyP}},
        {"K", {}, QStringLiteral("K"), {keyK}},
        {"lower case k", {}, QStringLiteral("k"), {keyP}},
        {"digit", {}, QStringLiteral("1"), {keyP}},
        {"empty", {}, QString(QLatin1String("")), {keyP}},
        {"letter stored as a number", {}, 5, {keyP}},
        {"enabled", true, QStringLiteral("A"), {keyA}},
        {"disabled", false, QStringLiteral("K"), {}},
        {"enabled holding a string", QStringLiteral("false"), QStringLiteral("K"), {keyK}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = freshDefaults();
        if (c.enabled.isValid()) {
            ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), c.enabled));
        }
        if (c.key.isValid()) {
            ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), c.key));
        }
        HotkeyManager manager([] {}, *defaults);
        EXPECT_TRUE(matchedKeyCodes(manager).isEmpty()) << "nothing before registering";
        manager.registerHotkey();
        EXPECT_EQ(matchedKeyCodes(manager), c.expected);
        EXPECT_FALSE(manager.isRegistered()) << "the offscreen platform grabs nothing";
    }
}

TEST(HotkeyManager, MatchesOnlyAFreshPressOfSuperShiftAndTheKey) {
    auto defaults = freshDefaults();
    HotkeyManager manager([] {}, *defaults);
    manager.registerHotkey();

    const struct {
        const char* name;
        QKeyEvent event;
        bool expected;
    } cases[] = {
        {"super shift", keyPress(keyP, superShift), true},
        {"with keypad", keyPress(keyP, superShift | Qt::KeypadModifier), true},
        {"super alone", keyPress(keyP, Qt::MetaModifier), false},
        {"shift alone", keyPress(keyP, Qt::ShiftModifier), false},
        {"plus control", keyPress(keyP, superShift | Qt::ControlModifier), false},
        {"plus alt", keyPress(keyP, superShift | Qt::AltModifier), false},
        {"other key", keyPress(keyK, superShift), false},
        {"held key repeating", keyPress(keyP, superShift, true), false},
        {"release", keyPress(keyP, superShift, false, QEvent::KeyRelease), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manager.matchesKeyEvent(c.event), c.expected) << c.name;

    manager.unregisterHotkey();
    EXPECT_FALSE(manager.matchesKeyEvent(keyPress(keyP, superShift)));
}

TEST(HotkeyManager, SwitchedOffRegistrationKeepsTheEarlierOne) {
    auto defaults = freshDefaults();
    HotkeyManager manager([] {}, *defaults);
    manager.registerHotkey();
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), false));
    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyKey"), QStringLiteral("K")));

    manager.registerHotkey();
    EXPECT_EQ(matchedKeyCodes(manager), QSet<int>{keyP});

    // What a reload does: unregister, then a registration that returns early.
    manager.unregisterHotkey();
    manager.registerHotkey();
    EXPECT_TRUE(matchedKeyCodes(manager).isEmpty());

    ASSERT_TRUE(defaults->setValue(QStringLiteral("hotkeyEnabled"), true));
    manager.registerHotkey();
    EXPECT_EQ(matchedKeyCodes(manager), QSet<int>{keyK});
}

TEST(HotkeyManager, CurrentIsTheLastToRegisterUntilDestroyed) {
    auto defaults = freshDefaults();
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

    first.reset();
    EXPECT_EQ(HotkeyManager::current(), second.get());
    second.reset();
    EXPECT_EQ(HotkeyManager::current(), nullptr);
}
