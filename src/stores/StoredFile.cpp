/*
 * Reads a small file whole into a StoredFile whose state tells how that went, and words paths and
 * failures for the user. A read goes from a stat of the path, through a non-blocking open and a
 * second look at the descriptor, to a bounded loop of reads; the first step that fails settles the
 * state. problem() later turns that state, with the kind, limit or error number kept beside it,
 * into text.
 */
#include "stores/StoredFile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vettra {

namespace {

QString kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QDateTime modifiedAt(const struct stat& st) {
    // Whole milliseconds, the rest dropped: 5 s and 250999999 ns give 5250.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 +
                                          st.st_mtim.tv_nsec / 1000000);
}

// The size in the words a user reads: "1 MiB", "64 KiB", "100 bytes".
QString sizeText(qint64 bytes) {
    // Only exact multiples take the larger unit, so nothing is rounded: 65536 is "64 KiB", 1536
    // stays "1536 bytes".
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

StoredFile StoredFile::read(const QString& path, qint64 limit) {
    StoredFile f;
    f.limit = limit;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // Looked at before any open: opening a FIFO waits for a writer, and opening a device can do
    // anything the device does on an open.
    if (::stat(name.constData(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at the
        // path either.
        if (errno == ENOENT || errno == ENOTDIR) {
            f.state = State::Absent;
        } else {
            f.state = State::Unreadable;
            f.errorNumber = errno;
        }
        return f;
    }
    f.modified = modifiedAt(st);
    f.size = qint64(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        f.state = State::NotAFile;
        f.what = kindOf(st.st_mode);
        return f;
    }
    // Replaced by a FIFO between the look and the open: O_NONBLOCK keeps the open from waiting,
    // and the descriptor's own status decides.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The file may have been removed since the stat above; that still counts as absent, not as
        // an error.
        f.state = errno == ENOENT ? State::Absent : State::Unreadable;
        f.errorNumber = errno;
        return f;
    }
    // Each way out after the open goes through here, so the descriptor is closed once. The caller
    // passes errno as an argument, which saves it before close() can change it.
    auto done = [&](State outcome, int error = 0) {
        ::close(fd);
        f.state = outcome;
        f.errorNumber = error;
        if (outcome != State::Read)
            f.bytes.clear();
        return f;
    };
    if (::fstat(fd, &st) != 0)
        return done(State::Unreadable, errno);
    // Taken again from the descriptor, as the path may have come to name another file since the
    // first look.
    f.modified = modifiedAt(st);
    f.size = qint64(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        f.what = kindOf(st.st_mode);
        return done(State::NotAFile);
    }
    if (f.size > limit)
        return done(State::TooLarge);
    // The size may change while it is read: read up to one byte past the limit to tell.
    f.bytes.reserve(qsizetype(f.size) + 1);
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done(State::Unreadable, errno);
        }
        if (n == 0)
            break;
        f.bytes.append(chunk, qsizetype(n));
        // Counts what was really read, since the file may have grown after fstat: exactly limit
        // bytes pass, one more does not.
        if (f.bytes.size() > limit)
            return done(State::TooLarge);
    }
    return done(State::Read);
}

bool StoredFile::isFull(const QString& folder) {
    struct statvfs st {};
    // A file system that cannot be asked counts as not full.
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    return st.f_bavail == 0 || st.f_favail == 0;
}

QString StoredFile::fullText() {
    return QString::fromLocal8Bit(std::strerror(ENOSPC));
}

QString StoredFile::shownPath(const QString& path) {
    const QString home = QDir::homePath();
    // The added slash keeps a sibling out: with the home /home/u, /home/u/x becomes ~/x but
    // /home/u2 stays. A home of "/" is never shortened.
    if (home.size() > 1 && (path == home || path.startsWith(home + QLatin1Char('/'))))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

QString StoredFile::problem() const {
    switch (state) {
    case State::Absent:
    case State::Read:
        return {};
    case State::NotAFile:
        return what == QLatin1String("not a regular file") ? QStringLiteral("is not a regular file")
                                                           : QStringLiteral("is ") + what;
    case State::TooLarge:
        return QStringLiteral("is larger than ") + sizeText(limit);
    case State::Unreadable:
        return QStringLiteral("cannot be read: ") +
               QString::fromLocal8Bit(std::strerror(errorNumber));
    }
    return {};
}

} // namespace vettra
