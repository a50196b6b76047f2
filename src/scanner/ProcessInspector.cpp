/*
 * Collects what /proc shows of one process into a ProcessInspection, with helpers that turn a uid
 * into a name and start ticks into a date. inspectProcess fills the details source by source,
 * leaves out what a source does not give, and compares the start time last, so that readings from
 * a recycled pid are dropped as a whole. User names, other users' records and the boot time stay
 * in function-local statics shared by the threads that call in; each of the two maps has its own
 * mutex, released while a missing value is made.
 */
#include "scanner/ProcessInspector.h"

#include "platform/ProcFs.h"
#include "platform/ProcessStartTime.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vettra {

namespace {

constexpr qsizetype cmdlineCap = 128 * 1024;
constexpr qsizetype smallFileCap = 16 * 1024;

} // namespace

bool isContainerProxyName(const QString& processName) {
    return processName == QLatin1String("docker-proxy") ||
           processName == QLatin1String("rootlessport");
}

QString userName(quint32 uid) {
    // Asking the system may mean a directory service: once per uid for the life of the process.
    static std::mutex mutex;
    static QHash<quint32, QString> names;
    {
        std::lock_guard lock(mutex);
        if (auto it = names.constFind(uid); it != names.cend())
            return *it;
    }
    // The number stands in when the lookup gives no name, and it is cached like a name, so a
    // failed lookup is not repeated.
    QString name = QString::number(uid);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r puts the strings of entry into this buffer, so the name must be copied into a
    // QString before the function returns.
    QByteArray buffer(16384, Qt::Uninitialized);
    if (::getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        name = ProcessDetailsText::printable(QString::fromUtf8(found->pw_name));
    // Two threads may both have missed the same uid and looked it up; the later insert replaces
    // the earlier.
    std::lock_guard lock(mutex);
    names.insert(uid, name);
    return name;
}

std::shared_ptr<const ProcessDetails> otherUsersListener(quint32 uid) {
    static std::mutex mutex;
    static QHash<quint32, std::shared_ptr<const ProcessDetails>> known;
    {
        std::lock_guard lock(mutex);
        if (auto it = known.constFind(uid); it != known.cend())
            return *it;
    }
    auto details = std::make_shared<ProcessDetails>();
    details->isOtherUser = true;
    details->user = userName(uid);
    std::lock_guard lock(mutex);
    return *known.insert(uid, std::move(details));
}

std::optional<QDateTime> startTimeAsDate(quint64 ticks) {
    // Read on the first call only; a failure is kept too, and later calls then return no date.
    static const std::optional<qint64> bootTime = []() -> std::optional<qint64> {
        const auto stat = procfs::readCapped("stat", 1 << 20);
        if (!stat)
            return std::nullopt;
        for (const QByteArray& line : stat->split('\n')) {
            if (line.startsWith("btime ")) {
                bool ok = false;
                const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
                if (ok)
                    return value;
            }
        }
        return std::nullopt;
    }();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!bootTime || hz <= 0)
        return std::nullopt;
    // Multiplying before dividing keeps the part below a second: 12345 ticks at 100 per second add
    // 123450 ms, where dividing first would give 123000.
    const qint64 ms = *bootTime * 1000 + qint64(ticks) * 1000 / hz;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

std::optional<ProcessInspection> inspectProcess(qint64 pid, quint64 startTime,
                                                const QString& processName) {
    if (pid <= 0)
        return std::nullopt;
    struct stat procEntry {};
    char path[procfs::kPathSize];
    // The owner of the process's /proc entry is taken as its user; without an entry there is
    // nothing to inspect.
    if (::fstatat(procfs::folder(), procfs::entryPath(path, pid, ""), &procEntry, 0) != 0)
        return std::nullopt;

    ProcessInspection result;
    ProcessDetails& d = result.details;
    d.user = userName(procEntry.st_uid);
    d.startedAt = startTimeAsDate(startTime);
    if (const auto cmdline = procfs::readCapped(pid, "cmdline", cmdlineCap))
        d.command = ProcessDetailsText::commandFromCmdline(*cmdline);
    // Between taking its new name and laying out its arguments, a process executing a program
    // shows an empty command line; a kernel thread always does, and has no executable.
    if (d.command.isEmpty())
        result.isPartial = procfs::readLink(pid, "exe").has_value();

    std::optional<QString> containerId;
    if (const auto cgroup = procfs::readCapped(pid, "cgroup", smallFileCap)) {
        d.unit = ProcessDetailsText::unitFromCgroup(*cgroup);
        containerId = ProcessDetailsText::containerIdFromCgroup(*cgroup);
    }
    if (containerId)
        d.container = ContainerInfo{std::nullopt, std::nullopt, containerId, QString()};
    d.isContainerProxy = isContainerProxyName(processName);

    if (const auto cwd = procfs::readLink(pid, "cwd")) {
        // The decoded text is for the details, while result.folder keeps the link's raw bytes.
        d.cwd = QFile::decodeName(*cwd);
        // A container's folders are inside its own file system, not this one's.
        if (!containerId)
            result.folder = *cwd;
    }

    // The pid may have been reused while we read: what was read then belongs to someone else.
    if (processStartTime(pid) != startTime)
        return std::nullopt;
    // A process that has exited is dropped by the check above as well: an empty optional is
    // unequal to every start time.
    return result;
}

} // namespace vettra
