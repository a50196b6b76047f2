// How the panel shows listener details: the row's second line, its tooltip, Space on the
// selected row, search by project, and the rows that may not be stopped.
#include "ui/PopoverView.h"

#include "PanelTestSupport.h"
#include "ReferenceImage.h"
#include "scanner/ProcessDetails.h"
#include "ui/Localized.h"
#include "ui/PanelStyle.h"
#include "ui/PortDetailsToolTip.h"
#include "ui/PortListView.h"
#include "ui/PortRowPainter.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace vettra;
using vettra::test::waitUntil;

namespace {

// Both arguments arrive by value and are moved on, so a caller can pass the same plain record
// again and still hold it without details afterwards. The details end up behind a shared pointer
// to const: nothing can change them through the record.
PortProcess withDetails(PortProcess p, ProcessDetails d) {
    return std::move(p).withDetails(std::make_shared<const ProcessDetails>(std::move(d)));
}

// The folder is derived from the name: project("shop") sits in /home/dev/shop, which the Space
// test looks for in the tooltip. Unit, container and start time stay unset; a test that needs them
// sets them itself.
ProcessDetails project(const QString& name, const QString& branch = QStringLiteral("main")) {
    ProcessDetails d;
    d.project = name;
    d.branch = branch;
    d.cwd = QStringLiteral("/home/dev/") + name;
    d.command = {QStringLiteral("node"), QStringLiteral("server.js")};
    d.user = QStringLiteral("dev");
    return d;
}

// Carries the flag and the user's name and nothing else, neither folder nor command. The tests
// pair it with pid 0.
ProcessDetails otherUser(const QString& user) {
    ProcessDetails d;
    d.isOtherUser = true;
    d.user = user;
    return d;
}

// What a tooltip's rich text reads as, once displayed.
QString displayed(const QString& html) {
    // Parsing and reading back drops real tags and decodes entities: "&lt;b&gt;" in the HTML comes
    // back as the text "<b>", while a real <b> element leaves only its content. A value that was
    // not escaped is therefore missing from the result.
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// Builds the items as the panel's model does and returns the inputs of one row. Not every item is
// a row, so the kind is tested before the flat index, and a position in the items must not be
// taken for a flat index.
PortRowInputs rowFor(const PortList& list, int flatIndex) {
    const auto items = PortRowsModel::itemsFor({}, {}, list);
    for (const auto& item : items) {
        if (item.kind == PortRowsModel::Item::Row && item.flatIndex == flatIndex)
            return item.inputs;
    }
    // No row has that index: the caller gets default inputs, and its own expectations have to
    // notice.
    return {};
}

} // namespace

TEST(PortDetailsRow, SecondLineAddsTheProjectAndTruncates) {
    const PortProcess plain(3000, 4242, QStringLiteral("node"), true);
    const PortProcess shop = withDetails(plain, project(QStringLiteral("shop")));
    EXPECT_EQ(ProcessDetails::nameWithProject(plain.processName(), plain.details()),
              QStringLiteral("node"));
    EXPECT_EQ(ProcessDetails::nameWithProject(shop.processName(), shop.details()),
              QStringLiteral("node \u00B7 shop"));

    // The line is as wide as its text until the row's room runs out; then it is cut to fit
    // before the pid and the kill button.
    const QRectF rect(0, 0, 320, PortRowPainter::rowHeight());
    // The expected widths are measured in the caption style, so they compare with the layout only
    // while the painter sets this line in the same style.
    const QFontMetricsF name(PanelStyle::caption());
    const auto shortLayout =
        PortRowPainter::layout(rect, PortRowInputs{shop, true, false, false, true}, true, false);
    // Half a pixel of slack absorbs rounding between the measured text and the laid out rectangle.
    EXPECT_GE(shortLayout.name.width() + 0.5, name.horizontalAdvance("node \u00B7 shop"));
    const PortProcess longName = withDetails(
        plain, project(QStringLiteral("a-project-with-a-name-far-too-long-for-the-row")));
    const auto longLayout = PortRowPainter::layout(
        rect, PortRowInputs{longName, true, false, false, true}, true, false);
    // Touching the pid is allowed, overlapping it is not.
    EXPECT_LE(longLayout.name.right(), longLayout.pid.left());
    // Strictly narrower than the full text shows that the name was really cut. Without this, a row
    // with room enough would pass the check above and prove nothing about truncation.
    EXPECT_LT(longLayout.name.width(), name.horizontalAdvance(ProcessDetails::nameWithProject(
                                           longName.processName(), longName.details())));
}

// The kill button and the pid are decided separately. A proxy whose container is unknown keeps its
// pid but loses the button, a proxy with a named container has both, and a listener of another
// user, listed with pid 0, has neither.
TEST(PortDetailsRow, RowsThatMayNotBeStoppedHaveNoKillButton) {
    ProcessDetails proxy;
    proxy.isContainerProxy = true;
    ProcessDetails namedProxy = proxy;
    // Differs from the proxy above only in its container, so the button that appears in the last
    // case is due to the container alone.
    namedProxy.container = ContainerInfo{QStringLiteral("web"), QStringLiteral("nginx"),
                                         QString(64, u'a'), QStringLiteral("/run/docker.sock")};
    struct Case {
        const char* label;
        PortProcess record;
        bool kill;
        bool pid;
    };
    const std::vector<Case> cases = {
        {"own process", PortProcess(3000, 42, QStringLiteral("node"), true), true, true},
        {"another user's",
         withDetails(PortProcess(5432, 0, "postgres", true), otherUser("postgres")), false, false},
        {"proxy of an unknown container",
         withDetails(PortProcess(8080, 77, "docker-proxy", false), proxy), false, true},
        {"proxy of a named container",
         withDetails(PortProcess(8081, 78, "docker-proxy", false), namedProxy), true, true},
    };
    const QRectF rect(0, 0, 320, PortRowPainter::rowHeight());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each record is listed on its own, which makes it flat index 0.
        const PortRowInputs inputs = rowFor({c.record}, 0);
        // The flag from the model and the rectangle from the painter are checked one by one: a
        // correct flag is of no use if the layout still reserves a button, and an empty rectangle
        // is how the layout says there is none.
        EXPECT_EQ(inputs.hasKill, c.kill);
        const auto l = PortRowPainter::layout(rect, inputs, true, false);
        EXPECT_EQ(!l.kill.isEmpty(), c.kill);
        EXPECT_EQ(!l.pid.isEmpty(), c.pid);
    }
}

TEST(PortDetailsToolTip, SaysWhyAProjectOrBranchIsUnknown) {
    // A folder whose file system does not answer, and a work tree whose HEAD cannot be read.
    ProcessDetails waiting;
    waiting.cwd = QStringLiteral("/mnt/nfs/shop");
    waiting.projectUnknown = QStringLiteral("its folder's file system does not answer");
    ProcessDetails badHead = project(QStringLiteral("shop"));
    // The helper has filled in "main"; the optional is emptied so that only the reason is left to
    // show.
    badHead.branch.reset();
    badHead.branchUnknown = QStringLiteral("HEAD is larger than 4096 bytes");
    const std::vector<std::pair<ProcessDetails, QString>> cases = {
        {waiting, QStringLiteral("Project: unknown (its folder's file system does not answer)")},
        {badHead, QStringLiteral("Branch: unknown (HEAD is larger than 4096 bytes)")},
    };
    for (const auto& [details, line] : cases) {
        const PortProcess record = withDetails(PortProcess(3000, 4242, "node", true), details);
        const QString shown = displayed(PortDetailsToolTip::text(record));
        EXPECT_TRUE(shown.contains(line)) << shown.toStdString();
        // An unknown project or branch must not take the folder line with it. The folder is
        // dereferenced here, so each case has to set one.
        EXPECT_TRUE(shown.contains(QStringLiteral("Folder: ") + *details.cwd))
            << shown.toStdString();
    }
}

TEST(PortDetailsToolTip, ShowsEveryDetailAndNoMarkupFromOutside) {
    // The branch holds a ready-made entity as well as a tag. To be read as "&amp;" it must have
    // its own ampersand escaped, giving "&amp;amp;" in the HTML; otherwise it would be displayed
    // as a bare "&".
    ProcessDetails d = project(QStringLiteral("<img src=x>shop"), QStringLiteral("fix/<b>&amp;"));
    // The line break in the folder name is expected back as "?", which keeps the path on one line.
    d.cwd = QStringLiteral("/tmp/<i>evil</i>\nfolder");
    d.command = {QStringLiteral("node"), QStringLiteral("--title=<script>x</script>")};
    d.unit = QStringLiteral("shop.service");
    d.container = ContainerInfo{QStringLiteral("web&co"), QStringLiteral("nginx:1"),
                                QString(64, u'b'), QString()};
    d.startedAt = QDateTime(QDate(2026, 12, 21), QTime(1, 2, 3), Qt::UTC);
    const PortProcess record = withDetails(PortProcess(3000, 4242, "node", true), d);

    const QString tip = PortDetailsToolTip::text(record, QStringLiteral("Click to copy :3000"));
    const QString shown = displayed(tip);
    // Every value is shown as the text it is; nothing in it became an element.
    for (const char* text :
         {"Click to copy :3000", "node \u00B7 <img src=x>shop", "node --title=<script>x</script>",
          "/tmp/<i>evil</i>?folder", "fix/<b>&amp;", "dev", "shop.service", "web&co (nginx:1)"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(text))) << text << "\n" << shown.toStdString();
    // These two look at the raw HTML, not at the displayed text, where "<img" and "<script" are
    // rightly present as characters.
    EXPECT_FALSE(tip.contains(QStringLiteral("<img"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("<script"))) << tip.toStdString();
    // The start is given in UTC but shown in local time; converting it here lets the test pass in
    // any time zone.
    EXPECT_TRUE(shown.contains(d.startedAt->toLocalTime().toString("yyyy-MM-dd HH:mm:ss")));

    // A record without details keeps the plain tooltip of the label.
    const PortProcess plain(3000, 1, QStringLiteral("node"), true);
    EXPECT_EQ(PortRowPainter::toolTip(PortRowPart::Label,
                                      PortRowInputs{plain, true, false, false, true}, true),
              QStringLiteral("Click to copy :3000"));
    // The row part has nothing to say without details, so its tooltip is empty and not a blank
    // box.
    EXPECT_TRUE(PortRowPainter::toolTip(PortRowPart::Row,
                                        PortRowInputs{plain, true, false, false, true}, true)
                    .isEmpty());
    // Over the row itself: the details without the copy hint.
    const QString rowTip = PortRowPainter::toolTip(
        PortRowPart::Row, PortRowInputs{record, true, false, false, true}, true);
    EXPECT_TRUE(displayed(rowTip).contains(QStringLiteral("shop.service")));
    EXPECT_FALSE(displayed(rowTip).contains(QStringLiteral("Click to copy")));

    const PortProcess other =
        withDetails(PortProcess(5432, 0, QStringLiteral("postgres"), true), otherUser("postgres"));
    const QString otherShown = displayed(PortDetailsToolTip::text(other));
    // Compared through the translation lookup, so the check does not depend on the language in
    // use.
    EXPECT_TRUE(otherShown.contains(Texts::tr("Held by another user")));
    EXPECT_TRUE(otherShown.contains(QStringLiteral("postgres")));
}

// All keys go to the search field, which keeps the focus throughout. Whether Space is a character
// or a request for details depends on the selection alone, so the test presses it once without and
// once with a selected row.
TEST(PortDetailsPanel, SearchFindsTheProjectAndSpaceShowsTheSelectedRowsDetails) {
    installTranslations();
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    ASSERT_TRUE(f.publish(PortList{
        withDetails(PortProcess(3000, 4312, QStringLiteral("node"), true), project("shop")),
        withDetails(PortProcess(3001, 4313, QStringLiteral("node"), true), project("blog")),
        PortProcess(5432, 611, QStringLiteral("postgres"), true),
    }));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.searchField()->setFocus();
    // Focus arrives through the window system after the request; keys sent earlier could be lost.
    ASSERT_TRUE(waitUntil([&] { return view.searchField()->hasFocus(); }));

    // Without a selection, Space is typed as usual.
    QTest::keyClicks(view.searchField(), QStringLiteral("sh"));
    QTest::keyClick(view.searchField(), Qt::Key_Space);
    EXPECT_EQ(view.searchField()->text(), QStringLiteral("sh "));
    view.searchField()->clear();

    // Two listeners are both called "node", and no port or process name contains the text, so only
    // the project can single out port 3000. The capitals show that case is ignored.
    QTest::keyClicks(view.searchField(), QStringLiteral("SHOP"));
    const PortList found = view.model().allPorts();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].port(), 3000);

    // With one row left by the search, the first Down selects index 0.
    QTest::keyClick(view.searchField(), Qt::Key_Down);
    ASSERT_EQ(view.model().selectedIndex(), 0);
    QTest::keyClick(view.searchField(), Qt::Key_Space);
    EXPECT_EQ(view.searchField()->text(), QStringLiteral("SHOP")) << "Space was not typed";
    ASSERT_TRUE(waitUntil([] { return QToolTip::isVisible(); }));
    EXPECT_TRUE(displayed(QToolTip::text()).contains(QStringLiteral("/home/dev/shop")));
    // The tooltip is shared by the whole application; left open, it would satisfy a later wait for
    // a visible one.
    QToolTip::hideText();
}

// Port, pid and name are equal in both listings and only the branch differs. A comparison that
// skipped the details would take the second listing for the first and leave "main" in the row.
TEST(PortDetailsPanel, NewDetailsOfAnUnchangedListingReachTheRows) {
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    const PortProcess node(3000, 4312, QStringLiteral("node"), true);
    ASSERT_TRUE(f.publish(PortList{withDetails(node, project("shop", "main"))}));
    ASSERT_TRUE(f.publish(PortList{withDetails(node, project("shop", "release"))}));
    // The view's rows also hold items that are not listeners, so the flat index has to be
    // translated into a row first.
    const auto& item = view.listView()->rows()->item(view.listView()->rows()->rowOfFlatIndex(0));
    ASSERT_NE(item.inputs.process.details(), nullptr);
    EXPECT_EQ(item.inputs.process.details()->branch, QStringLiteral("release"));
}

// Selects each listener in turn and asks for the kill directly on the model, so a missing button
// is not what protects the other two. The stop is replaced by one that notes the pid, and no real
// process is touched.
TEST(PortDetailsPanel, KillNeverSignalsAProcessThatIsNotTheUsersToStop) {
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    QList<qint64> terminated;
    view.model().setListenerStop(test::stopInto(terminated));
    ProcessDetails proxy;
    proxy.isContainerProxy = true;
    ASSERT_TRUE(f.publish(PortList{
        PortProcess(3000, 4312, QStringLiteral("node"), true),
        withDetails(PortProcess(5432, 0, QStringLiteral("postgres"), true), otherUser("postgres")),
        withDetails(PortProcess(8080, 777, QStringLiteral("docker-proxy"), false), proxy),
    }));
    for (int index = 0; index < 3; ++index) {
        view.model().setSelectedIndex(index);
        view.model().killSelected();
    }
    // Pid 0 must not get through: for POSIX kill() it means the caller's whole process group. The
    // proxy's 777 is left out because its container is not known.
    EXPECT_EQ(terminated, (QList<qint64>{4312}));
}

// One picture holds a short project, one that must be cut, another user's listener, a proxy with a
// named container and a record without details.
TEST(PortDetailsPanel, RendersRowsWithDetails) {
    installTranslations();
    test::PanelFixture f;
    PopoverView view(f.scanner, f.favorites, f.defaults);
    ProcessDetails proxy;
    proxy.isContainerProxy = true;
    proxy.container = ContainerInfo{QStringLiteral("shop-web"), QStringLiteral("nginx"),
                                    QString(64, u'c'), QStringLiteral("/run/docker.sock")};
    ASSERT_TRUE(f.publish(PortList{
        withDetails(PortProcess(3000, 4312, QStringLiteral("node"), true), project("shop")),
        withDetails(PortProcess(3001, 4313, QStringLiteral("node"), true),
                    project("an-extremely-long-project-name-that-must-be-cut")),
        withDetails(PortProcess(5432, 0, QStringLiteral("postgres"), true), otherUser("postgres")),
        withDetails(PortProcess(8080, 777, QStringLiteral("docker-proxy"), false), proxy),
        PortProcess(9000, 901, QStringLiteral("python3"), false),
    }));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The picture is taken only once the view has settled on the model's ports; one taken earlier
    // could differ from run to run.
    ASSERT_TRUE(test::waitUntil([&] { return test::atRest(view, view.model().ports()); }));
    EXPECT_TRUE(
        test::matchesReference(view.grab().toImage(), QStringLiteral("popover-details-light")));
}
