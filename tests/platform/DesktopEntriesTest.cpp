/*
 * Checks how desktop entry files are read and how a running process is matched to one of them, by
 * executable or by name. The parsing tests call the free functions on strings and on files in a
 * temporary folder. The fixture tests write entries into a user and a system folder, build an
 * index over both, wait until it is ready and then query it. Entries have to be written before the
 * index is built, except where the test is about noticing changes. Lookups by pid use real
 * processes, started from renamed copies of sleep.
 */
#include "platform/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace vettra;

namespace {

constexpr int kWaitMs = 20000; // generous: the index is read on a busy pool under parallel ctest

// Creates missing parent folders, which the tests rely on since SetUp() only computes the paths.
// The assertion leaves this helper but not the test that called it. The text is on disk once the
// QFile goes out of scope.
void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// The exec text goes in as it is, so a caller that needs quotes has to supply them. Extra holds
// whole key lines, each with its own line break.
QByteArray entryText(const QString& name, const QString& exec, const QByteArray& extra = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=" + exec.toUtf8() +
           "\nIcon=fixture\n" + extra;
}

// A copy of sleep under a chosen name, so /proc/pid/exe names a program of ours.
class Sleeper {
public:
    Sleeper(const QString& folder, const QString& name) {
        path = folder + u'/' + name;
        QDir().mkpath(folder);
        // A copy and not a symbolic link, because /proc/pid/exe shows the resolved target and
        // would name /bin/sleep. An existing copy is used again.
        if (!QFile::exists(path))
            QFile::copy(QStringLiteral("/bin/sleep"), path);
        process.start(path, {QStringLiteral("600")});
        // QProcess reports the start only after the exec has succeeded, so from here on the pid
        // already names the copy. After a failed start pid() is 0.
        process.waitForStarted(kWaitMs);
    }
    ~Sleeper() {
        // The child would otherwise sleep for ten minutes; waiting after the kill reaps it before
        // the QProcess is destroyed.
        process.kill();
        process.waitForFinished(kWaitMs);
    }
    qint64 pid() const { return process.processId(); }
    QString path;

private:
    QProcess process;
};

class DesktopEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        user = root.filePath(QStringLiteral("home/applications"));
        system = root.filePath(QStringLiteral("system/applications"));
        bin = root.filePath(QStringLiteral("bin"));
    }

    // The order of the folders is the order of lookup, user before system. Waiting runs the event
    // loop. ASSERT cannot be used in a function that returns a value, so on a timeout the test
    // goes on with an index that is not ready.
    std::unique_ptr<DesktopEntries> readyIndex() {
        auto entries = std::make_unique<DesktopEntries>(QStringList{user, system});
        EXPECT_TRUE(QTest::qWaitFor([&] { return entries->isReady(); }, kWaitMs));
        return entries;
    }

    // Turns a missing entry into text, so one comparison covers both outcomes and a failure prints
    // the id that was found.
    static QString idOf(const std::optional<DesktopEntry>& entry) {
        return entry ? entry->id : QStringLiteral("<none>");
    }

    // Removed together with the fixture. The index is a local of each test body, so it is gone
    // before its folders are.
    QTemporaryDir root;
    QString user, system, bin;
};

} // namespace

// The program is the first word of Exec with quotes and escapes resolved. In the file the fifth
// case reads "/opt/a\"b" x and gives /opt/a"b, and %% becomes a single percent sign. A field code
// alone, such as %U, names no program.
TEST(DesktopEntryParsing, ExecProgram) {
    const struct {
        const char* exec;
        const char* program;
    } cases[] = {
        {"app %U", "app"},
        {"/usr/bin/app --new-window", "/usr/bin/app"},
        {"  leading", "leading"},
        {"\"/opt/My App/bin/app\" %f", "/opt/My App/bin/app"},
        {"\"/opt/a\\\"b\" x", "/opt/a\"b"},
        {"odd%%name --x", "odd%name"},
        {"%U", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(execProgram(QString::fromUtf8(c.exec)), QString::fromUtf8(c.program));
    }
}

TEST(DesktopEntryParsing, Interpreters) {
    for (const char* name : {"python", "python3", "Python3", "python3.11", "node", "nodejs", "ruby",
                             "perl", "java", "sh", "bash", "env", "deno", "bun", "php", "php8.2"})
        EXPECT_TRUE(isInterpreter(QString::fromUtf8(name))) << name;
    for (const char* name : {"nodemon", "firefox", "bashtop", "javac", "shotwell", "envoy", "code"})
        EXPECT_FALSE(isInterpreter(QString::fromUtf8(name))) << name;
}

TEST(DesktopEntryParsing, FieldsLocaleAndRejects) {
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.desktop"));
    // Exec holds the escape \s, which stands for a space, so the value is "my files %U" and the
    // program just "my", as the space is not quoted. TryExec has spaces around its equals sign
    // that must not end up in the value. The action group at the end repeats Name and Exec, which
    // must not replace those of the main group.
    writeFile(good, "# comment\n[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n"
                    "Name[de_AT]=Dateien AT\nExec=my\\sfiles %U\nTryExec = /usr/bin/files\n"
                    "Icon=org.example.Files\nTerminal=false\nNoDisplay=true\n"
                    "[Desktop Action new]\nName=Not this\nExec=other\n");
    auto entry = parseDesktopEntry(good, QStringLiteral("good.desktop"), {});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Files");
    EXPECT_EQ(entry->exec, "my files %U");
    EXPECT_EQ(entry->program, "my");
    EXPECT_EQ(entry->tryExec, "/usr/bin/files");
    EXPECT_EQ(entry->icon, "org.example.Files");
    EXPECT_FALSE(entry->terminal);
    EXPECT_TRUE(entry->noDisplay);
    EXPECT_FALSE(entry->hidden);

    // Locales are tried in the order given: de_AT has its own key, de_CH has none and falls back
    // to de, and fr falls back to the plain Name.
    const struct {
        QStringList locales;
        const char* name;
    } locales[] = {
        {{"de_AT", "de"}, "Dateien AT"}, {{"de_CH", "de"}, "Dateien"}, {{"fr"}, "Files"}};
    for (const auto& c : locales) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDesktopEntry(good, "good.desktop", c.locales)->name, c.name);
    }

    // In turn: a type other than Application, no name, keys outside any group, and bytes that are
    // not text. The last one needs an explicit length because it begins with a zero byte, which
    // would end a C string.
    const struct {
        const char* file;
        QByteArray text;
    } rejects[] = {
        {"link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n"},
        {"noname.desktop", "[Desktop Entry]\nType=Application\nExec=app\n"},
        {"nogroup.desktop", "Type=Application\nName=App\nExec=app\n"},
        {"binary.desktop", QByteArray("\x00\xff\xfe[Desktop", 10)},
    };
    for (const auto& c : rejects) {
        SCOPED_TRACE(c.file);
        writeFile(dir.filePath(c.file), c.text);
        EXPECT_FALSE(parseDesktopEntry(dir.filePath(c.file), c.file, {}));
    }
    EXPECT_FALSE(parseDesktopEntry(dir.filePath("missing.desktop"), "missing.desktop", {}));
}

TEST_F(DesktopEntriesTest, MatchesARunningProcessByItsExecutable) {
    writeFile(system + "/byPath.desktop",
              entryText("By Path", '"' + bin + "/vettra-fixture-path\" --x %U"));
    writeFile(system + "/byBase.desktop", entryText("By Base", "vettra-fixture-base %F"));
    // Exec names a program that does not exist, so a match can only come from TryExec.
    writeFile(system + "/byTryExec.desktop",
              entryText("By TryExec", "launcher-that-does-not-exist",
                        "TryExec=" + bin.toUtf8() + "/vettra-fixture-try\n"));
    writeFile(system + "/terminal.desktop",
              entryText("Terminal One", "vettra-fixture-term", "Terminal=true\n"));
    writeFile(system + "/nodisplay.desktop",
              entryText("Hidden One", "vettra-fixture-nodisplay", "NoDisplay=true\n"));
    // The program of this entry is python3 itself, so a plain comparison would match any Python
    // process; the case below expects none.
    writeFile(system + "/script.desktop", entryText("Some Script", "python3 /opt/script.py"));
    auto entries = readyIndex();

    const struct {
        const char* executable;
        const char* expectedId;
    } cases[] = {
        {"vettra-fixture-path", "byPath.desktop"},
        {"vettra-fixture-base", "byBase.desktop"},
        {"vettra-fixture-try", "byTryExec.desktop"},
        {"vettra-fixture-term", "<none>"},      // terminal applications are skipped
        {"vettra-fixture-nodisplay", "<none>"}, // so are entries not to be shown
        {"python3", "<none>"},                  // an interpreter says nothing about its script
        {"vettra-fixture-other", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        Sleeper process(bin, QString::fromUtf8(c.executable));
        // A failed start would be looked up as pid 0, which has no entry, and the cases that
        // expect none would pass for the wrong reason.
        ASSERT_GT(process.pid(), 0);
        EXPECT_EQ(idOf(entries->entryForExecutable(process.pid())), c.expectedId);
    }
    EXPECT_FALSE(entries->entryForExecutable(0));
    EXPECT_FALSE(entries->entryForExecutable(-1));
}

TEST_F(DesktopEntriesTest, NameRuleInLookupOrder) {
    writeFile(user + "/mine.desktop", entryText("Editor", "my-editor"));
    writeFile(system + "/a-editor.desktop", entryText("Editor", "their-editor"));
    writeFile(system + "/console.desktop", entryText("Myserver Console", "myserver-console"));
    writeFile(system + "/tool.desktop", entryText("Some Tool", "tool"));
    writeFile(system + "/term.desktop", entryText("Webserver", "ws", "Terminal=true\n"));
    // The same id in the user's folder overrides, and Hidden removes the entry entirely.
    writeFile(user + "/gone.desktop", entryText("Gone", "gone", "Hidden=true\n"));
    writeFile(system + "/gone.desktop", entryText("Gone", "gone"));
    auto entries = readyIndex();

    const struct {
        const char* processName;
        const char* expectedId;
    } cases[] = {
        {"editor", "mine.desktop"}, // user's folder first
        {"EDITOR", "mine.desktop"},
        {"myserver", "console.desktop"},           // entry name begins with the first word
        {"some tool --port 8080", "tool.desktop"}, // process name begins with the entry name
        {"webserver", "<none>"},
        {"gone", "<none>"},
        {"unrelated", "<none>"},
        {"", "<none>"},
        {" ", "<none>"},
    };
    // The blank names matter because an empty string begins every entry name, so a bare prefix
    // test would return the first entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processName);
        EXPECT_EQ(idOf(entries->entryForName(QString::fromUtf8(c.processName))), c.expectedId);
    }
    QStringList ids;
    for (const DesktopEntry& e : entries->entries())
        ids << e.id;
    // Seven files were written and four entries remain: the terminal entry and both files called
    // gone.desktop are left out. The user's entry comes before those of the system folder.
    EXPECT_EQ(ids,
              (QStringList{"mine.desktop", "a-editor.desktop", "console.desktop", "tool.desktop"}));
}

TEST_F(DesktopEntriesTest, FollowsChangesToTheFolders) {
    // The user's folder does not exist yet: creating it and adding an entry is noticed.
    writeFile(system + "/first.desktop", entryText("First", "first"));
    // The two assertions that follow fix the starting point, so the later waits can only succeed
    // through a change that the index noticed.
    auto entries = readyIndex();
    ASSERT_TRUE(entries->entryForName("first"));
    ASSERT_FALSE(entries->entryForName("later"));

    // This creates home as well as applications below it, so the change begins two levels above
    // the new file.
    writeFile(user + "/later.desktop", entryText("Later", "later"));
    // Asks again until the answer changes; the event loop runs in between, so that notifications
    // of the change can be delivered.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return entries->entryForName("later").has_value(); }, kWaitMs));
    QFile::remove(system + "/first.desktop");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !entries->entryForName("first").has_value(); }, kWaitMs));
}

TEST_F(DesktopEntriesTest, StandardFoldersFollowTheEnvironment) {
    // The environment belongs to the whole process, so the old values are saved and put back at
    // the end. The checks use EXPECT, which lets a failing test still reach that part.
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME"), oldDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", "/data/home");
    // Split at the colons this gives /one, a relative path, an empty part and /two/. The relative
    // and the empty part are dropped, and /two/ loses its trailing slash.
    qputenv("XDG_DATA_DIRS", "/one:relative/skipped::/two/");
    EXPECT_EQ(DesktopEntries::standardFolders(),
              (QStringList{"/data/home/applications", "/one/applications", "/two/applications"}));
    // Without the variable the two default system folders are used, still after the user's own.
    qunsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(DesktopEntries::standardFolders(),
              (QStringList{"/data/home/applications", "/usr/local/share/applications",
                           "/usr/share/applications"}));
    qputenv("XDG_DATA_HOME", oldHome);
    qputenv("XDG_DATA_DIRS", oldDirs);
}

TEST_F(DesktopEntriesTest, IconFromPathOrTheme) {
    const QString png = root.filePath("icon.png");
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(png));
    DesktopEntry entry;
    // An absolute path is read as an image file, so the test needs no icon theme. The cases after
    // it, a missing file, an unknown theme name and an empty name, must each give a null icon.
    entry.icon = png;
    EXPECT_FALSE(entry.loadIcon().isNull());
    entry.icon = root.filePath("missing.png");
    EXPECT_TRUE(entry.loadIcon().isNull());
    entry.icon = "vettra-no-such-theme-icon";
    EXPECT_TRUE(entry.loadIcon().isNull());
    entry.icon.clear();
    EXPECT_TRUE(entry.loadIcon().isNull());
}
