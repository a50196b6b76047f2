#include "stores/LoginItem.h"

#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <optional>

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

TEST_F(LoginItemTest, ExecSurvivesAwkwardPaths) {
    const QString paths[] = {
        QStringLiteral("/opt/My Apps/vettra"),
        QStringLiteral("/opt/a \"b\" $HOME `id` back\\slash 100% %f/vettra"),
        QStringLiteral("/opt/\\\\$$``\"\"%%/tab\there/new\nline/vettra"),
        QStringLiteral("/opt/ünï cødé/vettra"),
    };
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(LoginItem::setEnabled(true, path));
        const auto args = parseExec(entryValue("Exec"));
        ASSERT_TRUE(args) << entryValue("Exec").toStdString();
        EXPECT_EQ(*args, QStringList{path});
        EXPECT_EQ(entryValue("Exec"), LoginItem::execLine(path));

        if (!validator.isEmpty()) {
            QProcess validate;
            validate.start(validator, {LoginItem::entryPath()});
            ASSERT_TRUE(validate.waitForFinished(60000));
            EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
            // It reports problems on standard output and still exits 0 for some of them.
            EXPECT_EQ(validate.readAllStandardOutput(), QByteArray());
        }
    }
}

TEST_F(LoginItemTest, FailuresAreReported) {
    // A relative or empty executable would not launch at login.
    EXPECT_FALSE(LoginItem::setEnabled(true, QStringLiteral("vettra")));
    EXPECT_FALSE(LoginItem::setEnabled(true, QString()));
    EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));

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
