#include "scanner/WorkTreeReader.h"

#include "platform/ProcFs.h"

#include <QList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vettra {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many reads go to one child.
constexpr size_t requestsPerChild = 64;

// One answer on the pipe: this header, then the tree, the git folder or .git file text, and the
// HEAD text, of the lengths it gives.
struct Wire {
    quint32 index;
    quint8 flags;
    quint8 head;
    quint8 unused[2];
    qint32 watch;
    quint32 treeLength;
    quint32 gitLength;
    quint32 headLength;
};
constexpr quint8 deletedFlag = 1;
constexpr quint8 gitFolderFlag = 2;
constexpr quint8 gitFileFlag = 4;

// ---- the child's side -------------------------------------------------------------------------
// It runs in a copy of a process that may have had other threads, whose locks (the allocator's
// among them) may be held forever in the copy: only async-signal-safe calls, on memory that the
// copy already holds, and no allocation.

constexpr size_t pathCap = PATH_MAX;

struct Buffer {
    char text[pathCap + 16];
    size_t length;

    bool set(const char* from, size_t n) {
        length = 0;
        return append(from, n);
    }
    bool append(const char* from, size_t n) {
        if (length + n >= sizeof text)
            return false;
        std::memcpy(text + length, from, n);
        length += n;
        text[length] = '\0';
        return true;
    }
    bool append(const char* from) { return append(from, std::strlen(from)); }
};

void writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            ::_exit(1); // nobody reads any more
        at += written;
        size -= size_t(written);
    }
}

// Reads fd until room bytes are in data or the file ends; false on a read error.
bool readUpTo(int fd, char* data, size_t room, size_t* length) {
    while (*length < room) {
        const ssize_t got = ::read(fd, data + *length, room - *length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        *length += size_t(got);
    }
    return true;
}

// A regular file read whole into data (WorkTreeReader::fileCap bytes and one more, to tell a
// file that is too large); never blocks on a FIFO, never reads a device.
SmallFile readSmallFile(const char* path, char* data, size_t* length) {
    *length = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? SmallFile::Missing : SmallFile::Unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISREG(st.st_mode) ? SmallFile::Unreadable : SmallFile::NotRegular;
    }
    const size_t room = size_t(WorkTreeReader::fileCap) + 1;
    if (!readUpTo(fd, data, room, length)) {
        ::close(fd);
        return SmallFile::Unreadable;
    }
    ::close(fd);
    if (*length > size_t(WorkTreeReader::fileCap)) {
        *length = 0;
        return SmallFile::TooLarge;
    }
    return SmallFile::Read;
}

bool startsWithGitDir(const char* text, size_t length) {
    size_t at = 0;
    while (at < length &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return length - at >= 7 && std::memcmp(text + at, "gitdir:", 7) == 0;
}

struct Reply {
    Wire wire{};
    const char* tree = nullptr;
    const char* git = nullptr;
    const char* head = nullptr;
};

void send(int out, Reply& reply) {
    writeAll(out, &reply.wire, sizeof reply.wire);
    writeAll(out, reply.tree, reply.wire.treeLength);
    writeAll(out, reply.git, reply.wire.gitLength);
    writeAll(out, reply.head, reply.wire.headLength);
}

int watchGitDir(int inotify, const char* gitDir) {
    if (inotify < 0)
        return -1;
    // HEAD is replaced by a rename: the folder is watched, not the file.
    return ::inotify_add_watch(inotify, gitDir,
                               IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ONLYDIR);
}

// The child's buffers: static storage, so that no initialization runs in the child.
Buffer childDir;
Buffer childProbe;
char childFile[WorkTreeReader::fileCap + 2];
char childHead[WorkTreeReader::fileCap + 2];

void readFolder(const char* path, size_t length, qint64 pid, int inotify, int out, quint32 index) {
    Reply reply;
    reply.wire.index = index;
    reply.wire.watch = -1;
    reply.wire.head = quint8(SmallFile::Missing);
    if (!childDir.set(path, length) || length == 0 || path[0] != '/') {
        send(out, reply);
        return;
    }
    // The kernel marks a removed folder in the link's text; a folder may also be named so.
    constexpr char deleted[] = " (deleted)";
    const size_t suffix = sizeof deleted - 1;
    if (length > suffix && std::memcmp(path + length - suffix, deleted, suffix) == 0 && pid > 0) {
        // A whole path: the held /proc folder is closed here with the rest (closeAllBut).
        char cwd[procfs::kPathSize];
        struct stat st {};
        if (::stat(procfs::absolutePath(cwd, pid, "cwd"), &st) == 0 && st.st_nlink == 0) {
            reply.wire.flags = deletedFlag;
            send(out, reply);
            return;
        }
    }
    for (;;) {
        const bool root = childDir.length == 1;
        childProbe.set(childDir.text, root ? 0 : childDir.length);
        struct stat st {};
        if (childProbe.append("/.git") && ::stat(childProbe.text, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                reply.wire.flags = gitFolderFlag;
                reply.wire.watch = watchGitDir(inotify, childProbe.text);
                const size_t gitLength = childProbe.length;
                size_t headLength = 0;
                if (childProbe.append("/HEAD"))
                    reply.wire.head =
                        quint8(readSmallFile(childProbe.text, childHead, &headLength));
                else
                    reply.wire.head = quint8(SmallFile::Unreadable);
                reply.tree = childDir.text;
                reply.wire.treeLength = quint32(childDir.length);
                reply.git = childProbe.text;
                reply.wire.gitLength = quint32(gitLength);
                reply.head = childHead;
                reply.wire.headLength = quint32(headLength);
                send(out, reply);
                return;
            }
            size_t fileLength = 0;
            const SmallFile dotGit = S_ISREG(st.st_mode)
                                         ? readSmallFile(childProbe.text, childFile, &fileLength)
                                         : SmallFile::NotRegular;
            // A .git file past the size of any git folder's path is one, unreadable.
            if ((dotGit == SmallFile::Read && startsWithGitDir(childFile, fileLength)) ||
                dotGit == SmallFile::TooLarge) {
                reply.wire.flags = gitFileFlag;
                reply.wire.head = quint8(dotGit);
                reply.tree = childDir.text;
                reply.wire.treeLength = quint32(childDir.length);
                reply.git = childFile;
                reply.wire.gitLength = quint32(fileLength);
                send(out, reply);
                return;
            }
        }
        if (root)
            break;
        // Up to the parent folder.
        size_t cut = childDir.length - 1;
        while (cut > 0 && childDir.text[cut] != '/')
            --cut;
        childDir.length = cut == 0 ? 1 : cut;
        childDir.text[childDir.length] = '\0';
    }
    send(out, reply); // no work tree
}

void readHead(const char* path, size_t length, bool watch, int inotify, int out, quint32 index) {
    Reply reply;
    reply.wire.index = index;
    reply.wire.watch = -1;
    reply.wire.head = quint8(SmallFile::Unreadable);
    if (childProbe.set(path, length)) {
        if (watch)
            reply.wire.watch = watchGitDir(inotify, childProbe.text);
        size_t headLength = 0;
        if (childProbe.append("/HEAD"))
            reply.wire.head = quint8(readSmallFile(childProbe.text, childHead, &headLength));
        reply.head = childHead;
        reply.wire.headLength = quint32(headLength);
    }
    send(out, reply);
}

char childLog[WorkTreeReader::reflogCap];

// The last reflogCap bytes of a regular file (all of a smaller one); never blocks on a FIFO.
SmallFile readFileEnd(const char* path, char* data, size_t* length) {
    *length = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? SmallFile::Missing : SmallFile::Unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISREG(st.st_mode) ? SmallFile::Unreadable : SmallFile::NotRegular;
    }
    const size_t room = size_t(WorkTreeReader::reflogCap);
    if (st.st_size > off_t(room) && ::lseek(fd, st.st_size - off_t(room), SEEK_SET) < 0) {
        ::close(fd);
        return SmallFile::Unreadable;
    }
    if (!readUpTo(fd, data, room, length)) {
        ::close(fd);
        return SmallFile::Unreadable;
    }
    ::close(fd);
    return st.st_size > off_t(room) ? SmallFile::TooLarge : SmallFile::Read;
}

void readReflog(const char* path, size_t length, int out, quint32 index) {
    Reply reply;
    reply.wire.index = index;
    reply.wire.watch = -1;
    reply.wire.head = quint8(SmallFile::Unreadable);
    size_t logLength = 0;
    if (childProbe.set(path, length) && childProbe.append("/logs/HEAD"))
        reply.wire.head = quint8(readFileEnd(childProbe.text, childLog, &logLength));
    reply.head = childLog;
    reply.wire.headLength = quint32(logLength);
    send(out, reply);
}

// The requests as the parent laid them out: kind, watch, pid, path length, path; each in turn.
[[noreturn]] void childMain(const char* requests, size_t size, int inotify, int out) {
    quint32 index = 0;
    size_t at = 0;
    constexpr size_t fixed = 1 + 1 + sizeof(qint64) + sizeof(quint32);
    while (at + fixed <= size) {
        const auto kind = WorkTreeReader::Kind(quint8(requests[at]));
        const bool watch = requests[at + 1] != 0;
        qint64 pid = 0;
        quint32 length = 0;
        std::memcpy(&pid, requests + at + 2, sizeof pid);
        std::memcpy(&length, requests + at + 2 + sizeof pid, sizeof length);
        at += fixed;
        if (at + length > size)
            break;
        if (kind == WorkTreeReader::Kind::Folder)
            readFolder(requests + at, length, pid, inotify, out, index);
        else if (kind == WorkTreeReader::Kind::Reflog)
            readReflog(requests + at, length, out, index);
        else
            readHead(requests + at, length, watch, inotify, out, index);
        at += length;
        ++index;
    }
    ::_exit(0);
}

// Closes every descriptor but the two the child needs: one that stays stuck must not hold the
// caller's standard output (a pipe someone waits on to end) or any socket or lock.
void closeAllBut(int a, int b) {
    if (a > b)
        std::swap(a, b);
    const auto closeRange = [](int from, int to) {
        if (from > to)
            return;
        if (::close_range(unsigned(from), unsigned(to), 0) == 0)
            return;
        const int last = std::min(to, 65535);
        for (int fd = from; fd <= last; ++fd)
            ::close(fd);
    };
    if (a < 0) {
        closeRange(0, b - 1);
    } else {
        closeRange(0, a - 1);
        closeRange(a + 1, b - 1);
    }
    closeRange(b + 1, INT_MAX);
}

// Children that ended or were given up while this process still runs are reaped by whichever
// reader looks next.
std::mutex abandonedMutex;
std::vector<pid_t> abandoned;

void reapAbandoned() {
    std::lock_guard lock(abandonedMutex);
    if (abandoned.empty())
        return;
    std::erase_if(abandoned, [](pid_t pid) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
    });
}

void reap(pid_t pid) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD))
        return;
    std::lock_guard lock(abandonedMutex);
    abandoned.push_back(pid);
}

// A mount point as mountinfo writes it: space, tab, newline and backslash as three octal digits.
QByteArray unescapeMountPoint(const QByteArray& text) {
    QByteArray result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            const int value =
                (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            result.append(char(value));
            i += 3;
        } else {
            result.append(text[i]);
        }
    }
    return result;
}

QByteArray readMountInfo() {
    return procfs::readCapped("self/mountinfo", 16 << 20).value_or(QByteArray());
}

} // namespace

QByteArray mountPointOf(const QByteArray& path, const QByteArray& mountInfo) {
    QByteArray best = "/";
    for (const QByteArray& line : mountInfo.split('\n')) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray point = unescapeMountPoint(fields.at(4));
        if (point.size() <= best.size())
            continue;
        if (path == point || (path.startsWith(point) && path.at(point.size()) == '/'))
            best = point;
    }
    return best;
}

WorkTreeReader::WorkTreeReader(int inotifyFd)
    : inotify(inotifyFd) {}

WorkTreeReader::~WorkTreeReader() {
    for (Child& child : children) {
        // Ours to end; one stuck in the kernel ends when its file system answers or goes.
        ::kill(child.pid, SIGKILL);
        ::close(child.pipe);
        reap(child.pid);
    }
}

void WorkTreeReader::request(Request request) {
    waiting.push_back({std::move(request), QByteArray()});
}

int WorkTreeReader::dispatch() {
    if (waiting.empty() && children.empty())
        return 0;
    const bool anyUnplaced = std::any_of(waiting.cbegin(), waiting.cend(),
                                         [](const Waiting& w) { return w.mount.isEmpty(); });
    if (anyUnplaced) {
        const QByteArray mountInfo = readMountInfo();
        for (Waiting& w : waiting) {
            if (w.mount.isEmpty())
                w.mount = mountPointOf(w.request.path, mountInfo);
        }
    }
    // A child that has not ended after stuckAfter keeps only the read it is in: the others wait
    // for another child, since what holds it up may be that one folder's (a link into a file
    // system that does not answer).
    const auto now = Clock::now();
    for (Child& c : children) {
        if (now - c.started < stuckAfter || c.answered + 1 >= c.requests.size())
            continue;
        for (size_t i = c.answered + 1; i < c.requests.size(); ++i)
            waiting.push_back({std::move(c.requests[i]), c.mount});
        c.requests.resize(c.answered + 1);
    }
    // A mount is being read while a child has read it for less than stuckAfter; one whose child
    // has not answered since may have one more, no more.
    const auto isBusy = [&](const QByteArray& mount) {
        int reading = 0;
        for (const Child& c : children) {
            if (c.mount != mount)
                continue;
            if (now - c.started < stuckAfter)
                return true;
            ++reading;
        }
        return reading >= 2;
    };
    int started = 0;
    while (!waiting.empty() && int(children.size()) < maxChildren) {
        // The first waiting request whose mount is free, with the others of its mount.
        auto first = std::find_if(waiting.begin(), waiting.end(),
                                  [&](const Waiting& w) { return !isBusy(w.mount); });
        if (first == waiting.end())
            break;
        const QByteArray mount = first->mount;
        std::vector<Request> batch;
        for (auto it = waiting.begin(); it != waiting.end() && batch.size() < requestsPerChild;) {
            if (it->mount == mount) {
                batch.push_back(std::move(it->request));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (!start(mount, batch)) {
            // No process or pipe now: they wait for the next round.
            for (Request& r : batch)
                waiting.push_front({std::move(r), mount});
            break;
        }
        ++started;
    }
    return started;
}

bool WorkTreeReader::start(const QByteArray& mount, std::vector<Request> requests) {
    QByteArray laidOut;
    for (const Request& r : requests) {
        const quint32 length = quint32(r.path.size());
        laidOut.append(char(r.kind));
        laidOut.append(char(r.watch ? 1 : 0));
        laidOut.append(reinterpret_cast<const char*>(&r.pid), sizeof r.pid);
        laidOut.append(reinterpret_cast<const char*>(&length), sizeof length);
        laidOut.append(r.path);
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return false;
    }
    if (pid == 0) {
        // Named for what it is, in the process list, while its file system keeps it waiting.
        ::prctl(PR_SET_NAME, "vettra-folders");
        closeAllBut(pipe[1], inotify);
        childMain(laidOut.constData(), size_t(laidOut.size()), inotify, pipe[1]);
    }
    ::close(pipe[1]);
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    Child child;
    child.pid = pid;
    child.pipe = pipe[0];
    child.mount = mount;
    child.requests = std::move(requests);
    child.started = Clock::now();
    children.push_back(std::move(child));
    return true;
}

bool WorkTreeReader::receive(Child& child, std::vector<Answer>& answers) {
    bool ended = false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(child.pipe, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ended = errno != EAGAIN;
            break;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        child.received.append(buffer, got);
    }
    qsizetype at = 0;
    while (child.received.size() - at >= qsizetype(sizeof(Wire))) {
        Wire wire;
        std::memcpy(&wire, child.received.constData() + at, sizeof wire);
        const qsizetype whole = qsizetype(sizeof wire) + qsizetype(wire.treeLength) +
                                qsizetype(wire.gitLength) + qsizetype(wire.headLength);
        if (child.received.size() - at < whole)
            break;
        if (wire.index == child.answered && child.answered < child.requests.size()) {
            Answer answer;
            answer.request = child.requests[child.answered];
            answer.answered = true;
            const char* data = child.received.constData() + at + sizeof wire;
            answer.isDeleted = wire.flags & deletedFlag;
            answer.tree = QByteArray(data, wire.treeLength);
            const QByteArray git(data + wire.treeLength, wire.gitLength);
            if (wire.flags & gitFolderFlag)
                answer.gitDir = git;
            else if (wire.flags & gitFileFlag)
                answer.dotGitFile = git;
            answer.isGitFile = wire.flags & gitFileFlag;
            answer.head = SmallFile(std::min<quint8>(wire.head, quint8(SmallFile::Unreadable)));
            answer.headText = QByteArray(data + wire.treeLength + wire.gitLength, wire.headLength);
            answer.watch = wire.watch;
            answers.push_back(std::move(answer));
            ++child.answered;
        }
        at += whole;
    }
    child.received.remove(0, at);
    if (!ended)
        return true;
    // What it did not answer, it will not.
    for (size_t i = child.answered; i < child.requests.size(); ++i) {
        Answer unanswered;
        unanswered.request = child.requests[i];
        answers.push_back(std::move(unanswered));
    }
    ::close(child.pipe);
    reap(child.pid);
    return false;
}

std::vector<WorkTreeReader::Answer> WorkTreeReader::collect() {
    std::vector<Answer> answers;
    for (auto it = children.begin(); it != children.end();)
        it = receive(*it, answers) ? std::next(it) : children.erase(it);
    reapAbandoned();
    return answers;
}

std::vector<int> WorkTreeReader::pipesSince(Clock::time_point since) const {
    std::vector<int> pipes;
    for (const Child& child : children) {
        if (child.started >= since)
            pipes.push_back(child.pipe);
    }
    return pipes;
}

} // namespace vettra
