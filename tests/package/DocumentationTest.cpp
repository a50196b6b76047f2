// The manual pages and the AppStream entry: they render cleanly, they name what the programs
// offer, and the software centre's entry points at the desktop entry and the version we ship.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

struct Result {
    int status = -1;
    QString out;
    QString err;
};

Result run(const QString& program, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("MANPAGER"));
    env.remove(QStringLiteral("PAGER"));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Result r;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

QString manPage(const char* name) {
    return QStringLiteral(VETTRA_MAN_DIR "/") + QLatin1String(name);
}

// The page as a reader sees it, with groff's warnings on. man itself now and then loses track of
// one of the programs of its pipeline on a loaded machine ("waitpid failed"), which says nothing
// of the page: that run is made once more.
Result renderedPage(const QString& path) {
    Result r = run(QStringLiteral("man"), {"--warnings", "-l", path});
    if (r.err.contains(QLatin1String("waitpid failed")))
        r = run(QStringLiteral("man"), {"--warnings", "-l", path});
    return r;
}

// The sections of a rendered page by heading, each on one line: the line breaks of the layout and
// the hyphens it adds are undone so that words can be searched for.
QHash<QString, QString> sections(const QString& rendered) {
    QHash<QString, QString> byHeading;
    QString heading;
    static const QRegularExpression headingLine(QStringLiteral("^[A-Z][A-Z ]+$"));
    for (const QString& line : rendered.split(u'\n')) {
        if (headingLine.match(line).hasMatch())
            heading = line;
        else
            byHeading[heading] += line + QLatin1Char('\n');
    }
    for (QString& text : byHeading) {
        text.replace(QChar(0x2010), u'-').replace(QChar(0x2212), u'-');
        text.replace(QRegularExpression(QStringLiteral("-\\n\\s*")), QStringLiteral("-"));
        text.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
        text.append(QLatin1Char(' '));
    }
    return byHeading;
}

TEST(ManPages, RenderWithoutWarnings) {
    for (const char* page : {"vettra.1", "vettra-cli.1", "vettra.1.gz", "vettra-cli.1.gz"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(QFileInfo::exists(manPage(page)));
        const Result r = renderedPage(manPage(page));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, QString()) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("NAME"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("EXIT STATUS"))) << r.out.toStdString();
    }
}

// Each command, option and exit status of vettra-cli --help is described in its section of
// vettra-cli(1).
TEST(ManPages, CliPageDescribesEveryCommandOptionAndStatusOfTheHelp) {
    const Result help = run(QStringLiteral(VETTRA_CLI), {"--help"});
    ASSERT_EQ(help.status, 0);
    const Result page = renderedPage(manPage("vettra-cli.1"));
    ASSERT_EQ(page.status, 0) << page.err.toStdString();
    const QHash<QString, QString> section = sections(page.out);

    struct Kind {
        const char* what;
        QRegularExpression inHelp;
        QString section;
    };
    const std::vector<Kind> kinds = {
        {"command", QRegularExpression(QStringLiteral("(?m)^  ([a-z]+)(?: [A-Z.]+)?  ")),
         QStringLiteral("COMMANDS")},
        {"option", QRegularExpression(QStringLiteral("(--[a-z][a-z-]*|-[a-zA-Z]\\b)")),
         QStringLiteral("OPTIONS")},
        {"exit status", QRegularExpression(QStringLiteral("\\b([0-9]) (?:when|for)\\b")),
         QStringLiteral("EXIT STATUS")},
    };
    for (const Kind& kind : kinds) {
        QStringList found;
        for (const QRegularExpressionMatch& m : kind.inHelp.globalMatch(help.out))
            if (!found.contains(m.captured(1)))
                found.append(m.captured(1));
        EXPECT_FALSE(found.isEmpty()) << kind.what;
        const QString text = section.value(kind.section);
        for (const QString& word : found)
            EXPECT_TRUE(text.contains(QLatin1Char(' ') + word + QLatin1Char(' ')) ||
                        text.contains(QLatin1Char(' ') + word + QLatin1Char(',')) ||
                        text.contains(QLatin1Char(' ') + word + QLatin1Char('=')))
                << kind.what << " " << word.toStdString() << " is missing from "
                << kind.section.toStdString() << " of vettra-cli(1):\n"
                << text.toStdString();
    }
}

struct Metainfo {
    QString id;
    QString launchable;
    QString newestRelease;
};

Metainfo readMetainfo(const QString& path) {
    QFile file(path);
    Metainfo info;
    if (!file.open(QIODevice::ReadOnly))
        return info;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"id" && info.id.isEmpty())
            info.id = xml.readElementText();
        else if (xml.name() == u"launchable")
            info.launchable = xml.readElementText();
        else if (xml.name() == u"release" && info.newestRelease.isEmpty())
            info.newestRelease = xml.attributes().value(QLatin1String("version")).toString();
    }
    return info;
}

TEST(AppStream, EntryNamesTheDesktopEntryAndTheVersionWeShip) {
    const QString path = QStringLiteral(VETTRA_METAINFO);
    const Metainfo info = readMetainfo(path);
    // Software centres find the file by its id.
    EXPECT_EQ(QFileInfo(path).fileName(), info.id + QStringLiteral(".metainfo.xml"));
    EXPECT_EQ(info.launchable, QFileInfo(QStringLiteral(VETTRA_DESKTOP_ENTRY)).fileName());
    // The releases list starts with the newest, which is this version.
    EXPECT_EQ(info.newestRelease, QStringLiteral(VETTRA_VERSION));
}

} // namespace
