#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <vector>

#include <sys/types.h>

namespace vettra {

// How a small file of a work tree (a .git file, HEAD) was read: only a regular file is read, never
// blocking on a FIFO or a device, and only up to WorkTreeReader::fileCap bytes.
enum class SmallFile : quint8 { Read, Missing, NotRegular, TooLarge, Unreadable };

// The reads that touch the file system of a process's working folder: the search for its work
// tree up the folder's parents, the .git file, HEAD, and the watch on the git folder. A folder on
// a file system that never answers (a dead network mount) leaves whoever reads it in an
// uninterruptible wait that no signal ends, so each batch of reads runs in a child process of its
// own that nobody waits for: a hung read costs that child only, never a scan, a stop or the end of
// this process (a thread stuck so would keep the whole process from exiting). One child at a time
// reads a mount's folders, a second one once the first has not answered for stuckAfter, at most
// maxChildren at once; a child that never answers keeps its place. Not thread-safe: its owner
// locks.
class WorkTreeReader {
public:
    static constexpr int maxChildren = 8;
    static constexpr std::chrono::seconds stuckAfter{2};
    static constexpr qsizetype fileCap = 4096;
    static constexpr qsizetype reflogCap = 65536;

    enum class Kind : quint8 {
        Folder, // the work tree that holds a folder, with its HEAD when its .git is a folder
        Head,   // a git folder's HEAD
        Reflog, // the end of a git folder's logs/HEAD (up to reflogCap bytes), in headText
    };
    struct Request {
        Kind kind = Kind::Folder;
        QByteArray path;    // the folder as /proc names it, or the git folder
        qint64 pid = 0;     // Folder: the process whose working folder it is
        bool watch = false; // Head: also watch the git folder (on the owner's inotify descriptor)
    };
    struct Answer {
        Request request;
        bool answered = false;  // false: the child ended or could not start without answering
        bool isDeleted = false; // Folder: the process's folder was removed
        QByteArray tree;        // Folder: the work tree's folder; empty outside one
        QByteArray gitDir;      // Folder: its .git folder; empty when .git is a file
        bool isGitFile = false; // Folder: its .git is a file, read into dotGitFile unless too
                                // large (head then says TooLarge)
        QByteArray dotGitFile;  // Folder: what its .git file says, when .git is one
        SmallFile head = SmallFile::Missing; // Head, and Folder with a .git folder
        QByteArray headText;
        int watch = -1; // the inotify watch on the git folder, or -1
    };

    // inotifyFd: where watches on git folders go (-1 for none).
    explicit WorkTreeReader(int inotifyFd);
    ~WorkTreeReader();
    WorkTreeReader(const WorkTreeReader&) = delete;
    WorkTreeReader& operator=(const WorkTreeReader&) = delete;

    void request(Request request);
    // Starts children for the requests waiting, as far as the limits allow; returns how many.
    int dispatch();
    // The answers that have come, without waiting.
    std::vector<Answer> collect();
    // The pipes of the children started at or after since, to wait on; empty when none runs.
    std::vector<int> pipesSince(std::chrono::steady_clock::time_point since) const;

private:
    struct Waiting {
        Request request;
        QByteArray mount;
    };
    struct Child {
        pid_t pid = -1;
        int pipe = -1;
        QByteArray mount;
        std::vector<Request> requests;
        size_t answered = 0;
        QByteArray received;
        std::chrono::steady_clock::time_point started;
    };

    bool start(const QByteArray& mount, std::vector<Request> requests);
    // Reads what child has sent; false once it has ended.
    bool receive(Child& child, std::vector<Answer>& answers);

    int inotify;
    std::deque<Waiting> waiting;
    std::vector<Child> children;
};

// The mount point of the mount that holds path (as /proc/self/mountinfo lists them; the longest
// one that is path or a parent of it), read from mountinfo's text.
QByteArray mountPointOf(const QByteArray& path, const QByteArray& mountInfo);

} // namespace vettra
