#include "scanner/NativeProcesses.h"

#include "platform/ProcFs.h"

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

using procfs::parseDecimal;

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
    return procfs::listPids();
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
    char path[procfs::kPathSize];
    char link[64];
    // Unreadable folders (another user's processes) fail here, as they do for lsof.
    int dirFd = procfs::open(procfs::entryPath(path, pid, "fd"), O_RDONLY | O_DIRECTORY);
    if (dirFd < 0)
        return std::nullopt;
    std::vector<HeldSocket> held;
    int looked = 0; // every descriptor below it has been looked at
    if (openCount && *openCount > 0) {
        procfs::absolutePath(path, pid, "fd"); // the text of a link to the folder itself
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
    const ssize_t self = procfs::readLink("self", buffer, sizeof buffer - 1);
    qint64 shown = 0;
    if (self <= 0 || !parseDecimal(buffer, buffer + self, shown) || shown != ::getpid())
        return std::nullopt;
    auto number = [&](const char* path) -> std::optional<qint64> {
        ssize_t length = procfs::readSmall(path, buffer, sizeof buffer);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
            --length;
        qint64 value = 0;
        if (length <= 0 || !parseDecimal(buffer, buffer + length, value))
            return std::nullopt;
        return value;
    };
    const auto max = number("sys/kernel/pid_max");
    const auto last = number("sys/kernel/ns_last_pid");
    if (!max || !last || *last >= *max)
        return std::nullopt;
    return PidCounter{*last, *max};
}

bool isProcessLeader(qint64 pid) {
    char path[procfs::kPathSize];
    char buffer[512];
    const ssize_t length =
        procfs::readSmall(procfs::entryPath(path, pid, "status"), buffer, sizeof buffer);
    if (length <= 0)
        return false;
    // "Name:\t...\n" (its name escaped, on one line), then a few fields, then "Tgid:\t<pid>".
    const auto group = procfs::statusField(QByteArrayView(buffer, length), "Tgid");
    qint64 leader = 0;
    return group && parseDecimal(group->data(), group->data() + group->size(), leader) &&
           leader == pid;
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
    char path[procfs::kPathSize];
    struct stat info {};
    if (::fstatat(procfs::folder(), procfs::entryPath(path, pid, "fd"), &info, 0) != 0 ||
        info.st_size <= 0)
        return std::nullopt; // older kernels give 0 here
    return static_cast<qint64>(info.st_size);
}

bool holdsSocket(const SocketHolder& holder, std::uint64_t inode) {
    char path[procfs::kPathSize];
    char leaf[16] = "fd/";
    char link[64];
    fdName(leaf + 3, holder.fd);
    const ssize_t length =
        procfs::readLink(procfs::entryPath(path, holder.pid, leaf), link, sizeof link);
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
    char path[procfs::kPathSize];
    char buffer[256];
    ssize_t length = procfs::readSmall(procfs::entryPath(path, pid, "comm"), buffer, sizeof buffer);
    if (length <= 0)
        return std::nullopt;
    if (buffer[length - 1] == '\n')
        --length;
    return nameFromComm(buffer, length);
}

std::optional<ProcessProbe> probeProcess(qint64 pid, const ProcessProbe* known) {
    char path[procfs::kPathSize];
    const int fd = procfs::open(procfs::entryPath(path, pid, "comm"), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    char buffer[256];
    ssize_t length = -1;
    if (::fstat(fd, &info) == 0)
        length = procfs::readOnce(fd, buffer, sizeof buffer);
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
    char path[procfs::kPathSize];
    ProcessFiles files;
    files.commFd = procfs::open(procfs::entryPath(path, pid, "comm"), O_RDONLY);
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
    char path[procfs::kPathSize];
    const int folder = procfs::open(procfs::entryPath(path, pid, "fd"), O_RDONLY | O_DIRECTORY);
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
    const ssize_t length = procfs::readOnce(commFd, buffer, sizeof buffer, true);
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
    char buffer[1024];
    const auto stat = procfs::readStat(pid, buffer, sizeof buffer);
    if (!stat)
        return std::nullopt;
    ProcessStat result;
    result.startTime = stat->startTime;
    result.parent = stat->parent;
    // The comm's bytes are the buffer's: the name rule rewrites them in place.
    result.name = nameFromComm(buffer + (stat->comm.data() - buffer), stat->comm.size());
    return result;
}

} // namespace vettra
