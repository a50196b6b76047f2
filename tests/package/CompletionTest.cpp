// The shell completions of vettra-cli, loaded into real bash, zsh and fish: they parse, they offer
// the commands and options that --help names, and for kill the ports that are listening now, as
// the vettra-cli of the command line sees them.
#include "ListenerChild.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vettra::test::ListenerChild;

namespace {

// Set by the build as a string literal. The zsh driver gets the directory whole, while bash and
// fish get a single file from it through completionFile().
const QString completionDir = QStringLiteral(VETTRA_COMPLETION_DIR);

enum class Shell { Bash, Zsh, Fish };

// The result is used both as the program to start in FileParses and as the suffix of the test
// names, so it has to be an executable name made of characters that GoogleTest accepts there.
const char* shellName(Shell shell) {
    switch (shell) {
    case Shell::Bash:
        return "bash";
    case Shell::Zsh:
        return "zsh";
    case Shell::Fish:
        return "fish";
    }
    // The switch has no default, so a compiler that checks enum switches can point at a shell
    // added without a name; this return covers values outside the enum.
    return "";
}

// The zsh file has no extension and starts with an underscore, as zsh expects of completion
// functions that it autoloads by file name.
QString completionFile(Shell shell) {
    switch (shell) {
    case Shell::Bash:
        return completionDir + QStringLiteral("/vettra-cli.bash");
    case Shell::Zsh:
        return completionDir + QStringLiteral("/_vettra-cli");
    case Shell::Fish:
        return completionDir + QStringLiteral("/vettra-cli.fish");
    }
    return {};
}

// Check finished before anything else: the exit code means something only after a normal exit, and
// empty output may just come from a shell that never started.
struct ShellRun {
    bool finished = false;
    int status = -1;
    QString out;
    QString err;
};

// Runs a shell with vettra-cli of the build first on PATH, in workDir.
ShellRun runShell(const QString& program, const QStringList& arguments, const QString& workDir) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The build's directory goes in front, so a vettra-cli installed on the system cannot answer
    // instead; the inherited PATH stays behind it for the other programs that the scripts call.
    env.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(VETTRA_CLI)).absolutePath() +
                                           QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    // A wide terminal leaves room for a candidate and its description on one line, which the
    // column parsing in complete() depends on.
    env.insert(QStringLiteral("COLUMNS"), QStringLiteral("200"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.start(program, arguments);
    ShellRun r;
    // False for a shell that did not start, ran past 90 seconds or crashed. The exit status is
    // looked at only once the process has ended.
    r.finished = process.waitForFinished(90000) && process.exitStatus() == QProcess::NormalExit;
    if (!r.finished)
        process.kill();
    // Reaps a shell that was just killed, so that what it wrote before can still be read; for one
    // that has already ended this returns at once.
    process.waitForFinished(5000);
    r.status = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// Candidates are a set because their order and repeats do not matter to the tests; the run is kept
// so that a failure can show stderr.
struct Offer {
    ShellRun run;
    QSet<QString> candidates; // what the shell would insert
    QString listing;          // the candidates with their descriptions, as the shell shows them
};

// What the shell offers for the command line words (the last one is the word being completed).
Offer complete(Shell shell, const QStringList& words, const QString& workDir) {
    Offer offer;
    switch (shell) {
    case Shell::Bash: {
        // The words arrive as COMP_WORDS; the function fills COMPREPLY.
        const QString script = QStringLiteral(
            "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vettra_cli; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"");
        // With -c, bash takes the next argument as $0 and the rest as $1 onwards, so the
        // completion file is $0 and "$@" is exactly the words. For vettra-cli, kill and an empty
        // word, $# is 3 and COMP_CWORD is 2, the index of the empty word.
        offer.run = runShell(
            QStringLiteral("bash"),
            QStringList{"--norc", "--noprofile", "-c", script, completionFile(shell)} + words,
            workDir);
        // printf still prints one empty line when COMPREPLY is empty; skipping empty parts keeps
        // that from counting as a candidate.
        for (const QString& line : offer.run.out.split(u'\n', Qt::SkipEmptyParts))
            offer.candidates.insert(line);
        offer.listing = offer.run.out;
        break;
    }
    case Shell::Fish: {
        const QString script = QStringLiteral("source $argv[1]; complete -C $argv[2]");
        // Joining with spaces turns an empty last word into a trailing space, as in "vettra-cli
        // kill ", which tells fish that a new word begins. Words that contain spaces would not
        // survive this.
        offer.run = runShell(QStringLiteral("fish"),
                             {"--no-config", "-c", script, completionFile(shell), words.join(u' ')},
                             workDir);
        // fish prints a candidate, a tab and its description; a line without a tab is taken whole.
        for (const QString& line : offer.run.out.split(u'\n', Qt::SkipEmptyParts))
            offer.candidates.insert(line.section(u'\t', 0, 0));
        offer.listing = offer.run.out;
        break;
    }
    case Shell::Zsh: {
        // -f skips the user's startup files. The driver script receives the completion directory
        // and the command line as one string, and its output is terminal text, not a plain list.
        offer.run = runShell(QStringLiteral("zsh"),
                             {"-f", QStringLiteral(VETTRA_TEST_SOURCE_DIR) + "/complete.zsh",
                              completionDir, words.join(u' ')},
                             workDir);
        // The terminal's text without its control sequences; the lines that repeat the command
        // line are the shell's echo, the others are the listing.
        static const QRegularExpression controls(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]"));
        QString text = offer.run.out;
        text.remove(controls);
        for (const QString& line :
             text.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
            // A line with any of these words is dropped whole, so a name that a test looks for in
            // the zsh listing must not contain them.
            if (line.contains(QStringLiteral("vettra-cli")) ||
                line.contains(QStringLiteral("DONE")) || line.contains(QStringLiteral("READY")))
                continue;
            offer.listing += line + QLatin1Char('\n');
            // A candidate stands at the start of a column; "--" leads its description.
            for (const QString& cell : line.split(QStringLiteral("  "), Qt::SkipEmptyParts)) {
                // Columns are at least two spaces apart: "8080   -- name" splits into "8080" and "
                // -- name". Trimming removes the odd space, and the first words are then 8080,
                // which is kept, and "--", which is skipped.
                const QString word = cell.trimmed().section(u' ', 0, 0);
                if (!word.isEmpty() && word != QStringLiteral("--"))
                    offer.candidates.insert(word);
            }
        }
        break;
    }
    }
    return offer;
}

// All three values go in through one arg() call, so a percent sign and digit inside a listing are
// not taken for a placeholder.
QString describe(const Offer& offer) {
    return QStringLiteral("offered: [%1]\nlisting:\n%2\nstderr:\n%3")
        .arg(QStringList(offer.candidates.values()).join(QStringLiteral(", ")), offer.listing,
             offer.run.err);
}

// The commands and long options that vettra-cli --help names.
QStringList helpWords(const QRegularExpression& pattern) {
    // The pattern needs one capture group, whose text is returned without repeats in the order of
    // the help. A program that fails to run gives an empty list, so callers assert that it is not
    // empty before looping over it.
    QProcess process;
    process.start(QStringLiteral(VETTRA_CLI), {"--help"});
    process.waitForFinished(30000);
    QStringList words;
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    for (const QRegularExpressionMatch& m : pattern.globalMatch(help))
        if (!words.contains(m.captured(1)))
            words.append(m.captured(1));
    return words;
}

// Each test gets its own temporary directory, which serves as the shell's working directory and
// holds the renamed listeners. A failed assertion in SetUp() keeps the test body from running.
class Completion : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override { ASSERT_TRUE(work.isValid()); }
    QTemporaryDir work;
};

TEST_P(Completion, FileParses) {
    const Shell shell = GetParam();
    const QStringList check = shell == Shell::Bash  ? QStringList{"-n"}
                              : shell == Shell::Zsh ? QStringList{"-n"}
                                                    : QStringList{"--no-execute"};
    const ShellRun r = runShell(QString::fromLatin1(shellName(shell)),
                                check + QStringList{completionFile(shell)}, work.path());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    // Checked besides the status because a shell can print a warning and still exit with 0.
    EXPECT_EQ(r.err, QString()) << r.err.toStdString();
}

TEST_P(Completion, OffersEveryCommandAndOptionOfTheHelp) {
    const Shell shell = GetParam();
    // Matches a line indented by exactly two spaces with a lower-case word, an optional upper-case
    // argument and two more spaces: "  kill PORT...  Stop" yields kill.
    const QStringList commands =
        helpWords(QRegularExpression(QStringLiteral("(?m)^  ([a-z]+)(?: [A-Z.]+)?  ")));
    const QStringList options = helpWords(QRegularExpression(QStringLiteral("(--[a-z][a-z-]*)")));
    ASSERT_FALSE(commands.isEmpty());
    ASSERT_FALSE(options.isEmpty());

    const Offer atStart = complete(shell, {"vettra-cli", ""}, work.path());
    for (const QString& command : commands)
        EXPECT_TRUE(atStart.candidates.contains(command)) << command.toStdString() << "\n"
                                                          << describe(atStart).toStdString();

    // Each option is offered before a command or after one of those it applies to.
    QSet<QString> offered = complete(shell, {"vettra-cli", "--"}, work.path()).candidates;
    // A union over all the commands, so an option that belongs to one command only still counts as
    // offered.
    for (const QString& command : commands)
        offered += complete(shell, {"vettra-cli", command, "--"}, work.path()).candidates;
    for (const QString& option : options)
        EXPECT_TRUE(offered.contains(option)) << option.toStdString() << " is never offered";
}

// Two listeners, one under a name that a careless completion would split, expand or run.
TEST_P(Completion, KillOffersTheListeningPortsAsThatCommandSeesThem) {
    const Shell shell = GetParam();
    // The colon and the space test splitting, and the substitution would create a file P in the
    // working directory if a shell ever evaluated the name.
    const QString hostile = work.filePath(QStringLiteral("x:$(touch P) y"));
    ASSERT_TRUE(QFile::copy(ListenerChild::executable(), hostile));
    ASSERT_TRUE(QFile::setPermissions(hostile, QFile::ReadOwner | QFile::ExeOwner));
    // Backslashes that a shell would read as escapes.
    const QString escapes = work.filePath(QStringLiteral("a\\b\\tc\\n"));
    // On disk the name is a\b\tc\n with real backslashes. A shell command that interprets escapes
    // would print a tab and a line break there, and the listing would no longer contain the name.
    ASSERT_TRUE(QFile::copy(ListenerChild::executable(), escapes));
    ASSERT_TRUE(QFile::setPermissions(escapes, QFile::ReadOwner | QFile::ExeOwner));
    ListenerChild plain;
    ListenerChild named;
    ListenerChild escaped;
    ASSERT_TRUE(plain.start({"v4"}));
    ASSERT_TRUE(named.start({"v4"}, hostile));
    ASSERT_TRUE(escaped.start({"v4"}, escapes));
    const QString a = QString::number(plain.ports().first());
    const QString b = QString::number(named.ports().first());

    // The expected words need only be among the candidates: other programs on the machine may be
    // listening too, so an exact comparison could not hold.
    struct Case {
        const char* what;
        QStringList words;
        QStringList offered;
        QStringList notOffered;
    };
    const std::vector<Case> cases = {
        {"every listener", {"vettra-cli", "kill", ""}, {a, b}, {}},
        {"a port already named is not offered again", {"vettra-cli", "kill", a, ""}, {b}, {a}},
        {"the source of the line is used",
         {"vettra-cli", "--source", "tools", "kill", ""},
         {a, b},
         {}},
        {"a source that cannot serve offers nothing",
         {"vettra-cli", "--source", "bogus", "kill", ""},
         {},
         {a, b}},
        {"the sources", {"vettra-cli", "--source", ""}, {"native", "tools"}, {a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Offer offer = complete(shell, c.words, work.path());
        // Without this, a shell that never ran would pass the case that expects nothing, since its
        // candidates are empty.
        ASSERT_TRUE(offer.run.finished) << describe(offer).toStdString();
        for (const QString& word : c.offered)
            EXPECT_TRUE(offer.candidates.contains(word)) << word.toStdString() << "\n"
                                                         << describe(offer).toStdString();
        for (const QString& word : c.notOffered)
            EXPECT_FALSE(offer.candidates.contains(word)) << word.toStdString() << "\n"
                                                          << describe(offer).toStdString();
    }

    // Shells that describe a port show its process as it is, and nothing in the name ran.
    if (shell != Shell::Bash) {
        // Descriptions appear only in the listing, because candidates keep just the first word of
        // each.
        const Offer offer = complete(shell, {"vettra-cli", "kill", ""}, work.path());
        EXPECT_TRUE(offer.listing.contains(ListenerChild::processName()))
            << describe(offer).toStdString();
        EXPECT_TRUE(offer.listing.contains(QStringLiteral("x:$(touch P) y")))
            << describe(offer).toStdString();
        EXPECT_TRUE(offer.listing.contains(QStringLiteral("a\\b\\tc\\n")))
            << describe(offer).toStdString();
    }
    // Every shell above ran in work, so a substitution that was executed in any of them would have
    // left P here.
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("P"))));
}

// The last argument names the instances after their shell, as in
// Shells/Completion.FileParses/bash, instead of by index.
INSTANTIATE_TEST_SUITE_P(Shells, Completion,
                         ::testing::Values(Shell::Bash, Shell::Zsh, Shell::Fish),
                         [](const auto& param) { return std::string(shellName(param.param)); });

} // namespace
