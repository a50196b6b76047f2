// How a build without a window system's key codes tells a letter's key: by the letter the
// active layout gives it.
#include "LetterKeyEvents.h"

#include "hotkey/HotkeyGrab.h"

#include <gtest/gtest.h>

using namespace vettra;

// Qt numbers its letter keys without gaps, so 'P' gives Key_A + 15, which is Key_P. The scan code
// stays 0, because this build does not look at it.
QKeyEvent test::letterKeyEvent(char letter, Qt::KeyboardModifiers modifiers, bool autoRepeat,
                               QEvent::Type type) {
    const int key = letter >= 'A' && letter <= 'Z' ? Qt::Key_A + (letter - 'A') : Qt::Key_unknown;
    return QKeyEvent(type, key, modifiers, 0, 0, 0, QString(), autoRepeat);
}

TEST(LetterKeys, TheLetterTheLayoutGivesCounts) {
    // The scan codes 45 and 33 are there to be ignored. Key_BracketLeft is Key_A + 26, just what
    // plain arithmetic makes of '[', so the last row fails unless the letter's range is checked
    // first.
    const struct {
        const char* name;
        int qtKey;
        std::uint32_t scanCode;
        char letter;
        bool expected;
    } cases[] = {
        {"P", Qt::Key_P, 0, 'P', true},
        {"P from any key", Qt::Key_P, 45, 'P', true},
        {"A", Qt::Key_A, 0, 'A', true},
        {"Z", Qt::Key_Z, 0, 'Z', true},
        {"another letter", Qt::Key_K, 33, 'P', false},
        {"nothing Qt names", Qt::Key_unknown, 33, 'P', false},
        {"a digit", Qt::Key_1, 0, 'P', false},
        {"a letter outside A to Z", Qt::Key_P, 0, 'p', false},
        {"past Z", Qt::Key_BracketLeft, 0, '[', false},
    };
    for (const auto& c : cases) {
        const QKeyEvent event(QEvent::KeyPress, c.qtKey, Qt::NoModifier, c.scanCode, 0, 0);
        EXPECT_EQ(HotkeyGrab::isLetterKey(event, c.letter), c.expected) << c.name;
    }
}

TEST(LetterKeys, NothingIsGrabbed) {
    // Null is the answer of a build that cannot grab, so callers have to be ready for it.
    EXPECT_EQ(HotkeyGrab::create(hotkeyIdentifier, 'P', [] {}), nullptr);
}
