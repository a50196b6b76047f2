#include "stores/LoginItem.h"

#include "AsNobody.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vettra;

namespace {

// Reads an Exec value back the way a launcher does: string escapes first, then the quoting of
// arguments, then field codes (only %% here). Nothing when the line breaks the rules.
std::optional<QStringList> parseExec(const QString& value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size())
            return std::nullopt;
        switch (value[i].unicode()) {
        case 's':
            unescaped += u' ';
            break;
        case 'n':
            unescaped += u'\n';
            break;
        case 't':
            unescaped += u'\t';
            break;
        case 'r':
            unescaped += u'\r';
            break;
        case '\\':
            unescaped += u'\\';
            break;
        default:
            return std::nullopt;
        }
    }
    QStringList args;
    QString current;
    bool inArg = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (c == u' ') {
            if (inArg)
                args.append(current);
            current.clear();
            inArg = false;
        } else if (c == u'"') {
            inArg = true;
            for (++i;; ++i) {
                if (i == unescaped.size())
                    return std::nullopt;
                const QChar q = unescaped[i];
                if (q == u'"')
                    break;
                if (q == u'\\') {
                    if (++i == unescaped.size())
                        return std::nullopt;
                    const QChar e = unescaped[i];
                    if (e != u'"' && e != u'`' && e != u'$' && e != u'\\')
                        return std::nullopt;
                    current += e;
                } else if (q == u'"' || q == u'`' || q == u'$') {
                    return std::nullopt; // must have been escaped
                } else {
                    current += q;
                }
            }
        } else {
            inArg = true;
            current += c;
        }
    }
    if (inArg)
        args.append(current);
    for (QString& arg : args) {
        QString out;
        for (qsizetype i = 0; i < arg.size(); ++i) {
            if (arg[i] == u'%') {
                if (i + 1 == arg.size() || arg[i + 1] != u'%')
                    return std::nullopt; // a field code, which the entry never uses
                ++i;
            }
            out += arg[i];
        }
        arg = out;
    }
    return args;
}

QString entryValue(const QString& key) {
    QFile f(LoginItem::entryPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key.toUtf8() + "="))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return {};
}

void writeEntry(const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(LoginItem::entryPath()).absolutePath()));
    QFile f(LoginItem::entryPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override { QDir(test::configHome() + "/autostart").removeRecursively(); }
    void TearDown() override { QDir(test::configHome() + "/autostart").removeRecursively(); }
};

TEST_F(LoginItemTest, EntryLivesInTheAutostartFolder) {
    EXPECT_EQ(LoginItem::entryPath(), test::configHome() + "/autostart/vettra.desktop");
}

TEST_F(LoginItemTest, EnabledExactlyWhenTheEntryRunsAtLogin) {
    struct Case {
        const char* name;
        std::optional<QByteArray> entry;
        bool enabled;
    };
    const QByteArray head = "[Desktop Entry]\nType=Application\nName=Vettra\nExec=/bin/true\n";
    const Case cases[] = {
        {"no entry", std::nullopt, false},
        {"plain entry", head, true},
        {"switched on", head + "X-GNOME-Autostart-enabled=true\n", true},
        {"hidden", head + "Hidden=true\n", false},
        {"hidden with spaces", head + "Hidden = true\n", false},
        {"not hidden", head + "Hidden=false\n", true},
        {"switched off", head + "X-GNOME-Autostart-enabled=false\n", false},
        {"hidden in another group only", head + "[Desktop Action x]\nHidden=true\n", true},
        {"no entry group", "Type=Application\nExec=/bin/true\n", false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(LoginItem::entryPath());
        if (c.entry)
            writeEntry(*c.entry);
        EXPECT_EQ(LoginItem::isEnabled(), c.enabled);
    }

    // An entry that cannot be read (a folder in its place) is off.
    QFile::remove(LoginItem::entryPath());
    ASSERT_TRUE(QDir().mkpath(LoginItem::entryPath()));
    EXPECT_FALSE(LoginItem::isEnabled());
}

TEST_F(LoginItemTest, SwitchingOnAndOff) {
    ASSERT_TRUE(LoginItem::setEnabled(true));
    EXPECT_TRUE(LoginItem::isEnabled());
    // The running executable, by its absolute path.
    const auto args = parseExec(entryValue("Exec"));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, QStringList{QCoreApplication::applicationFilePath()});
    EXPECT_TRUE(QFileInfo(args->first()).isAbsolute());

    // Switching on again replaces the entry, including one the user had hidden.
    writeEntry("[Desktop Entry]\nType=Application\nName=Vettra\nExec=/old\nHidden=true\n");
    ASSERT_TRUE(LoginItem::setEnabled(true));
    EXPECT_TRUE(LoginItem::isEnabled());

    ASSERT_TRUE(LoginItem::setEnabled(false));
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
    // Off when already off is no failure.
    EXPECT_TRUE(LoginItem::setEnabled(false));
    // No temporary file is left behind.
    EXPECT_TRUE(QDir(test::configHome() + "/autostart")
                    .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// A program that leaves a mark beside itself when it runs, at the given path.
void writeMarkingProgram(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("#!/bin/sh\n: > \"$0.started\"\n");
    f.close();
    ASSERT_TRUE(
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

TEST_F(LoginItemTest, ExecOfAwkwardPathsPassesTheRulesAndStartsThroughGLib) {
    const QString root = test::configHome() + "/programs";
    const QString folders[] = {
        QStringLiteral("My Apps"),
        QStringLiteral("a \"b\" $HOME `id` back\\slash 100% %f"),
        QStringLiteral("\\\\$$``\"\"%%/tab\there/new\nline"),
        QStringLiteral("ünï cødé"),
        QStringLiteral("50%"),
    };
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    const QString gio = QStandardPaths::findExecutable("gio");
    ASSERT_FALSE(gio.isEmpty()) << "gio (libglib2.0-bin) is needed to launch the entry";
    for (const QString& folder : folders) {
        const QString path = root + "/" + folder + "/vettra";
        SCOPED_TRACE(path.toStdString());
        writeMarkingProgram(path);
        ASSERT_TRUE(LoginItem::setEnabled(true, path));
        const auto args = parseExec(entryValue("Exec"));
        ASSERT_TRUE(args) << entryValue("Exec").toStdString();
        // The path itself, or (with a % in it) the path handed to env.
        EXPECT_EQ(args->last(), path);
        EXPECT_TRUE(args->size() == 1 || *args == (QStringList{"/usr/bin/env", path}))
            << args->join(" | ").toStdString();
        EXPECT_EQ(entryValue("Exec"), LoginItem::execLine(path));

        if (!validator.isEmpty()) {
            QProcess validate;
            validate.start(validator, {LoginItem::entryPath()});
            ASSERT_TRUE(validate.waitForFinished(60000));
            EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
            // It reports problems on standard output and still exits 0 for some of them.
            EXPECT_EQ(validate.readAllStandardOutput(), QByteArray());
        }

        // GLib's launcher, as a GNOME session starts autostart entries.
        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        env.remove("DISPLAY");
        launch.setProcessEnvironment(env);
        launch.start(gio, {"launch", LoginItem::entryPath()});
        ASSERT_TRUE(launch.waitForFinished(60000));
        EXPECT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
        EXPECT_TRUE(test::waitFor([&] { return QFileInfo::exists(path + ".started"); }, 20000));
    }
}

// Whether systemd's generator, which starts autostart entries in systemd user sessions (GNOME,
// Plasma), makes a unit of the entry: nothing when the generator is not installed.
std::optional<bool> sessionStartsTheEntry() {
    const QString generator =
        QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator");
    if (!QFileInfo(generator).isExecutable())
        return std::nullopt;
    QTemporaryDir units;
    if (!units.isValid())
        return std::nullopt;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", test::configHome());
    env.insert("XDG_CONFIG_DIRS", "/nonexistent");
    run.setProcessEnvironment(env);
    run.start(generator, {units.path(), units.path(), units.path()});
    if (!run.waitForFinished(60000) || run.exitCode() != 0)
        return std::nullopt;
    return QFileInfo::exists(units.path() + "/app-vettra@autostart.service");
}

TEST_F(LoginItemTest, TheSessionSkipsTheEntryOnceTheProgramIsGone) {
    if (!sessionStartsTheEntry())
        GTEST_SKIP() << "systemd-xdg-autostart-generator (systemd) is needed to read the entry";
    const QString root = test::configHome() + "/uninstalled";
    // Also a path with a %, which the entry hands to env: the session finds env in any case.
    for (const QString& folder :
         {QStringLiteral("bin"), QStringLiteral("50%"), QStringLiteral("My Apps")}) {
        const QString path = root + "/" + folder + "/vettra";
        SCOPED_TRACE(path.toStdString());
        writeMarkingProgram(path);
        ASSERT_TRUE(LoginItem::setEnabled(true, path));
        EXPECT_EQ(entryValue("TryExec"), path);
        EXPECT_EQ(sessionStartsTheEntry(), true);
        // Uninstalled: the entry stays behind, and is passed over.
        ASSERT_TRUE(QFile::remove(path));
        EXPECT_TRUE(LoginItem::isEnabled());
        EXPECT_EQ(sessionStartsTheEntry(), false);
    }
}

TEST_F(LoginItemTest, AnEntryThatIsNotARegularFileIsNotReadOrWaitedOn) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(LoginItem::entryPath()).absolutePath()));
    // A FIFO: opening it to read would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo(QFile::encodeName(LoginItem::entryPath()).constData(), 0600), 0);
    EXPECT_FALSE(LoginItem::isEnabled());
    ASSERT_TRUE(QFile::remove(LoginItem::entryPath()));
    // Endless bytes.
    ASSERT_TRUE(QFile::link("/dev/zero", LoginItem::entryPath()));
    EXPECT_FALSE(LoginItem::isEnabled());
    ASSERT_TRUE(QFile::remove(LoginItem::entryPath()));

    // Switched on, an entry would be renamed over what the link points to: refused. (A FIFO of
    // the test's own, so that a fault here cannot replace a device of the system.)
    const QString fifo = test::configHome() + "/entry-fifo";
    QFile::remove(fifo);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(fifo, LoginItem::entryPath()));
    const QString program = test::configHome() + "/programs/fifo/vettra";
    writeMarkingProgram(program);
    EXPECT_FALSE(LoginItem::setEnabled(true, program));
    EXPECT_EQ(LoginItem::problem(),
              QString(LoginItem::entryPath()).replace(QDir::homePath(), "~") + " is a FIFO");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(LoginItem::isEnabled());
    ASSERT_TRUE(QFile::remove(fifo));
}

TEST_F(LoginItemTest, AFailedChangeSaysWhyUntilOneGoesThrough) {
    const QString program = test::configHome() + "/programs/readonly/vettra";
    writeMarkingProgram(program);
    ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::Permissions(0x7755)));
    const QString folder = QFileInfo(LoginItem::entryPath()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto home = QFile::permissions(test::configHome());
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home | QFileDevice::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::Permissions(0x5555)));
    const QString shown = QString(folder).replace(QDir::homePath(), QStringLiteral("~"));
    {
        test::AsNobody nobody;
        ASSERT_TRUE(nobody.ok);
        EXPECT_FALSE(LoginItem::setEnabled(true, program));
        EXPECT_EQ(LoginItem::problem(), shown + " is read-only");
        EXPECT_FALSE(LoginItem::isEnabled());
    }
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
    {
        test::AsNobody nobody;
        ASSERT_TRUE(nobody.ok);
        // Put right: no longer said, before any change is tried.
        EXPECT_EQ(LoginItem::problem(), QString());
        EXPECT_TRUE(LoginItem::setEnabled(true, program));
        EXPECT_EQ(LoginItem::problem(), QString());
    }
    // A folder in the entry's place.
    ASSERT_TRUE(QFile::remove(LoginItem::entryPath()));
    ASSERT_TRUE(QDir().mkpath(LoginItem::entryPath()));
    EXPECT_FALSE(LoginItem::setEnabled(true, program));
    EXPECT_EQ(LoginItem::problem(),
              QString(LoginItem::entryPath()).replace(QDir::homePath(), "~") + " is a folder");
    ASSERT_TRUE(QFile::setPermissions(test::configHome(), home));
}

TEST_F(LoginItemTest, TheEntryNamesAProgramThatIsThere) {
    const QString root = test::configHome() + "/install";
    const QString upgraded = root + "/bin/vettra";
    const QString installed = root + "/usr/bin/vettra";
    writeMarkingProgram(upgraded);
    writeMarkingProgram(installed);
    const QByteArray gone = QFile::encodeName(root + "/gone/vettra");
    const QByteArray notUtf8 = QFile::encodeName(root) + "/caf\xe9/vettra";
    {
        // A real program under a name that is not UTF-8, so that only the encoding rules it out.
        const QByteArray folder = QFile::encodeName(root) + "/caf\xe9";
        ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
        const int fd = ::open(notUtf8.constData(), O_WRONLY | O_CREAT | O_EXCL, 0700);
        ASSERT_GE(fd, 0);
        const char script[] = "#!/bin/sh\n";
        ASSERT_EQ(::write(fd, script, sizeof script - 1), ssize_t(sizeof script - 1));
        ::close(fd);
    }
    struct Case {
        const char* name;
        QByteArray running;
        QStringList installed;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"still there", QFile::encodeName(upgraded), {installed}, upgraded},
        {"replaced by an upgrade",
         QFile::encodeName(upgraded) + " (deleted)",
         {installed},
         upgraded},
        {"removed, installed elsewhere",
         gone + " (deleted)",
         {"/nonexistent/vettra", installed},
         installed},
        {"not UTF-8, installed elsewhere", notUtf8, {installed}, installed},
        {"not UTF-8 and nothing installed", notUtf8, {"/nonexistent/vettra"}, std::nullopt},
        {"removed and nothing installed", gone + " (deleted)", {}, std::nullopt},
        {"unknown", {}, {installed}, installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoginItem::programPath(c.running, c.installed), c.expected);
    }
}

TEST_F(LoginItemTest, AnExecutableReplacedWhileRunningIsNamedByItsPath) {
    const QString program = test::configHome() + "/upgrade/bin/vettra";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).absolutePath()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VETTRA_LOGIN_ITEM_PROBE), program));
    QProcess probe;
    probe.start(program, {});
    ASSERT_TRUE(probe.waitForStarted(10000));
    ASSERT_TRUE(test::waitFor([&] { return probe.canReadLine(); }, 20000));
    EXPECT_EQ(probe.readLine(), "ready\n");

    // The upgrade: a new file renamed over the old one, so the running one is "(deleted)".
    ASSERT_TRUE(QFile::copy(QStringLiteral(VETTRA_LOGIN_ITEM_PROBE), program + ".new"));
    ASSERT_EQ(::rename(QFile::encodeName(program + ".new").constData(),
                       QFile::encodeName(program).constData()),
              0);
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(probe.processId()));
    EXPECT_TRUE(exe.endsWith(" (deleted)")) << exe.toStdString();

    probe.write("go\n");
    ASSERT_TRUE(probe.waitForFinished(20000));
    EXPECT_EQ(probe.exitCode(), 0) << "switching on failed";
    EXPECT_TRUE(LoginItem::isEnabled());
    const auto args = parseExec(entryValue("Exec"));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, QStringList{program});
}

TEST_F(LoginItemTest, FailuresAreReported) {
    // A relative or empty executable would not launch at login.
    EXPECT_FALSE(LoginItem::setEnabled(true, QStringLiteral("vettra")));
    EXPECT_FALSE(LoginItem::setEnabled(true, QString()));
    // env, which carries a path with a %, would read one with an = as a variable to set.
    EXPECT_FALSE(LoginItem::setEnabled(true, QStringLiteral("/opt/a=b%c/vettra")));
    EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
    EXPECT_EQ(LoginItem::problem(), "Vettra's path cannot be written in an entry");

    // The autostart folder cannot be made where a regular file stands, even by root.
    QFile blocker(test::configHome() + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(LoginItem::setEnabled(true, QStringLiteral("/usr/bin/vettra")));
    EXPECT_FALSE(LoginItem::isEnabled());
    ASSERT_TRUE(QFile::remove(blocker.fileName()));

    // A folder in the entry's place can be neither replaced nor removed as a file.
    ASSERT_TRUE(QDir().mkpath(LoginItem::entryPath() + "/inside"));
    EXPECT_FALSE(LoginItem::setEnabled(true, QStringLiteral("/usr/bin/vettra")));
    EXPECT_FALSE(LoginItem::setEnabled(false));
    EXPECT_TRUE(QFileInfo(LoginItem::entryPath()).isDir());
}

} // namespace
