#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace vettra {

// A small file of the user's read whole, never waiting and never without bound: only a regular
// file is opened (a FIFO, a device or a folder in its place is refused before any open), the
// open does not wait for a writer, and nothing past the limit is read.
struct StoredFile {
    // Settings and desktop entries are a few hundred bytes; a file past this is not one of them.
    static constexpr qint64 defaultLimit = 1024 * 1024;

    enum class State {
        Absent,     // nothing at the path (a dangling symbolic link included)
        Read,       // bytes holds the whole file
        NotAFile,   // a folder, a FIFO, a device or a socket
        TooLarge,   // a regular file of more than the limit
        Unreadable, // it exists but cannot be opened or read (permissions, I/O error)
    };
    State state = State::Absent;
    QByteArray bytes;
    // When and how big, as the file's status told at the read.
    QDateTime modified;
    qint64 size = -1;

    static StoredFile read(const QString& path, qint64 limit = defaultLimit);

    // Whether the file system that holds folder has no room left for a byte or a file.
    static bool isFull(const QString& folder);
    // What the system says of a full file system.
    static QString fullText();

    // A path as a user reads it: the home folder as "~".
    static QString shownPath(const QString& path);

    bool isRead() const { return state == State::Read; }

    // What a user is told of a file that could not be read: "is a folder", "is larger than
    // 1 MiB", "cannot be read: Permission denied", ...; empty when it was read or is absent.
    // Meant to follow the file's name.
    QString problem() const;

private:
    qint64 limit = defaultLimit;
    QString what;        // of a NotAFile: "a folder", "a FIFO", ...
    int errorNumber = 0; // of an Unreadable
};

} // namespace vettra
