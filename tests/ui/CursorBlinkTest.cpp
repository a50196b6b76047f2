// The text cursor stops blinking after a while without input and blinks again at the next key:
// a real line edit on the offscreen platform, its blinking seen as the timer events that reach
// its cursor.
#include "ui/CursorBlink.h"

#include "TestEnvironment.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace vettra;
using vettra::test::waitFor;

namespace {

constexpr int kWaitMs = 20000;

// Counts the blinks of one line edit: the timer events its cursor's controller receives.
class BlinkCounter : public QObject {
public:
    explicit BlinkCounter(QLineEdit& edit) {
        for (QObject* child : edit.children())
            if (QByteArray(child->metaObject()->className()) == "QWidgetLineControl")
                child->installEventFilter(this);
    }
    int blinks = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer)
            ++blinks;
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop for a while: for checking that something does not happen.
void runFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

TEST(CursorBlink, StopsWhileNothingIsTypedAndBlinksAgainAtTheNextKey) {
    // The test support holds the cursor steady for pictures; here it blinks, as on a desktop.
    const int steady = QApplication::cursorFlashTime();
    const int rate = 1000;
    QApplication::setCursorFlashTime(rate);
    QLineEdit edit;
    edit.setPlaceholderText(QStringLiteral("Port or process"));
    edit.resize(200, 30);
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    ASSERT_TRUE(waitFor([&] { return edit.hasFocus(); }, kWaitMs));
    BlinkCounter counter(edit);

    {
        CursorBlink blink(4 * rate); // time for a few blinks first
        // Typing: the cursor blinks at the platform's rate.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_8, Qt::NoModifier, QStringLiteral("8"));
        QApplication::sendEvent(&edit, &key);
        ASSERT_TRUE(waitFor([&] { return counter.blinks >= 2; }, kWaitMs));
        EXPECT_FALSE(blink.isStopped());

        // Nothing typed for the timeout: the blinking stops, with the cursor drawn.
        ASSERT_TRUE(waitFor([&] { return blink.isStopped(); }, kWaitMs));
        EXPECT_EQ(QApplication::cursorFlashTime(), 0);
        QCoreApplication::processEvents();
        const QImage still = edit.grab().toImage();
        const int stoppedAt = counter.blinks;
        runFor(2 * rate);
        EXPECT_EQ(counter.blinks, stoppedAt) << "the cursor still blinks";
        edit.clearFocus();
        QCoreApplication::processEvents();
        EXPECT_NE(edit.grab().toImage(), still) << "no cursor was drawn while it stood still";
        edit.setFocus();
        QCoreApplication::processEvents();

        // A key press: the platform's rate again.
        QKeyEvent again(QEvent::KeyPress, Qt::Key_0, Qt::NoModifier, QStringLiteral("0"));
        QApplication::sendEvent(&edit, &again);
        EXPECT_FALSE(blink.isStopped());
        EXPECT_EQ(QApplication::cursorFlashTime(), rate);
        const int resumedAt = counter.blinks;
        EXPECT_TRUE(waitFor([&] { return counter.blinks >= resumedAt + 2; }, kWaitMs));

        ASSERT_TRUE(waitFor([&] { return blink.isStopped(); }, kWaitMs));
    }
    // Gone while stopped: it leaves the rate as it found it.
    EXPECT_EQ(QApplication::cursorFlashTime(), rate);
    QApplication::setCursorFlashTime(steady);
}
