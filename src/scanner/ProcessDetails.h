#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace vettra {

// The container a listener belongs to, as the container engine names it.
struct ContainerInfo {
    std::optional<QString> name; // without the engine's leading slash
    std::optional<QString> image;
    std::optional<QString> id; // the full hexadecimal id
    QString engineSocket;      // the API socket that answered for it; empty when none did
};

// How far the details of a listing go.
enum class DetailsReach {
    Everything, // with what the working folder tells (project, branch), read apart from the scan
    Process,    // what the process itself tells: enough to stop it; never touches its folder
};

// How long a listing waits, at most, for the working folders it has just started reading.
constexpr std::chrono::milliseconds defaultDetailsSettle{250};

// What a listening process is, beyond its pid and name: gathered once per process (pid and
// start time, read again when it executes another program) and kept while it listens. Every
// field is absent when it cannot be read.
struct ProcessDetails {
    QStringList command; // the arguments as the process was started; empty when unknown
    std::optional<QString> cwd;
    bool isCwdDeleted = false;         // cwd names a folder that no longer exists
    std::optional<QString> project;    // folder name of the git work tree that holds cwd
    std::optional<QString> branch;     // the work tree's current branch
    std::optional<QString> detachedAt; // the commit a detached HEAD points at (abbreviated)
    std::optional<QString> gitDir;     // the work tree's git folder, once read
    // Why project and branch are not known yet: the folder's file system has not answered (it
    // is read apart, and a folder that never answers leaves them unknown); absent once read.
    std::optional<QString> projectUnknown;
    // Why the branch of a known work tree is not known: HEAD not read yet, or not readable
    // (not a regular file, too large).
    std::optional<QString> branchUnknown;
    std::optional<QString> user;
    std::optional<QDateTime> startedAt; // UTC
    std::optional<QString> unit;        // systemd service or scope, when not the user's session
    std::optional<ContainerInfo> container;
    // The port is a container's, forwarded by the engine's proxy process: stopping that process
    // would not stop the container, so a kill goes to the engine or nowhere.
    bool isContainerProxy = false;
    // A listener of another user, whose process this user may not inspect: only the owner is
    // known, and it cannot be stopped from here.
    bool isOtherUser = false;
    // A listener of a process this user may signal (its own, or any where it has CAP_KILL) that
    // it cannot inspect: one that made itself non-dumpable, or one outside this pid namespace.
    // Only the owner is known; without its pid it cannot be stopped from here either.
    bool isUninspectable = false;

    // The second line of a row: the name, then the project when known ("node · shop"), else the
    // container's name ("docker-proxy · shop-web").
    static QString nameWithProject(const QString& processName, const ProcessDetails* details);
};

// The pieces of gathering that work on text, apart so that they can be tried on any input.
namespace ProcessDetailsText {

// The arguments of a /proc/PID/cmdline text (NUL-separated, the last NUL optional).
QStringList commandFromCmdline(const QByteArray& cmdline);

// The unit of a /proc/PID/cgroup text, or nothing for the user's session, a plain slice, a
// container or no systemd at all.
std::optional<QString> unitFromCgroup(const QByteArray& cgroup);

// The container id in a /proc/PID/cgroup text (docker-ID.scope, libpod-ID.scope, /docker/ID).
std::optional<QString> containerIdFromCgroup(const QByteArray& cgroup);

// What a HEAD file says: a branch ("ref: refs/heads/NAME"), or a detached commit.
struct Head {
    std::optional<QString> branch;
    std::optional<QString> detachedAt;
};
Head parseHead(const QByteArray& head);

// The git folder a ".git" file points at ("gitdir: PATH", relative to the file's folder).
std::optional<QString> gitDirFromFile(const QByteArray& dotGitFile, const QString& workTree);

// Characters that cannot be printed shown as '?', as process names are.
QString printable(const QString& text);

} // namespace ProcessDetailsText

} // namespace vettra
