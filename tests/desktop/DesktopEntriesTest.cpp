/*
 * Tests the desktop entry code from plain text parsing up to matching live processes. The parsing
 * tests feed fixed strings to free functions. The fixture tests write .desktop files into a
 * temporary user and system folder, build an index over them with readyIndex, and compare ids
 * through idOf. Where a real process is needed, Sleeper runs a copy of sleep under a chosen name,
 * and Launched runs a shell script that prints the pids to examine. Entry files go to disk before
 * the index is built, except in the test about following changes, and a process must be seen
 * running before the index is asked about it.
 */
#include "desktop/DesktopEntries.h"
#include "platform/ProcessLaunch.h"

#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QHash>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <unistd.h>

using namespace vettra;

namespace {

constexpr int kWaitMs = 20000; // generous: the index is read on a busy pool under parallel ctest

// Missing parent folders are made first, so a test can write straight into a folder that does not
// exist yet. A failed open ends only this helper and marks the test failed; the calling test goes
// on. The text reaches the disk when the QFile closes at the end of the function.
void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// The extra text lands in the same [Desktop Entry] group, after the Icon line, so each key given
// there needs its own line end, as in "Terminal=true\n".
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
        // A test may start the same name more than once, and QFile::copy refuses to overwrite, so
        // an existing copy is reused. The copy keeps the permissions of /bin/sleep and can
        // therefore be executed.
        if (!QFile::exists(path))
            QFile::copy(QStringLiteral("/bin/sleep"), path);
        // The 600 seconds outlast kWaitMs many times over, so the process does not end by itself
        // during a check; the destructor ends it.
        process.start(path, {QStringLiteral("600")});
        process.waitForStarted(kWaitMs);
    }
    ~Sleeper() {
        process.kill();
        // Waiting also reaps the child. Without it the pid would linger as a zombie and still be
        // listed under /proc after the Sleeper is gone.
        process.waitForFinished(kWaitMs);
    }
    // Gives 0 when the program did not start, which is why callers assert a value above 0 before
    // they use it.
    qint64 pid() const { return process.processId(); }
    QString path;

private:
    QProcess process;
};

// Gives each test its own temporary tree. SetUp only computes the paths; the folders appear when
// writeFile or Sleeper first needs them, so a test can begin with no user folder at all.
class DesktopEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        user = root.filePath(QStringLiteral("home/applications"));
        system = root.filePath(QStringLiteral("system/applications"));
        bin = root.filePath(QStringLiteral("bin"));
    }

    // Builds an index with the user's folder before the system one, the order that decides ties
    // and overrides. isReady turns true some time after construction, so the wait runs the event
    // loop meanwhile. EXPECT is used because gtest's ASSERT macros cannot return from a function
    // that has a result.
    std::unique_ptr<DesktopEntries> readyIndex() {
        auto entries = std::make_unique<DesktopEntries>(QStringList{user, system});
        EXPECT_TRUE(QTest::qWaitFor([&] { return entries->isReady(); }, kWaitMs));
        return entries;
    }

    static QString idOf(const std::optional<DesktopEntry>& entry) {
        return entry ? entry->id : QStringLiteral("<none>");
    }

    // Removes the whole tree when the fixture is destroyed, including the program copies in bin.
    QTemporaryDir root;
    QString user, system, bin;
};

} // namespace

TEST(DesktopEntryParsing, ExecProgram) {
    // The program is the first word after leading blanks, with quotes and escapes undone: the Exec
    // text "/opt/a\"b" x, quotes included, gives /opt/a"b. A doubled percent sign becomes one,
    // while a field code such as %U is no program and leaves the result empty.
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
    // Case does not matter, and a version may follow the name: python3.11 and php8.2 count as
    // python and php do.
    for (const char* name : {"python", "python3", "Python3", "python3.11", "node", "nodejs", "ruby",
                             "perl", "java", "sh", "bash", "env", "deno", "bun", "php", "php8.2"})
        EXPECT_TRUE(isInterpreter(QString::fromUtf8(name))) << name;
    // Names that merely begin like an interpreter must not count: javac goes on with a letter
    // after java, not with a version.
    for (const char* name : {"nodemon", "firefox", "bashtop", "javac", "shotwell", "envoy", "code"})
        EXPECT_FALSE(isInterpreter(QString::fromUtf8(name))) << name;
}

TEST(DesktopEntryParsing, FieldsLocaleAndRejects) {
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.desktop"));
    // The text packs several rules together: a comment before the group, blanks around an equals
    // sign, and a second group whose Name and Exec must not replace the main ones. The file holds
    // my\sfiles, where \s stands for a space, so exec becomes "my files %U" and program, its first
    // word, is "my".
    writeFile(good, "# comment\n[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n"
                    "Name[de_AT]=Dateien AT\nExec=my\\sfiles %U\nTryExec = /usr/bin/files\n"
                    "Icon=org.example.Files\nTerminal=false\nNoDisplay=true\n"
                    "[Desktop Action new]\nName=Not this\nExec=other\n");
    // With no locales given, the plain Name is taken although translated ones are present.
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

    // Locales are tried in the order given. The file has no Name[de_CH], so the second case falls
    // to Name[de]; French has no translation at all and gets the plain Name.
    const struct {
        QStringList locales;
        const char* name;
    } locales[] = {
        {{"de_AT", "de"}, "Dateien AT"}, {{"de_CH", "de"}, "Dateien"}, {{"fr"}, "Files"}};
    for (const auto& c : locales) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDesktopEntry(good, "good.desktop", c.locales)->name, c.name);
    }

    // Each text breaks one requirement: the type, a name, the group header, or being text at all.
    // The binary case passes its length explicitly because it starts with a NUL byte, where a
    // plain C string would end.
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
    // A file that cannot be opened gives the same empty result as a rejected one.
    EXPECT_FALSE(parseDesktopEntry(dir.filePath("missing.desktop"), "missing.desktop", {}));
}

TEST_F(DesktopEntriesTest, MatchesARunningProcessByItsExecutable) {
    // The path is quoted in Exec, so this match also depends on the quotes being removed before
    // the comparison with the process's executable.
    writeFile(system + "/byPath.desktop",
              entryText("By Path", '"' + bin + "/vettra-fixture-path\" --x %U"));
    writeFile(system + "/byBase.desktop", entryText("By Base", "vettra-fixture-base %F"));
    // Exec names a program that is not run here, so only the TryExec path can produce this match.
    writeFile(system + "/byTryExec.desktop",
              entryText("By TryExec", "launcher-that-does-not-exist",
                        "TryExec=" + bin.toUtf8() + "/vettra-fixture-try\n"));
    writeFile(system + "/terminal.desktop",
              entryText("Terminal One", "vettra-fixture-term", "Terminal=true\n"));
    writeFile(system + "/nodisplay.desktop",
              entryText("Hidden One", "vettra-fixture-nodisplay", "NoDisplay=true\n"));
    // A process below is really called python3, the very program of this entry, so comparing names
    // alone would match them. The interpreter rule has to stop it.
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
    // The process lives for one round of the loop, so each lookup sees its own freshly started
    // executable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        Sleeper process(bin, QString::fromUtf8(c.executable));
        ASSERT_GT(process.pid(), 0);
        EXPECT_EQ(idOf(entries->entryForExecutable(process.pid())), c.expectedId);
    }
    // Pids that name no process yield no entry.
    EXPECT_FALSE(entries->entryForExecutable(0));
    EXPECT_FALSE(entries->entryForExecutable(-1));
}

TEST_F(DesktopEntriesTest, NameRuleInLookupOrder) {
    // Two entries share the name Editor; this one has to win because the user's folder is looked
    // through first.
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
    // Matching ignores case and works in both directions: "myserver" is the beginning of "Myserver
    // Console", and "some tool --port 8080" begins with "Some Tool". An empty or blank name
    // matches nothing, although every entry name begins with the empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processName);
        EXPECT_EQ(idOf(entries->entryForName(QString::fromUtf8(c.processName))), c.expectedId);
    }
    QStringList ids;
    for (const DesktopEntry& e : entries->entries())
        ids << e.id;
    // The list shows lookup order: the user's folder first, then the system folder. The terminal
    // entry and the hidden one are left out of the list itself, not just skipped when a name is
    // looked up.
    EXPECT_EQ(ids,
              (QStringList{"mine.desktop", "a-editor.desktop", "console.desktop", "tool.desktop"}));
}

TEST_F(DesktopEntriesTest, FollowsChangesToTheFolders) {
    // The user's folder does not exist yet: creating it and adding an entry is noticed.
    writeFile(system + "/first.desktop", entryText("First", "first"));
    auto entries = readyIndex();
    // Fixes the starting state, so that the waits below can succeed only through a change noticed
    // afterwards.
    ASSERT_TRUE(entries->entryForName("first"));
    ASSERT_FALSE(entries->entryForName("later"));

    writeFile(user + "/later.desktop", entryText("Later", "later"));
    // The wait runs the event loop, which gives the index the chance to notice the change and read
    // the folders again; asking once, right after the write, could still see the old contents.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return entries->entryForName("later").has_value(); }, kWaitMs));
    // Removal has to be noticed as well, so an entry must not outlive its file in the index.
    QFile::remove(system + "/first.desktop");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !entries->entryForName("first").has_value(); }, kWaitMs));
}

TEST_F(DesktopEntriesTest, StandardFoldersFollowTheEnvironment) {
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME"), oldDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", "/data/home");
    // Splits into /one, relative/skipped, an empty part and /two/. Only the absolute parts are
    // kept, and the trailing slash does not turn into a double one in /two/applications.
    qputenv("XDG_DATA_DIRS", "/one:relative/skipped::/two/");
    EXPECT_EQ(DesktopEntries::standardFolders(),
              (QStringList{"/data/home/applications", "/one/applications", "/two/applications"}));
    // With the variable unset, the two usual system folders take its place, /usr/local/share
    // before /usr/share.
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
    // The icon key holds either a path or a theme name. A missing file, an unknown theme name and
    // an empty key all give a null icon.
    DesktopEntry entry;
    entry.icon = png;
    EXPECT_FALSE(entry.loadIcon().isNull());
    entry.icon = root.filePath("missing.png");
    EXPECT_TRUE(entry.loadIcon().isNull());
    entry.icon = "vettra-no-such-theme-icon";
    EXPECT_TRUE(entry.loadIcon().isNull());
    entry.icon.clear();
    EXPECT_TRUE(entry.loadIcon().isNull());
}

TEST(ProcessLaunchParsing, ScopeApplicationIds) {
    const QString app = QStringLiteral("/user.slice/user-1000.slice/user@1000.service/app.slice/");
    // The unit's "app-" prefix and its last part, such as "-4312.scope", are dropped, and what
    // remains is read from each plain dash onwards. An escaped dash is not such a point:
    // gnome-firefox\x2desr gives gnome-firefox-esr and firefox-esr, but not esr. A group nested
    // below a scope still counts, while an app slice holding another kind of scope gives nothing.
    const struct {
        QString path;
        QStringList ids;
    } cases[] = {
        {app + "app-gnome-firefox\\x2desr-4312.scope", {"gnome-firefox-esr", "firefox-esr"}},
        {app + "app-org.kde.konsole-3c1f9a.scope", {"org.kde.konsole"}},
        {app + "app-flatpak-org.mozilla.firefox-77.scope",
         {"flatpak-org.mozilla.firefox", "org.mozilla.firefox"}},
        // A launcher that did not escape the id's dashes: every reading, longest first.
        {app + "app-gnome-gnome-calculator-12.scope",
         {"gnome-gnome-calculator", "gnome-calculator", "calculator"}},
        {app + "app-gnome-org.gnome.Terminal-99.scope/inner",
         {"gnome-org.gnome.Terminal", "org.gnome.Terminal"}},
        {app + "app-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service",
         {"org.gnome.Evolution-alarm-notify"}},
        {app + "app-org.gnome.Terminal.slice/vte-spawn-1f2e.scope", {}},
        {"/user.slice/user-1000.slice/session-2.scope", {}},
        {"/system.slice/ssh.service", {}},
        {"/", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(scopeApplicationIds(c.path), c.ids);
    }
}

// What the matching reads of the running processes: their names as the system keeps them, and
// which processes there are.
TEST_F(DesktopEntriesTest, ProcessNamesAndTheRunningProcesses) {
    // Kept outside the block so that the pid can be checked once its process is gone.
    qint64 ended = 0;
    {
        Sleeper gone(bin, QStringLiteral("vettra-gone"));
        ASSERT_GT(gone.pid(), 0);
        ended = gone.pid();
    } // killed and reaped
    // The kernel's limit cuts vettra-fixture-long-name after its second dash, since
    // "vettra-fixture-" is exactly 15 bytes. The name with blanks is 14 bytes long, so its change
    // comes from trimming and not from that limit.
    const struct {
        const char* label;
        const char* file;
        const char* name;
    } cases[] = {
        {"a short name whole", "vettra-short", "vettra-short"},
        {"cut to the 15 bytes the kernel keeps", "vettra-fixture-long-name", "vettra-fixture-"},
        {"surrounding blanks dropped", " vettra-blank ", "vettra-blank"},
    };
    for (const auto& c : cases) {
        Sleeper sleeper(bin, QString::fromUtf8(c.file));
        ASSERT_GT(sleeper.pid(), 0) << c.label;
        EXPECT_EQ(processShortName(sleeper.pid()), QString::fromUtf8(c.name)) << c.label;
        EXPECT_TRUE(runningProcessIds().contains(sleeper.pid())) << c.label;
    }
    // The machine hands pids out again (they wrap at pid_max), so the ended pid may already
    // name another process.
    const QString now = processShortName(ended);
    EXPECT_NE(now, QStringLiteral("vettra-gone")) << "the ended process is still there";
    // An empty name means the pid was not handed out again, and only then must it be missing from
    // the list.
    if (now.isEmpty()) {
        EXPECT_FALSE(runningProcessIds().contains(ended));
    }
    EXPECT_EQ(processShortName(0), QString());
}

TEST(ProcessLaunchParsing, CgroupPathAndEnvironment) {
    // The line starting "0::" is preferred even when it comes second, then the name=systemd
    // hierarchy. A hierarchy for a single controller, such as memory, says nothing about the
    // application and gives an empty path.
    const struct {
        QByteArray text;
        const char* path;
    } cgroups[] = {
        {"0::/user.slice/app-x-1.scope\n", "/user.slice/app-x-1.scope"},
        {"12:pids:/other\n1:name=systemd:/user.slice/app-y-2.scope\n", "/user.slice/app-y-2.scope"},
        {"1:name=systemd:/old\n0::/new\n", "/new"}, // the unified hierarchy wins
        {"4:memory:/docker/abc\n", ""},
        {"", ""},
    };
    for (const auto& c : cgroups) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(cgroupPath(c.text), QString::fromUtf8(c.path));
    }

    // Laid out like /proc/pid/environ, with NUL bytes between the entries. One variable's name is
    // the beginning of another's and the longer comes first, so a search by prefix alone would
    // return the wrong value.
    static const char text[] = "HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE_PID=42\0"
                               "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/a.desktop\0"
                               "EMPTY=";
    // The size is given because the text contains NUL bytes; the one subtracted is the terminator
    // the compiler adds.
    const QByteArray environment(text, sizeof text - 1);
    EXPECT_EQ(environValue(environment, "GIO_LAUNCHED_DESKTOP_FILE"),
              "/usr/share/applications/a.desktop");
    EXPECT_EQ(environValue(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID"), "42");
    // A variable set to nothing has an empty value, which differs from the missing result checked
    // below.
    EXPECT_EQ(environValue(environment, "EMPTY"), "");
    EXPECT_FALSE(environValue(environment, "GIO_LAUNCHED"));
    EXPECT_FALSE(environValue(environment, "BAMF_DESKTOP_FILE_HINT"));
}

namespace {

// A shell script started with extra environment; it prints the pids the test is to look at.
class Launched {
public:
    Launched(const QString& script, const QHash<QString, QString>& variables) {
        // Starts from the test's own environment, so the script still finds PATH, and the case's
        // variables replace any of the same name.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        // A group of its own, so that whatever the script starts ends with it.
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        process.waitForStarted(kWaitMs);
        // Reads the first pid at once, so every script has to print one before it waits for
        // anything.
        next();
    }
    ~Launched() {
        // The printed processes go first, then the whole group, then the shell through QProcess,
        // which also reaps it.
        for (qint64 one : pids)
            ::kill(pid_t(one), SIGKILL);
        // The check matters because a pid of 0 would make this kill(0), which signals the test's
        // own process group.
        if (process.processId() > 0)
            ::kill(-pid_t(process.processId()), SIGKILL);
        process.kill();
        process.waitForFinished(kWaitMs);
    }
    // The next pid the script prints (after a line on its input when it waits for one).
    qint64 next(bool answer = false) {
        if (answer)
            process.write("go\n");
        // Output can arrive in pieces, so this waits for a whole line and gives up on a timeout or
        // when the script ends.
        while (!process.canReadLine() && process.waitForReadyRead(kWaitMs)) {
        }
        // Text that is no number, or no line at all, becomes 0, which callers treat as failure and
        // which is not added to the list to kill.
        pid = process.readLine().trimmed().toLongLong();
        if (pid > 0)
            pids << pid;
        return pid;
    }
    // Waits until the process runs the program and sits waiting in it: a shell may not have
    // exec'd it yet, and in the middle of an exec the kernel already shows the new executable
    // but not yet its environment.
    bool runs(const QString& program) const {
        // /bin/sh is often a symbolic link, while /proc/pid/exe leads to the real file, so both
        // sides are resolved before they are compared.
        const QString canonical = QFileInfo(program).canonicalFilePath();
        const QString proc = QStringLiteral("/proc/%1/").arg(pid);
        // A file that cannot be read counts as empty, so a process that is gone keeps the
        // condition false until the time runs out.
        const auto read = [&](const char* file) {
            QFile f(proc + QLatin1String(file));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        return vettra::test::waitFor(
            [&] {
                const QByteArray stat = read("stat");
                // The name in parentheses may itself hold blanks or a closing parenthesis, so the
                // last one is searched for. In "42 (a b) S 1" it is at index 7, and the state
                // letter follows two places later, at 9.
                const qsizetype close = stat.lastIndexOf(')');
                const bool sleeping = close > 0 && stat.mid(close + 2, 1) == "S";
                return sleeping && !read("environ").isEmpty() &&
                       QFileInfo(proc + QStringLiteral("exe")).canonicalFilePath() == canonical;
            },
            kWaitMs);
    }
    qint64 pid = 0;

private:
    QProcess process;
    QList<qint64> pids;
};

// The unified cgroup hierarchy's folder of this process, where a test may make a scope of its
// own; empty where that is not allowed.
QString ownCgroupFolder() {
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    QString mountPoint;
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The number of optional fields before the lone dash varies, so the file system type is
        // found relative to the dash; the mount point has a fixed place, index 4.
        const qsizetype dash = fields.indexOf("-");
        if (dash > 0 && dash + 1 < fields.size() && fields.at(dash + 1) == "cgroup2")
            mountPoint = QString::fromUtf8(fields.at(4));
    }
    QFile own(QStringLiteral("/proc/self/cgroup"));
    if (mountPoint.isEmpty() || !own.open(QIODevice::ReadOnly))
        return {};
    const QString path = cgroupPath(own.readAll()).trimmed();
    // The cgroup path starts with a slash of its own, so joining gives a double one, which
    // cleanPath reduces.
    const QString folder = QDir::cleanPath(mountPoint + u'/' + path);
    // Moving a process means writing to cgroup.procs, so a folder where that file is not writable
    // is no use to the caller.
    return QFileInfo(folder + QStringLiteral("/cgroup.procs")).isWritable() ? folder : QString();
}

} // namespace

TEST_F(DesktopEntriesTest, ApplicationOfAProcessAsTheDesktopLaunchedIt) {
    // The programs of the first two entries are not run, so those entries can be reached only
    // through the environment marks and not through the executable.
    writeFile(system + "/org.vettra.Gio.desktop", entryText("Gio App", "gio-launcher-not-run"));
    writeFile(system + "/org.vettra.Bamf.desktop", entryText("Bamf App", "bamf-launcher-not-run"));
    writeFile(system + "/exe.desktop", entryText("Exe App", bin + "/vettra-fixture-exe"));
    auto entries = readyIndex();
    const DesktopIndex index = entries->snapshot();
    const QString gioFile = system + "/org.vettra.Gio.desktop";
    // The temporary Sleeper ends with this statement; what stays is the copied program on disk and
    // its path, for the scripts to run.
    const QString sleeper = Sleeper(bin, "vettra-fixture-plain").path; // a copy of sleep
    const QString exeProgram = Sleeper(bin, "vettra-fixture-exe").path;

    const QString shell = QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath();
    // Two script shapes recur. "echo $$; exec" keeps the pid, so the printed process becomes the
    // program and its parent is the test, which has no mark. "& echo $!; wait" prints a child
    // whose parent shell carries the same mark, so the mark counts as inherited. In the helper
    // case the trailing ":" keeps the inner shell from replacing itself with sleep, so parent and
    // child both run the shell.
    const struct {
        const char* what;
        QString script;
        QHash<QString, QString> env;
        QString runs; // the program the pid runs once the shell is done
        const char* expectedId;
    } cases[] = {
        {"GIO names the file and this very process",
         "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; echo $$; exec " + sleeper + " 600",
         {{"GIO_LAUNCHED_DESKTOP_FILE", gioFile}},
         sleeper,
         "org.vettra.Gio.desktop"},
        {"GIO names another process",
         "echo $$; exec " + sleeper + " 600",
         {{"GIO_LAUNCHED_DESKTOP_FILE", gioFile}, {"GIO_LAUNCHED_DESKTOP_FILE_PID", "1"}},
         sleeper,
         "<none>"},
        {"GIO's file by its id in another folder, launched by a parent without it",
         "echo $$; exec " + sleeper + " 600",
         {{"GIO_LAUNCHED_DESKTOP_FILE", "/elsewhere/applications/org.vettra.Gio.desktop"}},
         sleeper,
         "org.vettra.Gio.desktop"},
        {"a program started from inside the application inherits the mark only",
         sleeper + " 600 & echo $!; wait",
         {{"GIO_LAUNCHED_DESKTOP_FILE", gioFile}},
         sleeper,
         "<none>"},
        {"a helper running the application's own program belongs to it",
         "/bin/sh -c 'sleep 600; :' & echo $!; wait",
         {{"GIO_LAUNCHED_DESKTOP_FILE", gioFile}},
         shell,
         "org.vettra.Gio.desktop"},
        {"a file outside the index is never opened",
         "echo $$; exec " + sleeper + " 600",
         {{"GIO_LAUNCHED_DESKTOP_FILE", "/dev/zero"}, {"BAMF_DESKTOP_FILE_HINT", "/dev/zero"}},
         sleeper,
         "<none>"},
        {"BAMF's hint, launched by a parent without it",
         "echo $$; exec " + sleeper + " 600",
         {{"BAMF_DESKTOP_FILE_HINT", system + "/org.vettra.Bamf.desktop"}},
         sleeper,
         "org.vettra.Bamf.desktop"},
        {"BAMF's hint inherited",
         sleeper + " 600 & echo $!; wait",
         {{"BAMF_DESKTOP_FILE_HINT", system + "/org.vettra.Bamf.desktop"}},
         sleeper,
         "<none>"},
        {"the entry whose program is the executable, even below a marked parent",
         exeProgram + " 600 & echo $!; wait",
         {{"GIO_LAUNCHED_DESKTOP_FILE", gioFile}},
         exeProgram,
         "exe.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launched process(c.script, c.env);
        ASSERT_GT(process.pid, 0);
        // The pid is printed before the exec, so asking at once could examine the shell instead of
        // the program meant.
        ASSERT_TRUE(process.runs(c.runs));
        EXPECT_EQ(idOf(index.applicationOf(process.pid)), c.expectedId);
    }
    EXPECT_FALSE(index.applicationOf(0));
    EXPECT_FALSE(index.applicationOf(-1));
}

TEST_F(DesktopEntriesTest, ApplicationOfItsSystemdScope) {
    const QString cgroups = ownCgroupFolder();
    if (cgroups.isEmpty())
        GTEST_SKIP() << "no writable cgroup for a scope of our own here";
    writeFile(system + "/org.vettra.Scoped.desktop", entryText("Scoped App", "scoped-not-run"));
    auto entries = readyIndex();
    // The test's pid keeps runs side by side apart and also serves as the number dropped from the
    // unit name: what remains is read as vettra-org.vettra.Scoped and then org.vettra.Scoped, the
    // entry's id.
    const QString scope = cgroups + QStringLiteral("/app-vettra-org.vettra.Scoped-%1.scope")
                                        .arg(QCoreApplication::applicationPid());
    // In the cgroup file system, making a folder creates the group, and the kernel fills in its
    // cgroup.procs.
    ASSERT_TRUE(QDir().mkpath(scope));
    const auto moveInto = [&](qint64 pid) {
        QFile procs(scope + QStringLiteral("/cgroup.procs"));
        return procs.open(QIODevice::WriteOnly) && procs.write(QByteArray::number(pid)) > 0;
    };
    {
        // The launcher moves the application into its scope; whatever it starts is born there.
        const QString sleeper = Sleeper(bin, "vettra-fixture-plain").path;
        // The shell stops at "read line" after printing its pid, which leaves time to move it. If
        // the sleeper were started before the move, it would stay in the old cgroup and the last
        // check would prove nothing.
        Launched app("echo $$; read line; " + sleeper + " 600 & echo $!; wait", {});
        const qint64 appPid = app.pid;
        ASSERT_GT(appPid, 0);
        ASSERT_TRUE(moveInto(appPid));
        EXPECT_EQ(idOf(entries->snapshot().applicationOf(appPid)), "org.vettra.Scoped.desktop");
        ASSERT_GT(app.next(true), 0);
        ASSERT_TRUE(app.runs(sleeper));
        // The child shares the scope, but so does its parent, so the scope marks the parent as the
        // application and not the program it started.
        EXPECT_EQ(idOf(entries->snapshot().applicationOf(app.pid)), "<none>");
    }
    // A cgroup can be removed only when no process is left in it, so this comes after the block
    // whose end kills the script and its child.
    QDir().rmdir(scope);
}

TEST_F(DesktopEntriesTest, NameRuleAmongRunningApplicationsOnly) {
    // Both entries match the name "go"; neither may lend its icon while it does not run.
    writeFile(system + "/a-gopher.desktop", entryText("Gopher Browser", bin + "/gopher-browser"));
    writeFile(system + "/b-golf.desktop", entryText("Golf Scores", bin + "/golf-scores"));
    auto entries = readyIndex();
    // The snapshot fixes the installed entries, not the processes: the same index answers
    // differently below as programs start and end.
    const DesktopIndex index = entries->snapshot();
    ASSERT_EQ(idOf(index.entryForName("go")), "a-gopher.desktop"); // installed, first in order

    EXPECT_EQ(idOf(index.runningApplicationNamed("go")), "<none>");
    {
        Sleeper golf(bin, "golf-scores");
        ASSERT_GT(golf.pid(), 0);
        EXPECT_EQ(idOf(index.runningApplicationNamed("go")), "b-golf.desktop");
        // Only the first word, "go", is the beginning of "Golf Scores", so arguments after the
        // name do not prevent the match.
        EXPECT_EQ(idOf(index.runningApplicationNamed("go run main.go")), "b-golf.desktop");
        Sleeper gopher(bin, "gopher-browser");
        ASSERT_GT(gopher.pid(), 0);
        // With both running, lookup order decides.
        EXPECT_EQ(idOf(index.runningApplicationNamed("go")), "a-gopher.desktop");
        // Both applications run here, yet neither name begins with "gofmt", so sharing the first
        // two letters is not enough.
        EXPECT_EQ(idOf(index.runningApplicationNamed("gofmt")), "<none>");
        EXPECT_EQ(idOf(index.runningApplicationNamed("")), "<none>");
    }
    // Both Sleepers ended with the block, so the name is without a match again.
    EXPECT_EQ(idOf(index.runningApplicationNamed("go")), "<none>");
}
