/*
 * Reads process entries through one shared descriptor of /proc. Callers build a relative path with
 * entryPath(), and open() and the buffer form of readLink() resolve it against folder(), so a
 * failure to open /proc surfaces as their own -1. The file, link and directory readers are built
 * on those two, while parseStat() and statusField() work on text already read and return views
 * into it, so the caller's buffer must outlive their results. The held descriptor is the only
 * shared state.
 */
#include "platform/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vettra::procfs {

namespace {

// Writes prefix, the pid's digits and "/leaf" (when there is a leaf) into path.
const char* formatPath(char* path, const char* prefix, std::size_t prefixLength, qint64 pid,
                       const char* leaf) {
    // A 64-bit value has at most 20 digits. They come out lowest first, 407 as 7, 0, 4, and are
    // copied back in reverse; the do loop gives 0 its one digit.
    char digits[24];
    int n = 0;
    auto value = static_cast<unsigned long long>(pid < 0 ? 0 : pid);
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char* p = path;
    // Keeps the last byte for the terminator. Only the leaf is checked against it: "/proc/", 19
    // digits and the slash take 26 of the 64 bytes at most.
    char* const last = path + kPathSize - 1;
    for (std::size_t i = 0; i < prefixLength; ++i)
        *p++ = prefix[i];
    while (n > 0)
        *p++ = digits[--n];
    if (leaf && *leaf) {
        *p++ = '/';
        while (*leaf && p < last)
            *p++ = *leaf++;
    }
    *p = '\0';
    return path;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v';
}

} // namespace

int folder() {
    // Opened once and kept, never closed, so that it stays valid for every thread; a failed open
    // (no descriptor left at that moment) is tried again on the next read.
    static std::atomic<int> held{-1};
    const int known = held.load(std::memory_order_acquire);
    if (known >= 0)
        return known;
    // O_PATH is enough for a descriptor that only serves as the base of openat() and readlinkat().
    const int opened = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0)
        return -1;
    // Threads may get here together. One exchange succeeds; a loser closes its own descriptor and
    // returns the winner's, which the failed exchange has written into expected.
    int expected = -1;
    if (held.compare_exchange_strong(expected, opened, std::memory_order_acq_rel))
        return opened;
    ::close(opened); // another thread's came first
    return expected;
}

const char* entryPath(char* path, qint64 pid, const char* leaf) {
    return formatPath(path, "", 0, pid, leaf);
}

const char* absolutePath(char* path, qint64 pid, const char* leaf) {
    return formatPath(path, "/proc/", 6, pid, leaf);
}

int open(const char* path, int flags) {
    const int at = folder();
    if (at < 0)
        return -1;
    // openat() refuses an empty path, so "" becomes "." and opens /proc itself, as listPids()
    // needs.
    return ::openat(at, *path ? path : ".", flags | O_CLOEXEC);
}

ssize_t readLink(const char* path, char* buffer, std::size_t size) {
    const int at = folder();
    if (at < 0)
        return -1;
    return ::readlinkat(at, path, buffer, size);
}

ssize_t readOnce(int fd, char* buffer, std::size_t size, bool fromStart) {
    ssize_t got = -1;
    do {
        got = fromStart ? ::pread(fd, buffer, size, 0) : ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t readSmall(const char* path, char* buffer, std::size_t size) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    const ssize_t length = readOnce(fd, buffer, size);
    // close() may change errno, and callers are promised the one from the read.
    const int why = errno;
    ::close(fd);
    errno = why;
    return length;
}

std::optional<QByteArray> readCapped(const char* path, qsizetype cap) {
    // O_NONBLOCK lets the open of a FIFO return at once, so that the fstat() check below can turn
    // it away; O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // /proc gives its files a size of 0: read in steps rather than by the size.
    QByteArray data;
    qsizetype total = 0;
    while (total < cap) {
        // With a cap of 40000, full reads ask for 16384, 16384 and then 7232 bytes. A short read
        // only moves total on by what came.
        const qsizetype step = std::min<qsizetype>(cap - total, 16 * 1024);
        data.resize(total + step);
        const ssize_t got = ::read(fd, data.data() + total, size_t(step));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        total += got;
    }
    ::close(fd);
    data.truncate(total);
    // With a cap of 0 the loop never runs and data is still null.
    if (data.isNull())
        data = QByteArray(""); // opened and empty: not the same as unreadable
    return data;
}

std::optional<QByteArray> readCapped(qint64 pid, const char* leaf, qsizetype cap) {
    char path[kPathSize];
    return readCapped(entryPath(path, pid, leaf), cap);
}

std::optional<QByteArray> readLinkPath(const char* path) {
    QByteArray buffer(4096, Qt::Uninitialized);
    for (;;) {
        const ssize_t length = readLink(path, buffer.data(), size_t(buffer.size()));
        if (length < 0)
            return std::nullopt;
        // readlink() cuts a long text without saying so, so only a length below the buffer's size
        // proves it whole. Otherwise the buffer doubles from 4096 up to 65536 bytes, and a text
        // that fills even that fails with ENAMETOOLONG.
        if (length < buffer.size())
            return buffer.left(length);
        if (buffer.size() >= 1 << 16) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<QByteArray> readLink(qint64 pid, const char* leaf) {
    char path[kPathSize];
    return readLinkPath(entryPath(path, pid, leaf));
}

std::vector<qint64> listNumbered(const char* path) {
    std::vector<qint64> numbers;
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return numbers;
    // From here the stream owns fd and closedir() closes it; only the failure branch closes it
    // directly.
    DIR* entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return numbers;
    }
    while (const dirent* entry = ::readdir(entries)) {
        qint64 number = 0;
        if (parseDecimal(entry->d_name, entry->d_name + std::strlen(entry->d_name), number) &&
            number > 0)
            numbers.push_back(number);
    }
    ::closedir(entries);
    return numbers;
}

std::optional<Stat> parseStat(QByteArrayView text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // For "7 (a) b) S 1 7" the first '(' is at 2 and the last ')' at 7, which makes the comm "a)
    // b".
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    Stat stat;
    stat.comm = text.sliced(open + 1, close - open - 1);
    // After the comm come fields 3 (the state) to 52, one blank apart.
    const char* p = begin + close + 1;
    auto nextField = [&](QByteArrayView& field) {
        while (p < end && isBlank(*p))
            ++p;
        const char* start = p;
        while (p < end && !isBlank(*p))
            ++p;
        field = QByteArrayView(start, p - start);
        return !field.isEmpty();
    };
    QByteArrayView field;
    // Counts by field number, so a text that ends before field 22 is refused. The fields between
    // are stepped over unparsed, since some may be negative and parseDecimal() takes no sign.
    for (int number = 3; number <= 22; ++number) {
        if (!nextField(field))
            return std::nullopt;
        const char* f = field.data();
        const char* fEnd = f + field.size();
        bool ok = true;
        switch (number) {
        case 3:
            ok = field.size() == 1;
            stat.state = *f;
            break;
        case 4:
            ok = parseDecimal(f, fEnd, stat.parent);
            break;
        case 5:
            ok = parseDecimal(f, fEnd, stat.group);
            break;
        case 22:
            ok = parseDecimal(f, fEnd, stat.startTime);
            break;
        default:
            break;
        }
        if (!ok)
            return std::nullopt;
    }
    return stat;
}

std::optional<Stat> readStat(qint64 pid, char* buffer, std::size_t size) {
    char path[kPathSize];
    const ssize_t length = readSmall(entryPath(path, pid, "stat"), buffer, size);
    if (length <= 0)
        return std::nullopt;
    return parseStat(QByteArrayView(buffer, length));
}

std::optional<QByteArrayView> statusField(QByteArrayView text, QByteArrayView name) {
    qsizetype line = 0;
    while (line < text.size()) {
        const qsizetype stop = text.indexOf('\n', line);
        if (stop < 0)
            break; // a line cut short by a capped read
        const QByteArrayView row = text.sliced(line, stop - line);
        // The size check keeps at() in range, and the colon keeps "Sig" from matching a "SigQ:"
        // line.
        if (row.size() > name.size() && row.startsWith(name) && row.at(name.size()) == ':') {
            QByteArrayView value = row.sliced(name.size() + 1);
            while (!value.isEmpty() && isBlank(value.front()))
                value = value.sliced(1);
            while (!value.isEmpty() && isBlank(value.back()))
                value.chop(1);
            return value;
        }
        line = stop + 1;
    }
    return std::nullopt;
}

} // namespace vettra::procfs
