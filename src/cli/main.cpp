#include "cli/Cli.h"
#include "platform/OpenFileLimit.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Room for the listening processes' /proc files that watch's scans keep open.
    vettra::raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vettra-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VETTRA_VERSION));

    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    int status = vettra::cli::run(arguments, out, err);

    // Output that did not arrive (a full disk, a closed pipe) is an error, not a success.
    errno = 0;
    out.flush();
    if (out.status() != QTextStream::Ok || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        vettra::cli::reportWriteFailure(err, errno);
        status = vettra::cli::Failed;
    }
    return status;
}
