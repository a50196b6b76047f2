#pragma once

// Linux's /proc, read one way: every reader of a process's entries goes through here.
//
// Entries are opened relative to a descriptor of the /proc folder held for the life of the
// process, so that a look-up never walks "/proc" again. A path is relative to that folder:
// "PID/leaf" for a process's entries (built by entryPath()), "self/status", "stat",
// "sys/kernel/pid_max" for the rest.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vettra::procfs {

// The held descriptor of /proc; -1 (errno set) when it cannot be opened now (tried again next
// time).
int folder();

// Room for "PID/leaf" with a short leaf ("fd", "comm", "stat", "task/TID/children").
constexpr std::size_t kPathSize = 64;

// "PID/leaf" (or "PID" for an empty leaf) into path, which holds kPathSize bytes; the leaf is
// cut where it would not fit. Formats digits by hand: async-signal-safe, and cheap enough for a
// scan that builds a few of these for every process.
const char* entryPath(char* path, qint64 pid, const char* leaf);
// The same with "/proc/" before it, for a caller that cannot use the held descriptor (a child
// after fork). Async-signal-safe.
const char* absolutePath(char* path, qint64 pid, const char* leaf);

// Opens a path under /proc (O_CLOEXEC added); -1 with errno set on failure.
int open(const char* path, int flags = 0);
// readlink of a path under /proc.
ssize_t readLink(const char* path, char* buffer, std::size_t size);

// One read of fd into buffer, again after EINTR (pread from offset 0 where fromStart is set):
// the byte count, or -1 with errno set. One read is enough for the small files of /proc (stat,
// status, comm, the sys/kernel numbers), which the kernel gives whole to a read that has room
// for them; a scan saves the second read that would only find their end.
ssize_t readOnce(int fd, char* buffer, std::size_t size, bool fromStart = false);
// Opens, reads into buffer as readOnce() does, closes: the byte count, or -1 with the errno of
// the open or the read (ENOENT or ESRCH when the process is gone).
ssize_t readSmall(const char* path, char* buffer, std::size_t size);

// A file read up to cap bytes (what is beyond is left unread); nothing when it cannot be opened,
// is not a regular file (never blocks on a FIFO), or a read fails. An empty array when it was
// opened and empty.
std::optional<QByteArray> readCapped(const char* path, qsizetype cap);
std::optional<QByteArray> readCapped(qint64 pid, const char* leaf, qsizetype cap);

// A link's whole text (up to 64 KiB); nothing with errno set when it cannot be read.
std::optional<QByteArray> readLink(qint64 pid, const char* leaf);
std::optional<QByteArray> readLinkPath(const char* path);

// The numbered entries of a folder under /proc ("" for /proc itself: the pids; "PID/task": its
// threads), in the order the folder lists them. Empty when it cannot be read.
std::vector<qint64> listNumbered(const char* path);
inline std::vector<qint64> listPids() {
    return listNumbered("");
}

// Parses a decimal number that makes up the whole of [begin, end) (no sign, no blanks).
template <typename T> bool parseDecimal(const char* begin, const char* end, T& value) {
    if (begin == end)
        return false;
    T result = 0;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        result = result * 10 + static_cast<T>(*p - '0');
    }
    value = result;
    return true;
}

// The fields of a /proc/PID/stat text that Vettra uses. The comm in parentheses is what the
// process named itself: it may hold blanks, parentheses and newlines, so it ends at the last
// closing parenthesis.
struct Stat {
    QByteArrayView comm; // into the text parsed
    char state = 0;
    qint64 parent = 0;
    qint64 group = 0;
    quint64 startTime = 0; // field 22, clock ticks since boot
};
// Nothing when the text is cut short or a field is not a number.
std::optional<Stat> parseStat(QByteArrayView text);

// PID/stat read into buffer (1 KiB holds it: the comm is at most 64 bytes) and parsed, the comm
// pointing into buffer; nothing when the process is gone or the text does not parse.
std::optional<Stat> readStat(qint64 pid, char* buffer, std::size_t size);

// The value of a "Name:\tvalue" line of a /proc/PID/status text, its blanks trimmed; nothing
// when there is no such line. Only the start of a line matches (the Name line comes first and
// holds the escaped comm); a last line without its newline (cut short by a capped read) is not
// looked at.
std::optional<QByteArrayView> statusField(QByteArrayView text, QByteArrayView name);

} // namespace vettra::procfs
