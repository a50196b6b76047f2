/*
 * Exercises the popover and the remote-hosts settings against hosts whose ssh is a small shell
 * script. RemoteFixture stores two hosts in the defaults and gives RemoteHosts that script; the
 * answers become sections, which the tests read back through the list's model or the settings
 * lines. The answers come from separate processes, so a test waits for settled before it looks at
 * host rows. A local stop would show in localStops, a remote one in a signal or in the script's
 * call log.
 */
#include "PanelTestSupport.h"

#include "remote/RemoteHosts.h"
#include "ui/PopoverView.h"
#include "ui/PortListView.h"
#include "ui/PortRowPainter.h"
#include "ui/RemoteHostsSettings.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace vettra {
namespace {

// An ssh that answers as the listing script does on "alpha", and as a host that wants a
// password on "broken"; it records the destination and the first line of each script it was
// given.
const char* const fakeSsh = R"SH(#!/bin/sh
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
host=$2
IFS= read -r first
cat >/dev/null
echo "$host $first" >> "$0.calls"
case "$host" in
alpha)
  printf '%s\n' "vettra-remote 1" "vettra-remote ss" \
    't LISTEN 0 1 0.0.0.0:8080 0.0.0.0:* users:(("webapp",pid=41,fd=3))' \
    't LISTEN 0 1 127.0.0.1:9090 0.0.0.0:* users:(("metrics",pid=42,fd=3))' \
    "vettra-remote stat" \
    "s 41 (webapp) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 777 1 1" \
    "s 42 (metrics) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 778 1 1" \
    "vettra-remote end"
  ;;
*)
  echo "root@$host: Permission denied (publickey)." >&2
  exit 255
  ;;
esac
)SH";

// The script skips its arguments up to "--", takes the next word as the host, and drains its input
// before it logs, so a logged call means the whole input arrived. alpha answers with the listing
// whatever script was sent; a stop is therefore recognised by its logged first line.
struct RemoteFixture {
    QTemporaryDir dir;
    test::PanelFixture panel;
    // Declared last and so destroyed first, before the defaults it was built with and the folder
    // holding its ssh.
    std::unique_ptr<RemoteHosts> hosts;

    RemoteFixture() {
        const QString ssh = dir.filePath(QStringLiteral("ssh"));
        QFile f(ssh);
        if (f.open(QIODevice::WriteOnly))
            f.write(fakeSsh);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        panel.defaults.setValue(Settings::remoteHosts,
                                QVariantList{QStringLiteral("alpha"), QStringLiteral("broken")});
        SshOptions options;
        options.executable = ssh;
        hosts = std::make_unique<RemoteHosts>(panel.defaults, options);
    }
    QByteArray calls() const {
        QFile f(dir.filePath(QStringLiteral("ssh.calls")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool settled() const {
        // A failed host counts as settled, since broken never connects. The size check matters
        // because all_of is true for an empty list; it also means that this no longer holds once a
        // third host is added.
        const auto& sections = hosts->sections().value();
        return sections.size() == 2 && std::all_of(sections.begin(), sections.end(), [](auto& s) {
                   return s.state.connection != RemoteHostState::Connection::Connecting;
               });
    }
};

struct Shown {
    QStringList headers;
    QList<std::pair<QString, qint64>> rows; // host ("" for this machine) and port
};

Shown shown(PopoverView& view) {
    Shown s;
    // The cast is unchecked: the list's model has to be a PortRowsModel. Whatever is not a header
    // counts as a row below.
    const auto* model = static_cast<const PortRowsModel*>(view.listView()->model());
    for (const PortRowsModel::Item& item : model->items()) {
        if (item.kind == PortRowsModel::Item::Header)
            s.headers.append(item.title);
        else
            s.rows.append({item.host, item.inputs.process.port()});
    }
    return s;
}

TEST(RemotePanelTest, HostSectionsFollowTheLocalOnesAndSearchCoversThem) {
    RemoteFixture f;
    // Declared before the view, so that it outlives the view and the stop function given to its
    // model.
    std::vector<qint64> localStops;
    PopoverView view(f.panel.scanner, f.panel.favorites, f.panel.defaults);
    view.model().setListenerStop(test::stopInto(localStops));
    view.setRemoteHosts(f.hosts.get());
    view.show();
    ASSERT_TRUE(f.panel.publish(PortList{PortProcess(3000, 7, QStringLiteral("node"), true, 5)}));
    ASSERT_TRUE(test::waitUntil([&] { return f.settled(); }));

    Shown all = shown(view);
    ASSERT_EQ(all.rows.size(), 3);
    EXPECT_EQ(all.rows[0], std::make_pair(QString(), qint64(3000)));
    EXPECT_EQ(all.rows[1], std::make_pair(QStringLiteral("alpha"), qint64(8080)));
    EXPECT_EQ(all.rows[2], std::make_pair(QStringLiteral("alpha"), qint64(9090)));
    // Two headers for three groups: the single local row stands without one.
    ASSERT_EQ(all.headers.size(), 2);
    EXPECT_EQ(all.headers[0], "alpha");
    EXPECT_TRUE(all.headers[1].startsWith("broken")) << all.headers[1].toStdString();
    // The script's "Permission denied (publickey)" on stderr, with exit code 255, is turned into
    // this wording. The failed host keeps its header but has no rows.
    EXPECT_TRUE(all.headers[1].contains("needs a key or an agent")) << all.headers[1].toStdString();
    // The footer counts this machine's ports only.
    EXPECT_TRUE(view.countText().startsWith(u"1 ")) << view.countText().toStdString();

    // webapp is alpha's process on 8080. The header of broken goes away too, as nothing under it
    // matches.
    view.searchField()->setText(QStringLiteral("webapp"));
    const Shown found = shown(view);
    ASSERT_EQ(found.rows.size(), 1);
    EXPECT_EQ(found.rows[0], std::make_pair(QStringLiteral("alpha"), qint64(8080)));
    EXPECT_EQ(found.headers, QStringList{"alpha"});
    view.searchField()->clear();

    // The kill button of a remote row asks its host, never this machine's stop.
    QList<std::pair<QString, qint64>> remoteKills;
    QObject::connect(view.listView(), &PortListView::remoteKillRequested,
                     [&](const QString& host, const PortProcess& record) {
                         remoteKills.append({host, record.port()});
                     });
    const auto* model = static_cast<const PortRowsModel*>(view.listView()->model());
    // Model rows count headers as well, so the row is searched for, not assumed. The conditional
    // keeps the first hit, alpha's 8080.
    int row = -1;
    for (int i = 0; i < model->rowCount(); ++i)
        if (model->item(i).host == u"alpha" && model->item(i).kind == PortRowsModel::Item::Row)
            row = row < 0 ? i : row;
    ASSERT_GE(row, 0);
    const QRect rect = view.listView()->visualRect(model->index(row));
    const auto layout = PortRowPainter::layout(rect, model->item(row).inputs, true, false);
    ASSERT_FALSE(layout.kill.isEmpty());
    QTest::mouseMove(view.listView()->viewport(), layout.kill.center().toPoint());
    QTest::mouseClick(view.listView()->viewport(), Qt::LeftButton, {},
                      layout.kill.center().toPoint());
    ASSERT_TRUE(test::waitUntil([&] { return remoteKills.size() == 1; }));
    EXPECT_EQ(remoteKills.at(0), std::make_pair(QStringLiteral("alpha"), qint64(8080)));
    EXPECT_TRUE(localStops.empty());
}

// The colours painted in rect of the list's viewport.
int coloursIn(PortListView& list, const QRect& rect) {
    const QImage image = list.viewport()->grab().toImage();
    QSet<QRgb> colours;
    // bottom() and right() of a QRect still lie inside it, hence <=. One colour means bare
    // background, more mean something is drawn, and an empty rect gives 0.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

TEST(RemotePanelTest, AHostsRowsHaveNoStarAndTheKeysChooseThemApartFromTheSamePortHere) {
    RemoteFixture f;
    std::vector<qint64> localStops;
    PopoverView view(f.panel.scanner, f.panel.favorites, f.panel.defaults);
    view.model().setListenerStop(test::stopInto(localStops));
    view.setRemoteHosts(f.hosts.get());
    view.resize(view.sizeHint());
    view.show();
    // This machine listens on 8080 too, as the host "alpha" does.
    ASSERT_TRUE(f.panel.publish(PortList{PortProcess(8080, 7, QStringLiteral("node"), true, 5)}));
    ASSERT_TRUE(test::waitUntil([&] { return f.settled(); }));
    const auto* model = static_cast<const PortRowsModel*>(view.listView()->model());
    // Host and port together name a row, as both machines have 8080. The result is a model row
    // with headers counted, or -1, and not the flat index the selection uses.
    auto rowOf = [&](const QString& host, qint64 port) {
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->item(i).kind == PortRowsModel::Item::Row && model->item(i).host == host &&
                model->item(i).inputs.process.port() == port)
                return i;
        return -1;
    };
    const int local = rowOf(QString(), 8080);
    const int remote = rowOf(QStringLiteral("alpha"), 8080);
    ASSERT_GE(local, 0);
    ASSERT_GE(remote, 0);

    // The star: drawn and clickable on this machine's row only.
    auto starOf = [&](int row) {
        const QRect rect = view.listView()->visualRect(model->index(row));
        return PortRowPainter::layout(rect, model->item(row).inputs, true, false).star;
    };
    EXPECT_GT(coloursIn(*view.listView(), starOf(local).toAlignedRect()), 1);
    // Exactly 1 says two things: the layout still gives the remote row a star area, as an empty
    // one would count 0 colours, and nothing is drawn in it.
    EXPECT_EQ(coloursIn(*view.listView(), starOf(remote).toAlignedRect()), 1);
    EXPECT_EQ(view.listView()->partAt(starOf(local).center().toPoint()), PortRowPart::Star);
    EXPECT_NE(view.listView()->partAt(starOf(remote).center().toPoint()), PortRowPart::Star);

    // Down goes from this machine's 8080 to the host's 8080 and on, and stays on the last row.
    QLineEdit* search = view.searchField();
    // Keys go to the search field and move the selection in the list. Flat indexes leave headers
    // out: 0 is the local 8080, 1 is alpha's 8080 and 2 is alpha's 9090.
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_EQ(view.model().selectedIndex(), 0);
    EXPECT_EQ(view.model().selectedHost(), QString());
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_EQ(view.model().selectedIndex(), 1);
    EXPECT_EQ(view.model().selectedHost(), "alpha");
    EXPECT_EQ(view.model().selectedPort(), 8080);
    EXPECT_EQ(view.listView()->selectedFlatIndex(), 1);
    EXPECT_EQ(model->rowOfFlatIndex(1), remote);
    // The first press moves from 1 to 2; the second finds no further row and must not wrap around.
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_EQ(view.model().selectedIndex(), 2);
    EXPECT_EQ(model->item(model->rowOfFlatIndex(2)).inputs.process.port(), 9090);
    QTest::keyClick(search, Qt::Key_Up);

    // Return stops the host's process, through its host, never this machine's on that port.
    QTest::keyClick(search, Qt::Key_Return);
    // 41 is webapp's pid from the listing. The log also holds the first lines of listing scripts,
    // so it is searched, not compared whole.
    ASSERT_TRUE(test::waitUntil([&] { return f.calls().contains("alpha p=41 t=0"); }))
        << f.calls().toStdString();
    EXPECT_TRUE(localStops.empty());
    // The selection stays on the host's row when this machine's rows change around it.
    ASSERT_TRUE(f.panel.publish(PortList{PortProcess(3000, 8, QStringLiteral("vite"), true, 6),
                                         PortProcess(8080, 7, QStringLiteral("node"), true, 5)}));
    // The new local 3000 takes index 0 and the local 8080 index 1, which pushes alpha's 8080 from
    // 1 to 2. Keeping the old index would have selected this machine's 8080, and Return would then
    // stop the wrong process.
    EXPECT_EQ(view.model().selectedIndex(), 2);
    EXPECT_EQ(view.model().selectedHost(), "alpha");
    EXPECT_EQ(view.model().selectedPort(), 8080);
}

TEST(RemotePanelTest, SettingsRowsShowEachHostsStateAndEditTheList) {
    RemoteFixture f;
    RemoteHostsSettings settings(*f.hosts);
    ASSERT_TRUE(test::waitUntil([&] { return f.settled(); }));
    ASSERT_EQ(settings.hostLines().size(), 2);
    EXPECT_EQ(settings.hostLines()[0], "alpha: connected");
    EXPECT_TRUE(settings.hostLines()[1].startsWith("broken: failed: needs a key or an agent"))
        << settings.hostLines()[1].toStdString();

    const QVariant before = f.panel.defaults.value(QStringLiteral("remoteHosts"));
    settings.destinationField()->setText(QStringLiteral("-oProxyCommand=touch /tmp/x"));
    settings.addButton()->click();
    // ssh would read this text as an option, so it is turned down with a reason and the stored
    // list stays as it was.
    EXPECT_TRUE(settings.problemText().contains("may not begin with '-'"))
        << settings.problemText().toStdString();
    EXPECT_EQ(f.panel.defaults.value(QStringLiteral("remoteHosts")), before);

    settings.destinationField()->setText(QStringLiteral("dev@gamma"));
    settings.addButton()->click();
    EXPECT_TRUE(settings.problemText().isEmpty());
    EXPECT_EQ(f.panel.defaults.value(Settings::remoteHosts),
              (QVariantList{QStringLiteral("alpha"), QStringLiteral("broken"),
                            QStringLiteral("dev@gamma")}));
    // settled cannot serve here, as it expects two sections.
    ASSERT_TRUE(test::waitUntil([&] { return settings.hostLines().size() == 3; }));

    // The button is found by its accessible name. If that text changes, nothing is clicked and the
    // expectation after the loop fails.
    for (QPushButton* button : settings.findChildren<QPushButton*>())
        if (button->accessibleName() == u"Remove alpha")
            button->click();
    EXPECT_EQ(f.panel.defaults.value(Settings::remoteHosts),
              (QVariantList{QStringLiteral("broken"), QStringLiteral("dev@gamma")}));
    ASSERT_TRUE(test::waitUntil([&] { return settings.hostLines().size() == 2; }));
    EXPECT_TRUE(settings.hostLines()[0].startsWith("broken"));

    // A value the user must mend is kept, and said so.
    f.panel.defaults.setValue(QStringLiteral("remoteHosts"), QStringLiteral("box"));
    // The stored value is now plain text, not a list. Adding vm1 must not put a new list in its
    // place, since that would lose what was there.
    settings.destinationField()->setText(QStringLiteral("vm1"));
    settings.addButton()->click();
    EXPECT_TRUE(settings.problemText().contains("not a list"))
        << settings.problemText().toStdString();
    EXPECT_EQ(f.panel.defaults.value(QStringLiteral("remoteHosts")), QVariant("box"));
}

} // namespace
} // namespace vettra
