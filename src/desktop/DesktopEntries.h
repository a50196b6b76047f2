#pragma once

#include <QFutureWatcher>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QTimer;

namespace vettra {

// One application from a .desktop file, with the fields used to match it to a process.
struct DesktopEntry {
    QString id;      // desktop file id, e.g. "org.example.App.desktop"
    QString path;    // the file it was read from
    QString name;    // Name, localized for the current locale when the file has it
    QString exec;    // Exec as written (string escapes resolved)
    QString program; // the first word of Exec, unquoted, without field codes
    QString tryExec; // TryExec
    QString icon;    // Icon: a theme name or an absolute path
    bool terminal = false;
    bool noDisplay = false;
    bool hidden = false;

    // The entry's icon through the icon theme (or the file when Icon is a path); null if none.
    QIcon loadIcon() const;
};

// Parses one desktop file. Returns nothing for files that are not applications or cannot be
// read. localeNames are tried in order for Name[..] (e.g. "de_AT", "de").
std::optional<DesktopEntry> parseDesktopEntry(const QString& path, const QString& id,
                                              const QStringList& localeNames);
// The same parse of a desktop file's contents as read (path is only recorded in the entry).
std::optional<DesktopEntry> parseDesktopEntry(const QByteArray& contents, const QString& path,
                                              const QString& id, const QStringList& localeNames);

// The program of an Exec line: first word, quotes and escapes removed, field codes dropped.
QString execProgram(const QString& exec);

// True for interpreters and launchers (python3.11, node, sh, env, …) whose executable says
// nothing about the application they run.
bool isInterpreter(const QString& executableBaseName);

struct ProcessLaunch;

// A finished index of desktop entries. A copy is cheap and may be used on any thread: the index
// it shares is never changed.
class DesktopIndex {
public:
    DesktopIndex() = default;

    bool isNull() const { return data == nullptr; }
    // Every visible entry in lookup order: the user's folder first, files by id within a folder.
    QList<DesktopEntry> entries() const;

    // The entry whose program is this process's executable (by /proc/pid/exe, else
    // /proc/pid/comm); interpreters never match this way.
    std::optional<DesktopEntry> entryForExecutable(qint64 pid) const;
    // The first entry whose lower-case name equals processName, is a prefix of it, or begins
    // with its first word.
    std::optional<DesktopEntry> entryForName(const QString& processName) const;
    // The entry of a desktop file id ("org.example.App", with or without ".desktop").
    std::optional<DesktopEntry> entryForId(const QString& id) const;
    // The entry read from this desktop file, or of the same id; never a file outside the index.
    std::optional<DesktopEntry> entryForDesktopFile(const QString& path) const;

    // The running application the process is, as the desktop knows it: the application of the
    // systemd scope it was launched into, the desktop file GIO or BAMF named in its
    // environment, or the entry whose program is its executable. A process started from inside
    // an application (a shell in an editor's terminal) only inherits those marks, and is not
    // that application unless it runs the same executable as the process it came from.
    std::optional<DesktopEntry> applicationOf(qint64 pid) const;
    // The first entry, in lookup order, that matches the name as entryForName does and that some
    // running process is (by applicationOf). Entries of no running process never match.
    std::optional<DesktopEntry> runningApplicationNamed(const QString& processName) const;

private:
    friend class DesktopEntries;
    struct Data;
    explicit DesktopIndex(std::shared_ptr<const Data> built)
        : data(std::move(built)) {}
    std::optional<int> executableIndex(qint64 pid, const QString& executable,
                                       bool executableHidden) const;
    std::optional<int> applicationIndex(const ProcessLaunch& launch,
                                        const std::function<ProcessLaunch(qint64)>& read) const;
    QList<int> nameIndices(const QString& processName) const;

    std::shared_ptr<const Data> data;
};

// An index of the desktop entries of the application folders, built off the main thread and
// rebuilt when a folder changes, so that finding a process's entry is a hash lookup.
class DesktopEntries : public QObject {
    Q_OBJECT
public:
    // $XDG_DATA_HOME/applications first, then each of $XDG_DATA_DIRS (default
    // /usr/local/share:/usr/share) + /applications.
    static QStringList standardFolders();

    explicit DesktopEntries(QStringList folders = standardFolders(), QObject* parent = nullptr);
    ~DesktopEntries() override;

    // The instance the views share, made on first use on the main thread.
    static DesktopEntries& shared();

    bool isReady() const { return !current.isNull(); }
    // The index as read last; empty until the first reading is done.
    DesktopIndex snapshot() const { return current; }

    // The lookups of DesktopIndex on the current index.
    QList<DesktopEntry> entries() const { return current.entries(); }
    std::optional<DesktopEntry> entryForExecutable(qint64 pid) const {
        return current.entryForExecutable(pid);
    }
    std::optional<DesktopEntry> entryForName(const QString& processName) const {
        return current.entryForName(processName);
    }

    // Re-reads the folders now (normally done when a folder changes).
    void rebuild();

signals:
    // The index was (re)built.
    void changed();

private:
    static DesktopIndex buildIndex(const QStringList& folders, const QStringList& localeNames);
    void startBuild();
    void watchFolders();

    QStringList folders;
    DesktopIndex current;
    QFutureWatcher<DesktopIndex>* build = nullptr;
    QFileSystemWatcher* watcher = nullptr;
    QTimer* debounce = nullptr;
    bool buildAgain = false;
};

} // namespace vettra
