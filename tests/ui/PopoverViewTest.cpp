/*
 * Drives a real panel with key presses, clicks and published port lists, and checks its rows,
 * selection, focus, footer and settings page. Lists come from a fake source but travel through a
 * real scanner, so a test publishes first, then acts, then compares. Stops only record the pid
 * they were given. Delays the view asks for run on a clock moved by hand, while scans, slides and
 * glides run on the real event loop and have to be waited for. The last test builds its own view,
 * without the shared fixture.
 */
#include "ui/PopoverView.h"

#include "desktop/ReducedMotion.h"
#include "ui/OverlayScrollBar.h"

#include "PanelTestSupport.h"
#include "ReferenceImage.h"
#include "ui/Localized.h"
#include "ui/PanelStyle.h"
#include "ui/PanelWidgets.h"
#include "ui/PortListView.h"
#include "ui/PortRowPainter.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace vettra;
using vettra::test::waitUntil;

namespace {

// Each tuple is port, pid, name and whether the listener is local only. The order given is the
// order in which the source lists them.
PortList records(std::initializer_list<std::tuple<qint64, qint64, const char*, bool>> rows) {
    PortList list;
    for (const auto& [port, pid, name, local] : rows)
        list.append(PortProcess(port, pid, QString::fromUtf8(name), local));
    return list;
}

// Ports rise from 10000 and pids from 500, so with no pins flat index i is port 10000 + i. The
// tests use 3 for a list that fits the panel and 200 for one that has to scroll.
PortList many(int n) {
    PortList list;
    for (int i = 0; i < n; ++i)
        list.append(PortProcess(10000 + i, 500 + i, QStringLiteral("svc%1").arg(i), i % 2 == 0));
    return list;
}

class PopoverViewTest : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so the tests can take a shown and
    // active window for granted.
    void SetUp() override {
        // The tests find buttons and labels by their text, so the translations have to be in place
        // before the view is built.
        installTranslations();
        view = std::make_unique<PopoverView>(f.scanner, f.favorites, f.defaults);
        // From here on work the view delays runs only when a test calls clock.advance(), which
        // makes the exact delays testable.
        view->scheduleAfter = clock.scheduler();
        // The stop reports at once that the process exited, but the fake source is not told. A
        // stopped port therefore stays listed until the test publishes another list.
        view->model().setListenerStop(test::stopInto(terminated));
        view->onHide = [this] { ++hides; };
        view->onQuit = [this] { ++quits; };
        // Each call hands out a new page without a parent, and the counter shows how often the
        // view asked. The view has to get rid of the page after use, which the settings test
        // checks.
        view->makeSettingsView = [this] {
            ++settingsBuilt;
            auto* page = new QLabel(QStringLiteral("settings page"));
            page->setObjectName(QStringLiteral("settingsPage"));
            return page;
        };
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // A widget has the keyboard focus only in an active window, so without this wait the focus
        // checks would depend on the window system's timing.
        ASSERT_TRUE(waitUntil([this] { return view->isActiveWindow(); }));
    }

    // Finds hidden buttons too, so a test that cares about visibility has to pass the result to
    // shown(). The first match wins, and no match gives null.
    PlainButton* button(const QString& name) const {
        for (PlainButton* b : view->findChildren<PlainButton*>()) {
            if (b->accessibleName() == name)
                return b;
        }
        return nullptr;
    }
    // Asks about visibility relative to the panel, so a hidden page between the widget and the
    // panel counts as well. Null counts as not shown, which lets a failed lookup go straight in.
    bool shown(QWidget* w) const { return w && w->isVisibleTo(view.get()); }
    // Unlike button(), this skips hidden labels, so a result other than null also proves that the
    // text is on show.
    QLabel* label(const QString& text) const {
        for (QLabel* l : view->findChildren<QLabel*>()) {
            if (l->text() == text && shown(l))
                return l;
        }
        return nullptr;
    }
    // The list as text: headers by title, rows as ":port", "x" for no kill button, "/" for a
    // divider after the row.
    QStringList listed() const {
        // For example, a pinned port 9999 without a listener, followed by another section, reads
        // ":9999x/": no process to kill, and a divider below.
        QStringList out;
        for (const auto& item : view->listView()->rows()->items()) {
            if (item.kind == PortRowsModel::Item::Header) {
                out << item.title;
                continue;
            }
            out << QStringLiteral(":%1%2%3")
                       .arg(item.inputs.process.port())
                       .arg(item.inputs.hasKill ? "" : "x")
                       .arg(item.dividerAfter ? "/" : "");
        }
        return out;
    }
    // Toggles, so a port that is already pinned would lose its pin.
    void pin(std::initializer_list<qint64> ports) {
        for (qint64 p : ports)
            f.favorites.toggle(p);
    }

    test::PanelFixture f;
    test::FakeClock clock;
    // Declared after the fixture and the clock, so it is destroyed before the scanner, the stores
    // and the clock it works with.
    std::unique_ptr<PopoverView> view;
    // Pids in the order they were stopped. It is not emptied within a test, so comparing the whole
    // list also catches a second stop nobody asked for.
    std::vector<qint64> terminated;
    int hides = 0;
    int quits = 0;
    int settingsBuilt = 0;
};

TEST_F(PopoverViewTest, PanelHasItsFixedSize) {
    // The list page takes 320 of the 420 pixels of height, which leaves 100 for everything around
    // it.
    EXPECT_EQ(view->size(), QSize(320, 420));
    EXPECT_EQ(view->listView()->parentWidget()->size(), QSize(320, 320));
}

TEST_F(PopoverViewTest, SearchFieldKeysNavigateStopAndNeverReachTheText) {
    // Typing "3" leaves :3000 and :5432. Down then goes to index 0 and to 1, the Shift+Down stays
    // on the last row at 1, and Up comes back to 0. One more Down selects :5432, so Return stops
    // pid 42.
    ASSERT_TRUE(f.publish(records(
        {{3000, 41, "node", true}, {5432, 42, "postgres", true}, {8080, 43, "java", false}})));
    QLineEdit* search = view->searchField();
    search->setFocus();
    int returns = 0;
    // returnPressed would fire if the key reached the line edit itself, so a count of 0 proves
    // that the panel took Return before the field saw it.
    QObject::connect(search, &QLineEdit::returnPressed, [&returns] { ++returns; });

    QTest::keyClicks(search, QStringLiteral("3"));
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_EQ(view->model().selectedIndex(), 0);
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Down, Qt::ShiftModifier); // modifiers are not looked at
    QTest::keyClick(search, Qt::Key_Up);
    EXPECT_EQ(view->model().selectedIndex(), 0);
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_EQ(view->model().selectedIndex(), 1);
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_EQ(terminated, (std::vector<qint64>{42}));
    EXPECT_EQ(returns, 0);
    EXPECT_EQ(search->text(), QStringLiteral("3"));

    // Escape clears a search first, then hides.
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_EQ(search->text(), QString());
    EXPECT_EQ(hides, 0);
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_EQ(hides, 1);
    // Clearing the search brings all three rows back, and :5432 is at index 1 there too.
    EXPECT_EQ(view->model().selectedIndex(), 1);
}

TEST_F(PopoverViewTest, ContainerKeysWorkFromAnyChildThatIgnoresThem) {
    ASSERT_TRUE(f.publish(records({{3000, 41, "node", true}, {5432, 42, "postgres", true}})));
    // Both names contain an "o", so both rows stay. With nothing selected Up starts from the end,
    // at index 1, which is pid 42.
    view->searchField()->setText(QStringLiteral("o"));
    // A label takes no keys, so they reach the container as they would from the focus.
    QWidget* footerLabel = label(view->countText());
    ASSERT_NE(footerLabel, nullptr);
    QTest::keyClick(footerLabel, Qt::Key_Up);
    EXPECT_EQ(view->model().selectedIndex(), 1);
    QTest::keyClick(footerLabel, Qt::Key_Enter);
    EXPECT_EQ(terminated, (std::vector<qint64>{42}));
    // Escape on the container hides at once, even with search text.
    QTest::keyClick(footerLabel, Qt::Key_Escape);
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(view->searchText(), QStringLiteral("o"));
    // The settings do not switch the container's keys off.
    view->setShowSettings(true);
    // The recorded stop left both rows in the list, so Up can still move from 1 to 0 behind the
    // settings.
    QTest::keyClick(footerLabel, Qt::Key_Up);
    EXPECT_EQ(view->model().selectedIndex(), 0);
}

TEST_F(PopoverViewTest, ClearButtonShowsFromTheFirstCharacterOn) {
    PlainButton* clear = button(QStringLiteral("Clear"));
    ASSERT_NE(clear, nullptr);
    QLineEdit* search = view->searchField();
    search->setFocus();
    EXPECT_FALSE(shown(clear));

    struct Way {
        const char* what;
        std::function<void()> empty;
    };
    // Each way starts from the single character typed in the loop. One Backspace is therefore
    // enough, and Escape is used up by the text, so the panel is still not hidden at the end.
    const Way ways[] = {
        {"clear button", [clear] { QTest::mouseClick(clear, Qt::LeftButton); }},
        {"Escape", [search] { QTest::keyClick(search, Qt::Key_Escape); }},
        {"deleting", [search] { QTest::keyClick(search, Qt::Key_Backspace); }},
    };
    for (const Way& way : ways) {
        QTest::keyClicks(search, QStringLiteral("8"));
        EXPECT_TRUE(shown(clear)) << way.what;
        way.empty();
        EXPECT_EQ(search->text(), QString()) << way.what;
        EXPECT_FALSE(shown(clear)) << way.what;
    }
    EXPECT_EQ(hides, 0);
}

struct ListCase {
    const char* what;
    PortList ports;
    QList<qint64> pinned;
    QString search;
    QStringList rows;  // empty: the empty state
    QString emptyText; // shown instead of the list
};

TEST_F(PopoverViewTest, SectionsDividersAndEmptyStates) {
    const PortList some = records({{3000, 41, "node", true}, {5432, 42, "postgres", false}});
    // Pins are sorted by port, so 8080 and 22 come out as 22 first. A pinned port that is
    // listening moves out of ACTIVE, and one that is not becomes a row without a kill button.
    // Headers appear only when something is pinned. The divider follows each row but the last of
    // the whole list, so the last pinned row has one when ACTIVE comes after it.
    const ListCase cases[] = {
        {"nothing", {}, {}, "", {}, "No active ports"},
        {"no match", some, {}, "zzz", {}, "No match"},
        {"active only, no header", some, {}, "", {":3000/", ":5432"}, ""},
        {"pinned only, placeholders", {}, {8080, 22}, "", {"PINNED", ":22x/", ":8080x"}, ""},
        {"both sections",
         some,
         {5432, 9999},
         "",
         {"PINNED", ":5432/", ":9999x/", "ACTIVE", ":3000"},
         ""},
    };
    for (const ListCase& c : cases) {
        // Back to no pins, then this case's pins and list.
        const QSet<qint64> old = f.favorites.ports().value();
        for (qint64 p : old)
            f.favorites.toggle(p);
        for (qint64 p : c.pinned)
            f.favorites.toggle(p);
        // Works for an empty list too, since publish() counts the scanner's notifications and not
        // the rows.
        ASSERT_TRUE(f.publish(c.ports));
        view->searchField()->setText(c.search);
        if (c.rows.isEmpty()) {
            EXPECT_FALSE(shown(view->listView())) << c.what;
            // label() skips hidden labels, so this checks that the message is on show and not
            // merely present.
            EXPECT_NE(label(c.emptyText), nullptr) << c.what;
            EXPECT_NE(button(QString()), nullptr); // the check mark
        } else {
            EXPECT_TRUE(shown(view->listView())) << c.what;
            EXPECT_EQ(listed(), c.rows) << c.what;
        }
        view->searchField()->clear();
    }
}

TEST_F(PopoverViewTest, FooterCountsEveryListeningRecord) {
    struct Case {
        PortList ports;
        QString search;
        QString text;
    };
    // The last case has two records with the same port and pid and a search that matches nothing.
    // The footer still says 3, so it neither merges records nor follows the filter. Only a count
    // of 1 takes the singular.
    const Case cases[] = {
        {{}, "", "0 active ports"},
        {records({{3000, 41, "node", true}}), "", "1 active port"},
        {records({{3000, 41, "node", true}, {3000, 41, "node", false}, {80, 2, "nginx", false}}),
         "zzz", "3 active ports"},
    };
    pin({8080}); // a placeholder is not a listening record
    for (const Case& c : cases) {
        ASSERT_TRUE(f.publish(c.ports));
        view->searchField()->setText(c.search);
        EXPECT_EQ(view->countText(), c.text);
        EXPECT_NE(label(c.text), nullptr) << c.text.toStdString();
    }
}

TEST_F(PopoverViewTest, QuitAndRefreshButtons) {
    QTest::mouseClick(button(QStringLiteral("Quit")), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
    // This changes what the next scan will find but starts none, so :4000 can only come in through
    // the click on Refresh.
    f.source->set(records({{4000, 9, "ruby", true}}));
    PlainButton* refresh = button(QStringLiteral("Refresh"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->toolTip(), QStringLiteral("Refresh"));
    QTest::mouseClick(refresh, Qt::LeftButton);
    // The scan's result arrives through the event loop, so the list cannot be read right after the
    // click.
    EXPECT_TRUE(waitUntil([this] { return f.scanner.ports().value().size() == 1; }));
    EXPECT_EQ(listed(), QStringList{":4000"});
}

TEST_F(PopoverViewTest, FocusRequestsAfterShowingAndAfterBack) {
    // Takes the focus off the search field, so that finding it there later proves the delayed
    // request ran.
    view->setFocus();
    view->panelShown();
    // The request is due 50 ms after showing. The clock runs work whose time is reached exactly,
    // so 49 is still too early and one more is enough.
    clock.advance(49);
    EXPECT_FALSE(view->searchField()->hasFocus());
    clock.advance(1);
    EXPECT_TRUE(view->searchField()->hasFocus());

    // The gear leaves the focus where it is (the container, once the field is hidden).
    QTest::mouseClick(button(QStringLiteral("Settings")), Qt::LeftButton);
    EXPECT_TRUE(view->showSettings());
    EXPECT_TRUE(view->hasFocus());
    QTest::mouseClick(button(QStringLiteral("Settings")), Qt::LeftButton);
    EXPECT_FALSE(view->showSettings());
    // Far longer than the 250 ms that Back needs below, so a focus request made by the gear would
    // have run by now.
    clock.advance(1000);
    EXPECT_TRUE(view->hasFocus());

    QTest::mouseClick(button(QStringLiteral("Settings")), Qt::LeftButton);
    QTest::mouseClick(button(QStringLiteral("Back")), Qt::LeftButton);
    EXPECT_FALSE(view->showSettings());
    // Back asks for the focus after 250 ms: nothing at 249, done at 250.
    clock.advance(249);
    EXPECT_FALSE(view->searchField()->hasFocus());
    clock.advance(1);
    EXPECT_TRUE(view->searchField()->hasFocus());
}

TEST_F(PopoverViewTest, SettingsAreBuiltAnewAndSlideInAndOut) {
    view->searchField()->setText(QStringLiteral("30"));
    view->model().setSelectedIndex(std::nullopt);
    PlainButton* gear = button(QStringLiteral("Settings"));
    EXPECT_EQ(gear->tint(), SystemColor::Secondary);

    view->setShowSettings(true);
    EXPECT_EQ(settingsBuilt, 1);
    // A QPointer turns null when its widget is destroyed, which is how the end of this test can
    // tell a dropped page from a hidden one.
    QPointer<QWidget> first = view->settingsView();
    ASSERT_TRUE(first);
    EXPECT_EQ(gear->tint(), SystemColor::Primary);
    EXPECT_FALSE(shown(view->searchField()));
    EXPECT_TRUE(shown(button(QStringLiteral("Back"))));
    EXPECT_NE(label(QStringLiteral("Settings")), nullptr);
    // Settings arrive from the trailing edge and the list leaves towards the leading one.
    EXPECT_TRUE(waitUntil([&] { return first->pos() == QPoint(0, 0); }));
    EXPECT_TRUE(waitUntil([&] { return !shown(view->listView()->parentWidget()); }));

    view->setShowSettings(false);
    EXPECT_TRUE(shown(view->searchField()));
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); })) << "left settings are dropped";
    // The list page slid away to the left before, so it has to be back at the origin and not just
    // visible again.
    EXPECT_EQ(view->listView()->parentWidget()->pos(), QPoint(0, 0));

    view->setShowSettings(true);
    // A count of 2 means that the page was made again and the first one was not reused.
    EXPECT_EQ(settingsBuilt, 2);
    EXPECT_EQ(view->searchText(), QStringLiteral("30")) << "settings leave the search alone";
}

TEST_F(PopoverViewTest, SelectionIsCentredOnTheNextTurnAndClampedWhenTheListShrinks) {
    // With 200 rows, row 100 has enough content above and below it to be centred exactly.
    ASSERT_TRUE(f.publish(many(200)));
    PortListView* list = view->listView();
    const int before = list->verticalScrollBar()->value();
    view->model().setSelectedIndex(100);
    // No events have been processed since the selection changed, so a scroll value that differs
    // here would mean the view scrolled inside the change.
    EXPECT_EQ(list->verticalScrollBar()->value(), before) << "not within the change itself";
    ASSERT_TRUE(waitUntil([&] {
        // One pixel of slack covers the rounding of the two integer centres.
        return std::abs(list->rowRect(100).center().y() - list->viewport()->height() / 2) <= 1;
    }));

    // From no selection, Up selects the last row: centred as far as the content allows.
    view->model().setSelectedIndex(std::nullopt);
    QTest::keyClick(view->searchField(), Qt::Key_Up);
    EXPECT_EQ(view->model().selectedIndex(), 199);
    // Nothing lies below row 199, so it cannot reach the middle and the list stops at the end of
    // its range.
    ASSERT_TRUE(waitUntil([&] {
        return list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum();
    }));
    EXPECT_TRUE(list->viewport()->rect().contains(list->rowRect(199)));

    // Index 199 no longer exists in a list of three, so the selection falls back to the last row,
    // 2. An empty list has no valid index, so there the selection goes away.
    ASSERT_TRUE(f.publish(many(3)));
    EXPECT_EQ(view->model().selectedIndex(), 2);
    ASSERT_TRUE(f.publish({}));
    EXPECT_EQ(view->model().selectedIndex(), std::nullopt);
}

TEST_F(PopoverViewTest, HighlightAndReturnStayOnTheChosenPortWhileScansMoveTheRows) {
    ASSERT_TRUE(f.publish(records({{47500, 41, "a", true}, {47530, 42, "b", true}})));
    QLineEdit* search = view->searchField();
    search->setFocus();
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Down);
    PortListView* list = view->listView();
    // Reads the port from the row the list highlights and not from the model's index. Flat indices
    // leave out headers, so they are turned into model rows first; no selection gives no port.
    auto highlighted = [list]() -> std::optional<qint64> {
        const auto index = list->selectedFlatIndex();
        const int row = index ? list->rows()->rowOfFlatIndex(*index) : -1;
        if (row < 0)
            return std::nullopt;
        return list->rows()->item(row).inputs.process.port();
    };
    ASSERT_EQ(highlighted(), 47530);

    // A listener appears above the chosen row, then one pinned: neither moves the highlight.
    ASSERT_TRUE(f.publish(
        records({{47500, 41, "a", true}, {47510, 77, "new", true}, {47530, 42, "b", true}})));
    // 47530 has moved from index 1 to 2, so a selection kept as a bare index would now be on
    // 47510.
    EXPECT_EQ(highlighted(), 47530);
    // The order becomes 47510 under PINNED, then 47500 and 47530 under ACTIVE. Return must still
    // reach pid 42.
    pin({47510});
    EXPECT_EQ(highlighted(), 47530);
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_EQ(terminated, (std::vector<qint64>{42}));

    // Once the chosen port is gone, the index it had is kept inside the list.
    ASSERT_TRUE(f.publish(records({{47500, 41, "a", true}, {47510, 77, "new", true}})));
    // The chosen port was at index 2. With 47510 at 0 and 47500 at 1 left, 2 is cut to 1, which is
    // 47500.
    EXPECT_EQ(view->model().selectedIndex(), 1);
    EXPECT_EQ(highlighted(), 47500);
}

TEST_F(PopoverViewTest, RowsKeepTheirPlaceWhenTheListGrowsPastThePanel) {
    PortListView* list = view->listView();
    // Where the first row's kill button is, found by what the row answers to a pointer.
    auto killSpan = [list]() -> std::pair<int, int> {
        const QRect row = list->rowRect(0);
        int first = -1, last = -1;
        for (int x = 0; x < list->viewport()->width(); ++x) {
            if (list->partAt(QPoint(x, row.center().y())) == PortRowPart::Kill) {
                first = first < 0 ? x : first;
                last = x;
            }
        }
        return {first, last};
    };
    ASSERT_TRUE(f.publish(many(3)));
    const auto before = killSpan();
    ASSERT_GE(before.first, 0);
    auto* bar = list->findChild<OverlayScrollBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisible()) << "nothing to scroll";

    ASSERT_TRUE(f.publish(many(200)));
    // The viewport keeps the full panel width, so the scroll bar lies over the rows and takes no
    // room from them.
    EXPECT_EQ(list->viewport()->width(), PopoverView::panelWidth);
    EXPECT_EQ(killSpan(), before) << "the kill button moved when the list began to scroll";
    ASSERT_TRUE(bar->isVisible());
    // Thin, and over the rows' right padding, clear of the kill button.
    EXPECT_LE(bar->width(), 8);
    EXPECT_GT(bar->geometry().left(), before.second);
    // It scrolls the list, and follows the list when that scrolls.
    bar->setValue(bar->maximum());
    EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    list->verticalScrollBar()->setValue(0);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(PopoverViewTest, MovingTheSelectionGlidesUnlessTheDesktopAsksForLessMotion) {
    ASSERT_TRUE(f.publish(many(200)));
    PortListView* list = view->listView();
    QScrollBar* scroll = list->verticalScrollBar();
    auto centred = [&](int index) {
        return std::abs(list->rowRect(index).center().y() - list->viewport()->height() / 2) <= 1;
    };
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced);
        // The override is shared by the whole process and outlives the fixture, so it is given
        // back at the end of the test.
        ReducedMotion::setOverride(reduced);
        // Both rounds start at the top, so a value of 0 right after the call means that the list
        // has not moved yet.
        scroll->setValue(0);
        const int target = reduced ? 150 : 100;
        list->centreOnFlatIndex(target);
        // A glide starts where the list is; with less motion the row is centred at once.
        EXPECT_EQ(centred(target), reduced);
        EXPECT_EQ(scroll->value() == 0, !reduced);
        ASSERT_TRUE(waitUntil([&] { return centred(target); }));
    }
    ReducedMotion::setOverride(std::nullopt);
}

TEST_F(PopoverViewTest, SettingsChangePlacesAtOnceWhenTheDesktopAsksForLessMotion) {
    ReducedMotion::setOverride(true);
    view->setShowSettings(true);
    QWidget* settings = view->settingsView();
    ASSERT_NE(settings, nullptr);
    // Nothing waits in this test. With a slide, the page would still be on its way and the list
    // page still visible at these checks.
    EXPECT_EQ(settings->pos(), QPoint(0, 0)) << "no slide";
    EXPECT_FALSE(view->listView()->parentWidget()->isVisibleTo(view.get()));
    view->setShowSettings(false);
    EXPECT_EQ(view->listView()->parentWidget()->pos(), QPoint(0, 0));
    EXPECT_TRUE(view->listView()->parentWidget()->isVisibleTo(view.get()));
    ReducedMotion::setOverride(std::nullopt);
}

TEST_F(PopoverViewTest, RowButtonsStopPinAndCopyThroughTheList) {
    ASSERT_TRUE(f.publish(records({{3000, 41, "node", true}, {5432, 42, "postgres", false}})));
    PortListView* list = view->listView();
    // A copy, so its record and id stay usable after the rows are rebuilt. Nothing is pinned yet,
    // so there is no header and row 1 is the second port.
    const PortRowsModel::Item row = list->rows()->item(1); // :5432
    // Worked out once for all three clicks. That holds because the star, which moves the row to
    // another section, is clicked last.
    const PortRowPainter::Layout l = PortRowPainter::layout(QRectF(list->rowRect(1)), row.inputs,
                                                            list->useIconIndicator(), false);

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, l.kill.center().toPoint());
    EXPECT_EQ(terminated, (std::vector<qint64>{42}));
    // The stop left two pieces of delayed work behind. The clock is not moved in this test, so
    // their full delays are still to go.
    EXPECT_EQ(clock.pendingDelays(), (std::vector<qint64>{400, 2000}));

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, l.label.center().toPoint());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral(":5432"));
    PortRowState* state = list->stateFor(row.inputs.process.id());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->showCopied());

    // The star pins the port: the same record moves to PINNED and keeps its state.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, l.star.center().toPoint());
    EXPECT_EQ(f.favorites.ports().value(), (QSet<qint64>{5432}));
    EXPECT_EQ(listed(), (QStringList{"PINNED", ":5432/", "ACTIVE", ":3000"}));
    EXPECT_EQ(list->stateFor(row.inputs.process.id()), state);
    // The row's own guess about the pin is dropped once the store agrees, and from then on the
    // value passed in decides.
    EXPECT_EQ(state->optimisticFavorite(), std::nullopt) << "isFavorite changed";
    EXPECT_TRUE(state->effectiveFavorite(true));

    // A scan that lists the same keeps the rows, and their state with them.
    ASSERT_TRUE(f.publish(records({{3000, 41, "node", true}, {5432, 42, "postgres", false}})));
    EXPECT_EQ(list->stateFor(row.inputs.process.id()), state);
    EXPECT_TRUE(state->showCopied());
    // A scan that lists something else brings new records: the old rows' state goes with them.
    ASSERT_TRUE(f.publish(records({{3000, 41, "node", true}, {5432, 43, "postgres", false}})));
    EXPECT_EQ(list->stateCount(), 0);
}

TEST_F(PopoverViewTest, AScanThatListsTheSameRepaintsNothingAndKeepsTheRows) {
    // Counts paint events on the widgets it watches. Returning false lets each event go on to its
    // widget, so watching does not change what is drawn.
    struct Paints : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                ++count;
            return false;
        }
    };
    const PortList shown = records({{3000, 41, "node", true}, {5432, 42, "postgres", false}});
    struct Case {
        const char* what;
        PortList next;
    };
    // Each case differs from the shown list in one respect, so a comparison that ignores that one
    // thing fails under its name.
    const Case changes[] = {
        {"another pid", records({{3000, 41, "node", true}, {5432, 43, "postgres", false}})},
        {"another name", records({{3000, 41, "node", true}, {5432, 42, "postgres2", false}})},
        {"another scope", records({{3000, 41, "node", false}, {5432, 42, "postgres", false}})},
        {"another port", records({{3001, 41, "node", true}, {5432, 42, "postgres", false}})},
        {"one port more",
         records({{3000, 41, "node", true}, {5432, 42, "postgres", false}, {8080, 7, "x", true}})},
        {"one port fewer", records({{3000, 41, "node", true}})},
    };
    PortListView* list = view->listView();
    auto ids = [&] {
        QList<QUuid> out;
        for (const auto& item : list->rows()->items())
            out << item.inputs.process.id();
        return out;
    };
    for (const auto& c : changes) {
        ASSERT_TRUE(f.publish(shown)) << c.what;
        // A viewport with no visible part gets no paint events, and the zero checked below would
        // then prove nothing.
        ASSERT_TRUE(waitUntil([&] { return !list->viewport()->visibleRegion().isEmpty(); }));
        const QList<QUuid> before = ids();
        // The list and the count; the search field's blinking cursor repaints the header.
        Paints paints;
        QLabel* count = label(view->countText());
        ASSERT_NE(count, nullptr);
        count->installEventFilter(&paints);
        list->viewport()->installEventFilter(&paints);
        // Until the repaints of the change above are done: a quiet tenth of a second.
        ASSERT_TRUE(waitUntil([&] {
            paints.count = 0;
            QTest::qWait(100);
            return paints.count == 0;
        }));
        int resets = 0;
        auto counter =
            QObject::connect(list->rows(), &QAbstractItemModel::modelReset, [&] { ++resets; });

        ASSERT_TRUE(f.publish(shown)) << c.what;
        // Repaints are delivered later through the event loop, so they need time to turn up before
        // zero can be believed.
        QTest::qWait(100);
        EXPECT_EQ(paints.count, 0) << "an equal scan repainted, before " << c.what;
        EXPECT_EQ(resets, 0) << "an equal scan rebuilt the rows, before " << c.what;
        EXPECT_EQ(ids(), before) << c.what;

        ASSERT_TRUE(f.publish(c.next)) << c.what;
        // The count still holds the equal scan's 0, so 1 means that the change rebuilt the rows
        // exactly once.
        EXPECT_EQ(resets, 1) << c.what;
        EXPECT_NE(ids(), before) << c.what;
        EXPECT_TRUE(waitUntil([&] { return paints.count > 0; })) << c.what;
        // The lambda refers to this round's counter, which ends with the loop body while the rows
        // model lives on. Left connected, the next reset would write to a dead variable.
        QObject::disconnect(counter);
        list->viewport()->removeEventFilter(&paints);
        count->removeEventFilter(&paints);
    }
}

TEST_F(PopoverViewTest, MarkerStyleFollowsTheSettingLive) {
    EXPECT_TRUE(view->listView()->useIconIndicator());
    // Starts with false because the view begins with icons, so every step is a real change. The
    // value is read right after the write, without waiting or scanning.
    for (bool on : {false, true, false}) {
        ASSERT_TRUE(f.defaults.setValue(QStringLiteral("useIconIndicator"), on));
        EXPECT_EQ(view->listView()->useIconIndicator(), on);
    }
    // Anything but a boolean counts as the default.
    ASSERT_TRUE(f.defaults.setValue(QStringLiteral("useIconIndicator"), QStringLiteral("no")));
    EXPECT_TRUE(view->listView()->useIconIndicator());
    // Set to false first, so that the icons coming back can only be due to the removal.
    ASSERT_TRUE(f.defaults.setValue(QStringLiteral("useIconIndicator"), false));
    ASSERT_TRUE(f.defaults.remove(QStringLiteral("useIconIndicator")));
    EXPECT_TRUE(view->listView()->useIconIndicator()) << "no setting: icons";
}

TEST_F(PopoverViewTest, HeaderSymbolsReadAtTheSizeOfTheSearchText) {
    // A symbol of the text's size is at least as tall as the text's capitals and not much
    // taller than a line of it.
    const QFontMetricsF text(PanelStyle::body());
    for (const char* name : {"magnifyingglass", "arrow.clockwise", "gearshape"}) {
        SCOPED_TRACE(name);
        PlainButton* symbol = nullptr;
        for (PlainButton* b : view->findChildren<PlainButton*>()) {
            if (b->symbol() == QLatin1String(name))
                symbol = b;
        }
        ASSERT_NE(symbol, nullptr);
        QImage image(symbol->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // No render flags means no window background, so only what the button draws itself ends up
        // on the transparent image.
        symbol->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        QRect ink;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 40)
                    ink |= QRect(x, y, 1, 1);
        // The larger side counts, since a symbol may be wider than it is tall. With a line height
        // of 20 it may reach 26 pixels. A button that drew nothing gives 0 and fails the lower
        // bound.
        const int extent = std::max(ink.width(), ink.height());
        EXPECT_GE(extent, text.capHeight());
        EXPECT_LE(extent, text.height() * 1.3);
        EXPECT_TRUE(QRect(QPoint(), image.size()).contains(ink)) << "inside its button";
    }
}

TEST_F(PopoverViewTest, AccessibleNames) {
    ASSERT_TRUE(f.publish(records({{3000, 41, "node", true}})));
    EXPECT_FALSE(view->searchField()->accessibleName().isEmpty());
    // Clear is hidden while the search is empty, but button() finds it all the same.
    for (const char* name : {"Clear", "Refresh", "Settings", "Quit"})
        EXPECT_NE(button(QString::fromLatin1(name)), nullptr) << name;
    // Nothing is pinned, so row 0 is the port itself and not a header.
    const QModelIndex index = view->listView()->rows()->index(0);
    EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), QStringLiteral(":3000 node PID 41"));
    EXPECT_EQ(index.data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Kill :3000"));
}

} // namespace

// A scan that cannot list keeps the rows and says why in the footer, until a scan lists again.
TEST(PopoverFooter, SaysWhyTheListCouldNotBeRefreshed) {
    installTranslations();
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    view.show();
    ASSERT_TRUE(f.publish(PortList{PortProcess(3000, 42, QStringLiteral("node"), true)}));
    // Matches on the beginning alone, so it finds the line for any reason. The full wording is
    // compared once, further down.
    const auto failureLine = [&]() -> QLabel* {
        for (QLabel* label : view.findChildren<QLabel*>())
            if (label->isVisible() && label->text().startsWith(QStringLiteral("Could not refresh")))
                return label;
        return nullptr;
    };
    EXPECT_EQ(failureLine(), nullptr);

    // The source checks for a failure before it lists, and keeps its ports meanwhile. The scan
    // fails although :3000 is still set, so the row that stays must come from the earlier scan.
    f.source->fail(ScanFailure{ScanFailure::Reason::TimedOut, QStringLiteral("lsof")});
    f.scanner.refresh();
    ASSERT_TRUE(waitUntil([&] { return failureLine() != nullptr; }));
    EXPECT_EQ(failureLine()->text(), QStringLiteral("Could not refresh the list: lsof timed out"));
    EXPECT_EQ(view.model().ports().size(), 1) << "the rows were dropped";
    ASSERT_TRUE(test::waitUntil([&] { return test::atRest(view, view.model().ports()); }));
    EXPECT_TRUE(
        test::matchesReference(view.grab().toImage(), QStringLiteral("popover-scan-failed")));

    // Has to come before publishing, because the source would go on answering with the failure
    // instead of the new list.
    f.source->fail(std::nullopt);
    ASSERT_TRUE(f.publish(PortList{PortProcess(3000, 42, QStringLiteral("node"), true)}));
    EXPECT_EQ(failureLine(), nullptr);
}
