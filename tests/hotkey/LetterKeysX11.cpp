// How the X11 file set tells a letter's key: by its key code, which Qt gives as the event's
// native scan code, whatever letter the active layout puts on the key.
#include "LetterKeyEvents.h"

#include "hotkey/HotkeyGrab.h"
#include "hotkey/LetterKeyCodesX11.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace vettra;

// The Qt key is left unknown on purpose, so a match can only come from the key code. A character
// outside the table gets code 0, which belongs to no letter.
QKeyEvent test::letterKeyEvent(char letter, Qt::KeyboardModifiers modifiers, bool autoRepeat,
                               QEvent::Type type) {
    return QKeyEvent(type, Qt::Key_unknown, modifiers, x11KeyCodeOf(letter).value_or(0), 0, 0,
                     QString(), autoRepeat);
}

TEST(LetterKeyCodes, CoverEachCapitalLetterOnceWithDistinctKeys) {
    QSet<char> letters;
    QSet<int> codes;
    for (const LetterKeyCode& entry : letterKeyCodes) {
        letters.insert(entry.letter);
        codes.insert(entry.keyCode);
        EXPECT_GE(entry.letter, 'A');
        EXPECT_LE(entry.letter, 'Z');
        EXPECT_EQ(x11KeyCodeOf(entry.letter), entry.keyCode) << entry.letter;
    }
    // With every entry between A and Z, 26 different letters mean that none is missing, and 26
    // different codes mean that no two letters share a key.
    EXPECT_EQ(letters.size(), 26);
    EXPECT_EQ(codes.size(), 26);
    for (char outside : {'a', 'p', '@', '[', '1', '\0'})
        EXPECT_FALSE(x11KeyCodeOf(outside).has_value()) << int(outside);
}

TEST(LetterKeyCodes, TheKeyCountsNotTheLetterTheLayoutGivesIt) {
    // Written out here and not looked up, so that the rows do not depend on the table they check.
    constexpr std::uint8_t keyP = 33, keyK = 45, keyZ = 52;
    // Key code and Qt key disagree in several rows, and the code wins each time: code 33 is P even
    // where Qt reports Z, and code 45 is not P even where Qt reports P.
    const struct {
        const char* name;
        int qtKey;
        std::uint8_t keyCode;
        char letter;
        bool expected;
    } cases[] = {
        {"P's key", Qt::Key_P, keyP, 'P', true},
        {"P's key where the layout puts Z", Qt::Key_Z, keyP, 'P', true},
        {"P's key giving nothing Qt names", Qt::Key_unknown, keyP, 'P', true},
        {"K's key giving P", Qt::Key_P, keyK, 'P', false},
        {"Z's key", Qt::Key_Y, keyZ, 'Z', true},
        {"no key code", Qt::Key_P, 0, 'P', false},
        {"a letter outside A to Z", Qt::Key_P, keyP, 'p', false},
    };
    for (const auto& c : cases) {
        const QKeyEvent event(QEvent::KeyPress, c.qtKey, Qt::NoModifier, c.keyCode, 0, 0);
        EXPECT_EQ(HotkeyGrab::isLetterKey(event, c.letter), c.expected) << c.name;
    }
}
