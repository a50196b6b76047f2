#include "scanner/NativeProcesses.h"

#include "scanner/ToolRunner.h"

#include <QByteArray>
#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vettra {

namespace {

// Parses a decimal number that makes up the whole of [begin, end).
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

// "/proc/PID/leaf" into path (at least 64 bytes): a scan builds a few of these per process, and
// snprintf's formatting showed in its profile.
const char* procPath(char* path, qint64 pid, const char* leaf) {
    char digits[24];
    int n = 0;
    auto value = static_cast<unsigned long long>(pid < 0 ? 0 : pid);
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char* p = path;
    // The path goes on after "/proc/"; the leaf's copy below ends it.
    std::memcpy(p, "/proc/", 6); // NOLINT(bugprone-not-null-terminated-result)
    p += 6;
    while (n > 0)
        *p++ = digits[--n];
    *p++ = '/';
    const size_t leafLength = std::strlen(leaf);
    std::memcpy(p, leaf, leafLength + 1); // leaves are short: "fd", "comm", "stat"
    return path;
}

// The decimal digits of a descriptor number into name (at least 12 bytes).
void fdName(char* name, int fd) {
    char digits[12];
    int n = 0;
    auto value = static_cast<unsigned>(fd);
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char* p = name;
    while (n > 0)
        *p++ = digits[--n];
    *p = '\0';
}

// Reads a small /proc file whole; -1 on failure.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total < size) {
        ssize_t got = ::read(fd, buffer + total, size - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    return static_cast<ssize_t>(total);
}

// The inode of a "socket:[12345]" link text, or 0.
std::uint64_t socketInode(const char* link, ssize_t length) {
    static constexpr char prefix[] = "socket:[";
    constexpr ssize_t prefixLength = sizeof prefix - 1;
    if (length <= prefixLength + 1 || std::memcmp(link, prefix, prefixLength) != 0 ||
        link[length - 1] != ']')
        return 0;
    std::uint64_t inode = 0;
    if (!parseDecimal(link + prefixLength, link + length - 1, inode))
        return 0;
    return inode;
}

} // namespace

std::vector<qint64> listProcesses() {
    std::vector<qint64> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* entry = ::readdir(proc)) {
        qint64 pid = 0;
        if (parseDecimal(entry->d_name, entry->d_name + std::strlen(entry->d_name), pid) && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

InodeIndex::InodeIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2)
        capacity *= 2;
    keys.assign(capacity, 0);
    places.assign(capacity, none);
    mask = capacity - 1;
}

void InodeIndex::grow() {
    std::vector<std::uint64_t> oldKeys(keys.size() * 2, 0);
    std::vector<std::uint32_t> oldPlaces(places.size() * 2, none);
    oldKeys.swap(keys);
    oldPlaces.swap(places);
    mask = keys.size() - 1;
    used = 0;
    for (std::size_t at = 0; at < oldKeys.size(); ++at)
        if (oldKeys[at] != 0)
            insert(oldKeys[at], oldPlaces[at]);
}

bool InodeIndex::insert(std::uint64_t inode, std::uint32_t place) {
    if (inode == 0)
        return false;
    if ((used + 1) * 2 > keys.size())
        grow();
    for (std::size_t at = slot(inode);; at = (at + 1) & mask) {
        if (keys[at] == inode)
            return false;
        if (keys[at] == 0) {
            keys[at] = inode;
            places[at] = place;
            ++used;
            return true;
        }
    }
}

namespace {

template <typename Wanted>
std::optional<std::vector<HeldSocket>>
socketsOf(qint64 pid, const Wanted& wanted, std::optional<qint64> openCount,
          const std::unordered_set<std::uint64_t>* sought = nullptr, bool* whole = nullptr) {
    // Whether the sockets found so far hold every sought inode (a process may hold one twice);
    // the look-up then stops.
    bool stopped = false;
    std::unordered_set<std::uint64_t> soughtFound;
    auto foundAll = [&](std::uint64_t inode) {
        if (!sought || !sought->count(inode))
            return false;
        soughtFound.insert(inode);
        stopped = soughtFound.size() == sought->size();
        return stopped;
    };
    if (whole)
        *whole = true;
    char path[64];
    char link[64];
    procPath(path, pid, "fd");
    // Unreadable folders (another user's processes) fail here, as they do for lsof.
    int dirFd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return std::nullopt;
    std::vector<HeldSocket> held;
    int looked = 0; // every descriptor below it has been looked at
    if (openCount && *openCount > 0) {
        // Most processes number their descriptors from 0 with few gaps, and listing the folder
        // costs the kernel more than looking each one up: so they are looked up by number until
        // as many as are open have been found. Many gaps: the rest of the folder is listed.
        constexpr int maxGaps = 64;
        qint64 left = *openCount;
        int gaps = 0;
        char name[16];
        for (int fd = 0; left > 0 && gaps <= maxGaps; looked = ++fd) {
            fdName(name, fd);
            const ssize_t length = ::readlinkat(dirFd, name, link, sizeof link);
            if (length <= 0) {
                ++gaps;
                continue;
            }
            // A process reading its own descriptors finds the folder it opened for that, which
            // it had not counted: counted, it would end the look-up before its last descriptor.
            // (Another process holding this same folder at this number is only looked at
            // further.)
            if (fd == dirFd && size_t(length) == std::strlen(path) &&
                std::memcmp(link, path, size_t(length)) == 0)
                continue;
            --left;
            const std::uint64_t inode = socketInode(link, length);
            if (inode != 0 && wanted.count(inode)) {
                held.push_back({fd, inode});
                if (left > 0 && foundAll(inode))
                    break;
            }
        }
        if (left == 0 || stopped) {
            ::close(dirFd);
            if (whole)
                *whole = !stopped;
            return held; // in descriptor order
        }
    }
    DIR* fds = ::fdopendir(dirFd);
    if (!fds) {
        ::close(dirFd);
        return std::nullopt;
    }
    while (dirent* fdEntry = ::readdir(fds)) {
        int fd = 0;
        if (!parseDecimal(fdEntry->d_name, fdEntry->d_name + std::strlen(fdEntry->d_name), fd) ||
            fd < looked)
            continue;
        ssize_t length = ::readlinkat(dirFd, fdEntry->d_name, link, sizeof link);
        if (length <= 0)
            continue;
        std::uint64_t inode = socketInode(link, length);
        if (inode != 0 && wanted.count(inode)) {
            held.push_back({fd, inode});
            if (foundAll(inode))
                break; // the folder lists descriptors in ascending order
        }
    }
    ::closedir(fds);
    if (whole)
        *whole = !stopped;
    std::sort(held.begin(), held.end(),
              [](const HeldSocket& a, const HeldSocket& b) { return a.fd < b.fd; });
    return held;
}

} // namespace

std::optional<PidCounter> readPidCounter() {
    char buffer[32];
    // /proc/self names this process as /proc's namespace numbers it.
    const ssize_t self = ::readlink("/proc/self", buffer, sizeof buffer - 1);
    qint64 shown = 0;
    if (self <= 0 || !parseDecimal(buffer, buffer + self, shown) || shown != ::getpid())
        return std::nullopt;
    auto number = [&](const char* path) -> std::optional<qint64> {
        ssize_t length = readSmallFile(path, buffer, sizeof buffer);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
            --length;
        qint64 value = 0;
        if (length <= 0 || !parseDecimal(buffer, buffer + length, value))
            return std::nullopt;
        return value;
    };
    const auto max = number("/proc/sys/kernel/pid_max");
    const auto last = number("/proc/sys/kernel/ns_last_pid");
    if (!max || !last || *last >= *max)
        return std::nullopt;
    return PidCounter{*last, *max};
}

bool isProcessLeader(qint64 pid) {
    char path[64];
    char buffer[512];
    const ssize_t length = readSmallFile(procPath(path, pid, "status"), buffer, sizeof buffer);
    if (length <= 0)
        return false;
    // "Name:\t...\n" (its name escaped, on one line), then a few fields, then "Tgid:\t<pid>".
    const char* end = buffer + length;
    for (const char* line = buffer; line < end;) {
        const char* stop = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        if (!stop)
            return false;
        if (stop - line > 6 && std::memcmp(line, "Tgid:\t", 6) == 0) {
            qint64 group = 0;
            return parseDecimal(line + 6, stop, group) && group == pid;
        }
        line = stop + 1;
    }
    return false;
}

std::optional<std::vector<HeldSocket>>
socketsOfProcess(qint64 pid, const std::unordered_set<std::uint64_t>& wanted,
                 std::optional<qint64> openCount) {
    return socketsOf(pid, wanted, openCount);
}

std::optional<std::vector<HeldSocket>>
socketsOfProcess(qint64 pid, const InodeIndex& wanted, std::optional<qint64> openCount,
                 const std::unordered_set<std::uint64_t>* sought, bool* whole) {
    return socketsOf(pid, wanted, openCount, sought, whole);
}

std::unordered_map<std::uint64_t, std::vector<SocketHolder>>
findSocketHolders(const std::unordered_set<std::uint64_t>& wanted) {
    std::unordered_map<std::uint64_t, std::vector<SocketHolder>> found;
    if (wanted.empty())
        return found;
    for (qint64 pid : listProcesses()) {
        if (auto held = socketsOfProcess(pid, wanted))
            for (const HeldSocket& h : *held)
                found[h.inode].push_back({pid, h.fd});
    }
    for (auto& [inode, holders] : found)
        std::sort(holders.begin(), holders.end());
    return found;
}

std::optional<qint64> openDescriptorCount(qint64 pid) {
    char path[64];
    procPath(path, pid, "fd");
    struct stat info {};
    if (::stat(path, &info) != 0 || info.st_size <= 0)
        return std::nullopt; // older kernels give 0 here
    return static_cast<qint64>(info.st_size);
}

bool holdsSocket(const SocketHolder& holder, std::uint64_t inode) {
    char path[64];
    char link[64];
    std::snprintf(path, sizeof path, "/proc/%lld/fd/%d", static_cast<long long>(holder.pid),
                  holder.fd);
    ssize_t length = ::readlink(path, link, sizeof link);
    return length > 0 && socketInode(link, length) == inode;
}

QString commandDisplayName(const QString& command) {
    // The ps parse trims its lines before the name rule; a comm has nothing but trailing blanks.
    qsizetype end = command.size();
    while (end > 0 && command.at(end - 1).isSpace())
        --end;
    return printableName(QStringView(command).left(end));
}

namespace {

// The name rule on the bytes of a comm, with what ps cannot print shown as '?'.
QString nameFromComm(char* buffer, ssize_t length) {
    for (ssize_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(buffer[i]);
        if (c < 0x20 || c == 0x7f)
            buffer[i] = '?'; // as ps shows them
    }
    // The same rule as the names from ps: C1 controls (U+009B would start a terminal escape),
    // bidirectional controls and separators are '?' too.
    const QString comm = QString::fromUtf8(buffer, length);
    QString name = commandDisplayName(comm);
    return name.isEmpty() ? printableName(comm) : name;
}

// A probe's name from the bytes of a comm (length > 0, its newline included or not); with known
// (the last probe), an unchanged name is taken from it, not worked out. The entry is left 0.
ProcessProbe probeFromComm(char* buffer, ssize_t length, const ProcessProbe* known) {
    if (buffer[length - 1] == '\n')
        --length;
    ProcessProbe probe;
    if (known && known->comm == QByteArrayView(buffer, length)) {
        probe.comm = known->comm; // the same bytes give the same name
        probe.name = known->name;
        return probe;
    }
    probe.comm = QByteArray(buffer, length);
    probe.name = nameFromComm(buffer, length);
    return probe;
}

} // namespace

std::optional<QString> processName(qint64 pid) {
    char path[64];
    procPath(path, pid, "comm");
    char buffer[256];
    ssize_t length = readSmallFile(path, buffer, sizeof buffer);
    if (length <= 0)
        return std::nullopt;
    if (buffer[length - 1] == '\n')
        --length;
    return nameFromComm(buffer, length);
}

std::optional<ProcessProbe> probeProcess(qint64 pid, const ProcessProbe* known) {
    char path[64];
    procPath(path, pid, "comm");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    char buffer[256];
    ssize_t length = -1;
    if (::fstat(fd, &info) == 0) {
        do {
            length = ::read(fd, buffer, sizeof buffer);
        } while (length < 0 && errno == EINTR);
    }
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    ProcessProbe probe = probeFromComm(buffer, length, known);
    probe.entry = info.st_ino;
    probe.entryTimeNs = std::int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return probe;
}

namespace {

// Whether two stats are of the same /proc entry, made at the same moment.
bool sameEntry(const struct stat& a, std::uint64_t inode, std::int64_t timeNs) {
    return a.st_ino == inode &&
           std::int64_t(a.st_ctim.tv_sec) * 1000000000 + a.st_ctim.tv_nsec == timeNs;
}

} // namespace

ProcessFiles ProcessFiles::open(qint64 pid, std::size_t* tally) {
    char path[64];
    ProcessFiles files;
    files.commFd = ::open(procPath(path, pid, "comm"), O_RDONLY | O_CLOEXEC);
    if (files.commFd < 0)
        return files;
    files.tally = tally;
    if (tally)
        ++*tally;
    return files;
}

ProcessFiles ProcessFiles::adopt(qint64 pid, const ProcessProbe& probe, std::size_t* tally) {
    ProcessFiles files = open(pid, tally);
    struct stat info {};
    if (files.isOpen() &&
        (::fstat(files.commFd, &info) != 0 || !sameEntry(info, probe.entry, probe.entryTimeNs)))
        files.close();
    return files;
}

ProcessFiles& ProcessFiles::operator=(ProcessFiles&& other) noexcept {
    if (this != &other) {
        close();
        commFd = std::exchange(other.commFd, -1);
        fdFolder = std::exchange(other.fdFolder, -1);
        tally = std::exchange(other.tally, nullptr);
    }
    return *this;
}

bool ProcessFiles::keepFolder(qint64 pid) {
    if (commFd < 0)
        return false;
    if (fdFolder >= 0)
        return true;
    char path[64];
    const int folder = ::open(procPath(path, pid, "fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    // The comm beside the folder must be the one held: then both are the same process's.
    struct stat held {};
    struct stat beside {};
    if (::fstat(commFd, &held) != 0 || ::fstatat(folder, "../comm", &beside, 0) != 0 ||
        !sameEntry(beside, held.st_ino,
                   std::int64_t(held.st_ctim.tv_sec) * 1000000000 + held.st_ctim.tv_nsec)) {
        ::close(folder);
        return false;
    }
    fdFolder = folder;
    if (tally)
        ++*tally;
    return true;
}

void ProcessFiles::dropFolder() {
    if (fdFolder < 0)
        return;
    ::close(fdFolder);
    fdFolder = -1;
    if (tally)
        --*tally;
}

void ProcessFiles::close() {
    dropFolder();
    if (commFd >= 0) {
        ::close(commFd);
        if (tally)
            --*tally;
    }
    commFd = -1;
    tally = nullptr;
}

std::optional<ProcessProbe> ProcessFiles::probe(const ProcessProbe* known) const {
    if (commFd < 0)
        return std::nullopt;
    char buffer[256];
    ssize_t length;
    do {
        length = ::pread(commFd, buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return std::nullopt; // the process is gone
    return probeFromComm(buffer, length, known);
}

std::optional<qint64> ProcessFiles::descriptorCount(qint64 pid) const {
    if (fdFolder < 0)
        return openDescriptorCount(pid);
    struct stat info {};
    if (::fstat(fdFolder, &info) != 0 || info.st_size <= 0)
        return std::nullopt;
    return static_cast<qint64>(info.st_size);
}

std::optional<ProcessStat> processStat(qint64 pid) {
    if (pid <= 0)
        return std::nullopt;
    char path[64];
    procPath(path, pid, "stat");
    char buffer[1024];
    const ssize_t length = readSmallFile(path, buffer, sizeof buffer);
    if (length <= 0)
        return std::nullopt;
    // "pid (comm) state ppid ...": the comm is the one of /proc/PID/comm and may itself hold
    // blanks and parentheses, so it ends at the last closing parenthesis.
    char* open = static_cast<char*>(std::memchr(buffer, '(', size_t(length)));
    char* close = static_cast<char*>(::memrchr(buffer, ')', size_t(length)));
    if (!open || !close || close < open)
        return std::nullopt;
    auto start = startTimeFromStat(QByteArray::fromRawData(buffer, length));
    if (!start)
        return std::nullopt;
    ProcessStat result;
    result.startTime = *start;
    // After ") " come the state and the parent's pid.
    const char* p = close + 1;
    const char* end = buffer + length;
    while (p < end && *p == ' ')
        ++p;
    while (p < end && *p != ' ')
        ++p; // the state
    while (p < end && *p == ' ')
        ++p;
    const char* parentEnd = p;
    while (parentEnd < end && *parentEnd >= '0' && *parentEnd <= '9')
        ++parentEnd;
    if (!parseDecimal(p, parentEnd, result.parent))
        return std::nullopt;
    result.name = nameFromComm(open + 1, close - open - 1);
    return result;
}

} // namespace vettra
