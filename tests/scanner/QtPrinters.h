/*
 * Prints Qt strings, string lists and hashes keyed by qint64 as text; the list and hash printers
 * pass their elements on to another PrintTo.
 */
#pragma once

// Readable failure messages for Qt values in GoogleTest assertions.
#include <QHash>
#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << "[";
    // An empty list prints as [], the list a, b as ["a" "b" ].
    for (const QString& s : list) {
        PrintTo(s, os);
        *os << " ";
    }
    *os << "]";
}

template <typename V> void PrintTo(const QHash<qint64, V>& hash, std::ostream* os) {
    *os << "{";
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
        *os << it.key() << ": ";
        PrintTo(it.value(), os);
        *os << " ";
    }
    *os << "}";
}
