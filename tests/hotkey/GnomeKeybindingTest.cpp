// Vettra's entry among GNOME's custom shortcuts, written through the real schemas of
// gnome-settings-daemon into a private keyfile settings backend (under the test's own
// XDG_CONFIG_HOME), and read back and set up by the gsettings tool, as another program would.
#include "hotkey/GnomeKeybinding.h"

#include <QCoreApplication>
#include <QProcess>

#include "TestEnvironment.h"

#include <gtest/gtest.h>

using namespace vettra;

namespace {

const QString media = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
const QString entryAt = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-"
                                       "keybinding:");
const QString folder = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/"
                                      "custom-keybindings/");

// Runs gsettings with the arguments as they are (no shell); its output, trimmed.
QString gsettings(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral("gsettings"), arguments);
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0) {
        ADD_FAILURE() << "gsettings " << arguments.join(' ').toStdString() << ": "
                      << tool.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

class GnomeKeybindingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first use of GSettings in this process: nothing reaches a real dconf.
        qputenv("GSETTINGS_BACKEND", "keyfile");
    }
    void SetUp() override {
        ASSERT_TRUE(GnomeKeybinding::isSupported())
            << "the media-keys schemas of gnome-settings-daemon-common are not installed";
        ASSERT_EQ(qgetenv("GSETTINGS_BACKEND"), "keyfile");
    }
    // A custom shortcut of the user's own, set by another program.
    static void addUsers(const QString& path, const QString& name, const QString& command,
                         const QString& binding) {
        gsettings({"set", entryAt + path, "name", name});
        gsettings({"set", entryAt + path, "command", command});
        gsettings({"set", entryAt + path, "binding", binding});
    }
    static QString entry(const QString& path, const char* key) {
        return gsettings({"get", entryAt + path, QString::fromLatin1(key)});
    }
    static QString list() { return gsettings({"get", media, "custom-keybindings"}); }
};

TEST_F(GnomeKeybindingTest, AddsFollowsAndRemovesItsOwnEntryOnly) {
    const QString terminal = folder + QStringLiteral("custom0/");
    // A path with a quote in it: read and written back as the user's text, never re-typed.
    const QString odd = folder + QStringLiteral("it's mine/");
    addUsers(terminal, "Terminal", "gnome-terminal", "<Super>Return");
    addUsers(odd, "Odd", "sh -c 'echo \"$HOME\"'", "<Control><Alt>o");
    gsettings({"set", media, "custom-keybindings", "['" + terminal + "', \"" + odd + "\"]"});
    const QString usersList = list();
    ASSERT_EQ(usersList.toStdString(), ("['" + terminal + "', \"" + odd + "\"]").toStdString());
    const QString oddCommand = entry(odd, "command");
    ASSERT_TRUE(oddCommand.contains(QStringLiteral("$HOME")));
    EXPECT_FALSE(GnomeKeybinding::isInstalled());

    const QString command = QStringLiteral("vettra --toggle");
    ASSERT_TRUE(GnomeKeybinding::install('P', command));
    EXPECT_TRUE(GnomeKeybinding::isInstalled());
    EXPECT_EQ(list(),
              "['" + terminal + "', \"" + odd + "\", '" + GnomeKeybinding::entryPath + "']");
    EXPECT_EQ(entry(GnomeKeybinding::entryPath, "name"), "'Vettra'");
    EXPECT_EQ(entry(GnomeKeybinding::entryPath, "command"), "'vettra --toggle'");
    EXPECT_EQ(entry(GnomeKeybinding::entryPath, "binding"), "'<Super><Shift>p'");

    // A new letter: the same entry, listed once.
    ASSERT_TRUE(GnomeKeybinding::install('K', command));
    EXPECT_EQ(entry(GnomeKeybinding::entryPath, "binding"), "'<Super><Shift>k'");
    EXPECT_EQ(list().count(GnomeKeybinding::entryPath), 1);

    ASSERT_TRUE(GnomeKeybinding::remove());
    EXPECT_FALSE(GnomeKeybinding::isInstalled());
    EXPECT_EQ(list(), usersList);
    EXPECT_EQ(entry(GnomeKeybinding::entryPath, "command"), "''");
    // The user's own shortcuts are as they were.
    EXPECT_EQ(entry(terminal, "command"), "'gnome-terminal'");
    EXPECT_EQ(entry(terminal, "binding"), "'<Super>Return'");
    EXPECT_EQ(entry(odd, "command"), oddCommand);
    EXPECT_EQ(entry(odd, "binding"), "'<Control><Alt>o'");

    // Removing what is not there changes nothing; a letter outside A to Z writes nothing.
    ASSERT_TRUE(GnomeKeybinding::remove());
    EXPECT_EQ(list(), usersList);
    EXPECT_FALSE(GnomeKeybinding::install('1', command));
    EXPECT_EQ(list(), usersList);

    // Another program (GNOME's settings) takes ours out of the list while Vettra runs: the
    // backend hears of it through the event loop, as the app's does, and it can be added again.
    ASSERT_TRUE(GnomeKeybinding::install('P', command));
    gsettings({"set", media, "custom-keybindings", "['" + terminal + "']"});
    ASSERT_TRUE(test::waitFor([] { return !GnomeKeybinding::isInstalled(); }, 30000));
    ASSERT_TRUE(GnomeKeybinding::install('P', command));
    EXPECT_EQ(list().toStdString(),
              ("['" + terminal + "', '" + GnomeKeybinding::entryPath + "']").toStdString());
}

TEST(GnomeKeybindingText, BindingAndCommandAreReadBackUnchanged) {
    EXPECT_EQ(GnomeKeybinding::binding('P'), QStringLiteral("<Super><Shift>p"));
    EXPECT_EQ(GnomeKeybinding::binding('Z'), QStringLiteral("<Super><Shift>z"));
    EXPECT_TRUE(GnomeKeybinding::binding('p').isEmpty());
    EXPECT_EQ(GnomeKeybinding::quoted(QStringLiteral("/opt/my apps/vettra")),
              QStringLiteral("'/opt/my apps/vettra'"));
    EXPECT_EQ(GnomeKeybinding::quoted(QStringLiteral("/tmp/it's; rm -rf ~")),
              QStringLiteral("'/tmp/it'\\''s; rm -rf ~'"));
    // This test program is not found as "vettra": its own path, quoted.
    EXPECT_EQ(GnomeKeybinding::toggleCommand(),
              GnomeKeybinding::quoted(QCoreApplication::applicationFilePath()) +
                  QStringLiteral(" --toggle"));
}

} // namespace
