// vettra-cli reads the settings file the application keeps and changes nothing: seen through the
// file system calls it makes, under strace.
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

struct Traced {
    int status = -1;
    QStringList ownCalls; // the file system calls of vettra-cli itself
    QStringList programs; // every program it or its children ran
};

// Runs `vettra-cli list` with exactly the environment given, traced.
Traced runTraced(const QStringList& environment, const QString& log) {
    QProcess process;
    process.setEnvironment(environment);
    // seccomp-bpf: the traced programs stop only at the calls looked at. The test runs in a pid
    // namespace of its own, so lsof's walk through /proc meets only its processes: traced through
    // every process of a busy machine, it would outlast its deadline.
    // The list of calls to trace is one argument written on two lines.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    process.start(QStringLiteral("strace"),
                  {"-f", "--seccomp-bpf", "-qq", "-e", "signal=none", "-o", log, "-e",
                   "trace=execve,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,"
                   "open,openat,creat,link,linkat,symlink,symlinkat,truncate,chmod,fchmodat",
                   VETTRA_CLI, "list"});
    // NOLINTEND(bugprone-suspicious-missing-comma)
    Traced t;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return t;
    t.status = process.exitCode();
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return t;
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    const QString cliPid = lines.isEmpty() ? QString() : lines.first().section(' ', 0, 0);
    static const QRegularExpression exec(QStringLiteral(R"re(execve\("([^"]*)")re"));
    for (const QString& line : lines) {
        if (const auto m = exec.match(line); m.hasMatch() && !line.contains("= -1"))
            t.programs.append(m.captured(1));
        if (line.section(' ', 0, 0) == cliPid)
            t.ownCalls.append(line);
    }
    return t;
}

// A call that would change the file system: anything but a plain read-only open or an exec.
bool changesFiles(const QString& call) {
    if (call.contains("= -1") && !call.contains("mkdir"))
        return false; // failed opens and the like change nothing; a tried mkdir is still wrong
    if (call.contains("execve("))
        return false;
    if (call.contains("open(") || call.contains("openat("))
        return call.contains("O_WRONLY") || call.contains("O_RDWR") || call.contains("O_CREAT");
    return true;
}

QStringList tree(const QString& folder) {
    QStringList out;
    QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        QFile f(dir.filePath(name));
        out.append(name + "=" + (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<dir>")));
    }
    return out;
}

} // namespace

TEST(CliSettings, ListReadsThePortSourceAndChangesNothing) {
    if (QStandardPaths::findExecutable("strace").isEmpty())
        GTEST_SKIP() << "strace is needed to see the calls";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Where the kernel's socket table cannot serve, every case ends at the tools.
    QProcess native;
    native.start(QStringLiteral(VETTRA_CLI), {"--source", "native", "list"});
    ASSERT_TRUE(native.waitForFinished(60000));
    const bool nativeServes = native.exitCode() == 0;
    struct Case {
        const char* name;
        std::optional<QByteArray> settings; // the file under $XDG_CONFIG_HOME/vettra
        bool withHomes;                     // HOME and XDG_CONFIG_HOME set at all
        bool usesTools;                     // lsof is run
    };
    const Case cases[] = {
        {"tools chosen", R"({"portSource": "tools"})", true, true},
        {"not JSON", R"({"portSource": "tools")", true, false},
        {"not a string", R"({"portSource": ["tools"]})", true, false},
        {"no settings folder", std::nullopt, true, false},
        {"no HOME and no XDG_CONFIG_HOME", std::nullopt, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString config = dir.filePath(QStringLiteral("config%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(config));
        if (c.settings) {
            ASSERT_TRUE(QDir().mkpath(config + "/vettra"));
            QFile f(config + "/vettra/defaults.json");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*c.settings);
        }
        const QStringList before = tree(config + "/vettra");
        // A sanitized build's leak check cannot run under a tracer: leave it to untraced runs.
        QStringList environment{"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                "ASAN_OPTIONS=detect_leaks=0"};
        if (c.withHomes)
            environment << "HOME=" + config << "XDG_CONFIG_HOME=" + config;
        const Traced t = runTraced(environment, dir.filePath(QStringLiteral("trace%1").arg(n)));
        ASSERT_EQ(t.status, 0);
        QStringList changing;
        for (const QString& call : t.ownCalls)
            if (changesFiles(call))
                changing.append(call);
        EXPECT_TRUE(changing.isEmpty()) << changing.join('\n').toStdString();
        EXPECT_EQ(tree(config + "/vettra"), before);
        EXPECT_EQ(QDir(config + "/vettra").exists(), c.settings.has_value());
        const bool ranLsof =
            std::any_of(t.programs.begin(), t.programs.end(),
                        [](const QString& p) { return p.endsWith(QLatin1String("/lsof")); });
        EXPECT_EQ(ranLsof, c.usesTools || !nativeServes) << t.programs.join(' ').toStdString();
    }
}
