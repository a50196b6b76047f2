/*
 * Drives the real welcome view with fake system hooks and checks what the user would see and
 * cause. A test sets up the fakes, calls show() to build a view, then clicks or answers a pending
 * permission and reads the widgets back. The fixture holds the settings, the fakes and the
 * counters that the view's callbacks change, so state put into a fake has to be in place before
 * show(). Texts, spacing, symbol size and status are checked one by one, and the last test
 * compares whole pictures in a light and a dark palette.
 */
#include "ReferenceImage.h"
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "stores/Defaults.h"
#include "ui/Localized.h"
#include "ui/OnboardingView.h"
#include "ui/SettingsStyle.h"
#include "ui/SettingsWidgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace vettra;
using vettra::test::byName;

namespace {

// Each test gets a fresh fixture, but a test may call show() several times; the settings, counters
// and fakes then carry over unless it resets them.
class OnboardingViewTest : public ::testing::Test {
protected:
    // The support link is stored before a view exists, so that the coffee button has a known
    // address to open.
    void SetUp() override {
        installTranslations();
        ASSERT_TRUE(defaults.setValue(QStringLiteral("supportURL"),
                                      QStringLiteral("https://example.org/coffee")));
    }

    // Opened links are recorded in the fixture instead of reaching a browser. Returned by value,
    // so that a test can change one hook, as the screenshots do with the icon.
    OnboardingHooks hooks() {
        OnboardingHooks h;
        h.loginItemIsEnabled = login.isEnabledHook();
        h.loginItemSetEnabled = login.setEnabledHook();
        h.permissionCheck = check.hook();
        h.permissionRequest = request.hook();
        h.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        return h;
    }

    // Replaces the previous view, which is destroyed once the new one has been built. Widget
    // pointers taken from the old view are invalid afterwards.
    OnboardingView* show(OnboardingHooks h) {
        view = std::make_unique<OnboardingView>(
            defaults, [this] { ++done; }, std::move(h));
        view->show();
        return view.get();
    }
    OnboardingView* show() { return show(hooks()); }

    // This and the two lookups below search the current view on each call, so they stay right
    // after show() has replaced it.
    QCheckBox* loginToggle() {
        return byName<QCheckBox>(view.get(), QStringLiteral("Launch at login"));
    }
    QPushButton* enableButton() {
        return byName<QPushButton>(view.get(), QStringLiteral("Enable"));
    }
    SettingsSymbolLabel* onLabel() {
        return byName<SettingsSymbolLabel>(view.get(), QStringLiteral("On"));
    }
    // A failed ASSERT leaves only this helper, not the test that called it. The visibility check
    // is needed because a synthetic click is not stopped by the widget being hidden from the user.
    static void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }

    // The random file name keeps settings stored by one test out of the next, since they all share
    // one configuration folder. Declared before the view, which refers to it and so has to be
    // destroyed first.
    Defaults defaults{
        QDir(test::configHome())
            .filePath(
                QStringLiteral("welcome-%1.json").arg(QUuid::createUuid().toString(QUuid::Id128)))};
    std::unique_ptr<OnboardingView> view;
    int done = 0;
    std::vector<QUrl> opened;
    test::FakeLoginItem login;
    test::PendingPermission check;
    test::PendingPermission request;
};

TEST_F(OnboardingViewTest, ShowsItsTextsInOrder) {
    show();
    EXPECT_EQ(view->width(), 420);
    QStringList texts;
    // Follows the order of the widget tree, which need not be the order on screen; the positions
    // are therefore checked separately below.
    for (QLabel* label : view->findChildren<QLabel*>())
        texts << label->text();
    // One text is two literals joined, as the view's source has it.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const QStringList expected = {
        "Welcome to Vettra",
        "Vettra lives in your system tray and shows what's running on your ports, then frees them "
        "in one click.",
        "In your system tray",
        "Look for the Vettra icon in the tray.",
        "Open from anywhere",
        "Press Super+Shift+P. You can change the shortcut in Settings.",
        "Free a port fast",
        "Click a port to see and stop what is using it.",
        "Launch at login",
        "Start Vettra when you log in",
        "Notifications",
        "Alert when a port becomes busy",
        "If you enjoy Vettra and want to support this and other apps:",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    EXPECT_EQ(texts, expected);
    // Top to bottom on screen, too.
    int lastY = -1;
    for (QLabel* label : view->findChildren<QLabel*>()) {
        // Labels may sit in nested containers, so their own y values are not comparable until
        // mapped to the view.
        const int y = label->mapTo(view.get(), QPoint(0, 0)).y();
        EXPECT_GT(y, lastY) << label->text().toStdString();
        lastY = y;
    }
    auto* getStarted = byName<QPushButton>(view.get(), QStringLiteral("Get Started"));
    ASSERT_NE(getStarted, nullptr);
    EXPECT_TRUE(getStarted->isDefault());
    EXPECT_NE(byName<SettingsButton>(view.get(), QStringLiteral("Buy me a coffee on Ko-fi")),
              nullptr);
    // Nothing is cut off: every wrapped text has the height it needs at the view's width.
    for (QLabel* label : view->findChildren<QLabel*>()) {
        // Only wrapped labels need more height as they get narrower; the others have no height for
        // a given width to compare with.
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << label->text().toStdString();
        }
    }
}

// The stack leaves its 20 between parts on both sides of the flexible space of at least 4 above
// "Get Started"; a layout adds no spacing next to a spacer, so this is easy to lose.
TEST_F(OnboardingViewTest, GetStartedSitsAFlexibleGapBelowTheCards) {
    show();
    QWidget* lastCard = nullptr;
    for (QWidget* w : view->findChildren<QWidget*>())
        if (w->accessibleName() == QStringLiteral("Notifications"))
            lastCard = w;
    auto* getStarted = byName<QPushButton>(view.get(), QStringLiteral("Get Started"));
    ASSERT_NE(lastCard, nullptr);
    ASSERT_NE(getStarted, nullptr);
    // The distance from the card's lower edge to the button's upper edge, both in the view's
    // coordinates. It is a lambda because it is measured again after the resize.
    const auto gap = [&] {
        return getStarted->mapTo(view.get(), QPoint(0, 0)).y() -
               (lastCard->mapTo(view.get(), QPoint(0, 0)).y() + lastCard->height());
    };
    // 44 in all. Losing the spacing on one side of the spacer would give 24.
    EXPECT_EQ(gap(), 20 + 4 + 20);
    // A taller window gives the room to that space alone.
    const int natural = view->height();
    view->resize(view->width(), natural + 50);
    QCoreApplication::sendPostedEvents();
    // All 50 extra pixels must land here, giving 94; if the cards or the texts stretched too, the
    // gap would be smaller.
    EXPECT_EQ(gap(), 20 + 4 + 20 + 50);
}

TEST_F(OnboardingViewTest, ShortcutCardNamesTheCurrentLetter) {
    auto shortcutText = [this] {
        for (QLabel* label : view->findChildren<QLabel*>()) {
            if (label->text().startsWith(QStringLiteral("Press ")))
                return label->text();
        }
        return QString();
    };
    // Only a single capital letter is accepted; "k", the empty string and "KK" fall back to P. The
    // null case has to come first, since values stored by later cases stay in the settings.
    const struct {
        const char* stored; // null: nothing stored
        const char* letter;
    } cases[] = {{nullptr, "P"}, {"K", "K"}, {"k", "P"}, {"", "P"}, {"KK", "P"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        if (c.stored) {
            ASSERT_TRUE(defaults.setValue(QStringLiteral("hotkeyKey"), QString(c.stored)));
        }
        show();
        EXPECT_EQ(shortcutText(),
                  QStringLiteral("Press Super+Shift+%1. You can change the shortcut in Settings.")
                      .arg(c.letter));
    }
    // Changed in the settings while the window is open.
    ASSERT_TRUE(defaults.setValue(QStringLiteral("hotkeyKey"), QStringLiteral("Q")));
    // There is no show() in between, so the open view itself must have picked up the new letter.
    EXPECT_EQ(shortcutText(),
              QStringLiteral("Press Super+Shift+Q. You can change the shortcut in Settings."));
    // No Mac word or key is left on screen.
    for (QLabel* label : view->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("menu bar")))
            << label->text().toStdString();
        EXPECT_FALSE(label->text().contains(QStringLiteral("⌘"))) << label->text().toStdString();
    }
}

TEST_F(OnboardingViewTest, TileSymbolsFollowTheTextSize) {
    // The white ink of the first tile, as tall as the symbol reads.
    auto symbolHeight = [this] {
        for (QWidget* w : view->findChildren<QWidget*>()) {
            // A tile is recognised by its size being fixed at 30 by 30; the first one found is
            // measured.
            if (w->minimumSize() != QSize(30, 30) || w->maximumSize() != QSize(30, 30))
                continue;
            const QImage image = w->grab().toImage();
            // Starting values for an empty range: if no white pixel is found the result is
            // negative, and the check for a positive height fails.
            int top = image.height(), bottom = -1;
            // Inside the rounded corners, where only the tile colour and the symbol are.
            for (int y = 3; y < image.height() - 3; ++y)
                for (int x = 3; x < image.width() - 3; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // White ink is high in all three channels, while a strong colour has at least
                    // one low one: (255, 149, 0) has a minimum of 0 and is skipped.
                    if (std::min({c.red(), c.green(), c.blue()}) > 128) {
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
                }
            return bottom - top + 1;
        }
        return 0;
    };
    const QFont original = QApplication::font();
    int heights[2] = {};
    for (int i : {0, 1}) {
        QFont font = original;
        font.setPointSizeF(i == 0 ? 8 : 12);
        QApplication::setFont(font);
        // The view is built after the font is set, so each height belongs to a view that started
        // with that text size.
        show();
        heights[i] = symbolHeight();
    }
    // The font belongs to the whole application, so it is restored before the assertion below,
    // which could leave the test early.
    QApplication::setFont(original);
    ASSERT_GT(heights[0], 0) << heights[1];
    // Text of 12 points against 8 is a ratio of 1.5. The margin allows for heights counted in
    // whole pixels: 10 and 14 give 1.4 and still pass.
    EXPECT_NEAR(double(heights[1]) / heights[0], 1.5, 0.25);
}

TEST_F(OnboardingViewTest, NotificationStatusFollowsThePermission) {
    struct Case {
        bool checkAnswer;
        bool requestAnswer;
    } cases[] = {{true, true}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        // Both fakes are cleared before the view is built, so the call counts below belong to this
        // case alone.
        check = {};
        request = {};
        show();
        ASSERT_EQ(check.calls, 1);
        // Until the check is answered the view shows the button, not the "On" mark.
        EXPECT_TRUE(enableButton()->isVisible());
        EXPECT_FALSE(onLabel()->isVisible());
        check.answer(c.checkAnswer);
        EXPECT_EQ(onLabel()->isVisible(), c.checkAnswer);
        EXPECT_EQ(enableButton()->isVisible(), !c.checkAnswer);
        // With permission already granted there is no visible button left to click.
        if (c.checkAnswer)
            continue;
        click(enableButton());
        ASSERT_EQ(request.calls, 1);
        request.answer(c.requestAnswer);
        EXPECT_EQ(view->isNotifAuthorized(), c.requestAnswer);
        EXPECT_EQ(onLabel()->isVisible(), c.requestAnswer);
        EXPECT_EQ(enableButton()->isVisible(), !c.requestAnswer);
    }
    // An answer may arrive after the window has gone, so one is given here with the view already
    // destroyed.
    view.reset();
    check.answer(true); // dropped: the view is gone
}

TEST_F(OnboardingViewTest, LoginToggleFollowsTheSystemsAnswer) {
    // If the system refuses, the toggle must return to where it was: {true, false, true} is
    // switched off, refused and ends up checked again.
    struct Case {
        bool enabledBefore;
        bool systemAgrees;
        bool checkedAfter;
    } cases[] = {
        {false, true, true}, {true, true, false}, {false, false, false}, {true, false, true}};
    for (const Case& c : cases) {
        login = {};
        login.enabled = c.enabledBefore;
        login.result = c.systemAgrees;
        show();
        ASSERT_EQ(loginToggle()->isChecked(), c.enabledBefore);
        click(loginToggle());
        EXPECT_EQ(loginToggle()->isChecked(), c.checkedAfter);
        // Exactly one request, for the opposite of the earlier state. Setting the toggle back
        // after a refusal must not send a second one.
        EXPECT_EQ(login.requests, std::vector<bool>{!c.enabledBefore});
    }
}

TEST_F(OnboardingViewTest, GetStartedRunsOnDoneAndClosingDoesNot) {
    show();
    click(byName<QPushButton>(view.get(), QStringLiteral("Get Started")));
    EXPECT_EQ(done, 1);

    click(byName<SettingsButton>(view.get(), QStringLiteral("Buy me a coffee on Ko-fi")));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.org/coffee")});
    // Still 1: opening the support link does not finish the welcome.
    EXPECT_EQ(done, 1);

    // The fixture gives up ownership, so that it and the window's pointer cannot both delete the
    // view. From here on the fixture's view is null.
    auto* owned = view.release();
    std::unique_ptr<QWidget> window(makeOnboardingWindow(owned));
    EXPECT_EQ(window->windowTitle(), "Welcome to Vettra");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    window->show();
    EXPECT_EQ(window->width(), 420);
    window->close();
    EXPECT_EQ(done, 1);
}

TEST_F(OnboardingViewTest, Screenshots) {
    for (const auto& [palette, name] :
         {std::pair{test::lightPalette(), "light"}, std::pair{test::darkPalette(), "dark"}}) {
        // A stand-in for the application's artwork, to see the header's layout.
        QPixmap art(128, 128);
        art.fill(QColor(255, 149, 0));
        OnboardingHooks h = hooks();
        h.icon = QIcon(art);
        show(std::move(h));
        view->setPalette(palette);
        // The dark picture shows "On" and the light one the "Enable" button. The std::string makes
        // this a comparison of text, not of pointers.
        check.answer(std::string(name) == "dark"); // one of each status
        // The size is taken after the answer, because the status widgets that are shown affect the
        // layout; the pending events are then handled before the picture is taken.
        view->adjustSize();
        QCoreApplication::processEvents();
        EXPECT_TRUE(test::matchesReference(test::screenshot(view.get()),
                                           QStringLiteral("welcome-%1").arg(name)));
    }
}

} // namespace
