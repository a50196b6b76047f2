#include "stores/JsonReading.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <limits>

namespace vettra {

namespace {

std::optional<QVariant> readWithQt(const QByteArray& bytes, QJsonParseError* error) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, error);
    if (error->error != QJsonParseError::NoError)
        return std::nullopt;
    return doc.toVariant();
}

// The double a number written as text rounds to, for a number Qt found outside a double's range:
// infinity when its first significant digit stands above the units, zero otherwise.
double outOfRange(const QByteArray& number) {
    const bool negative = number.startsWith('-');
    const qsizetype e = std::max(number.indexOf('e'), number.indexOf('E'));
    const QByteArray mantissa = e < 0 ? number : number.left(e);
    // The exponent saturates: only its sign matters once it is beyond any digit count.
    qint64 exponent = 0;
    if (e >= 0) {
        const QByteArray digits = number.mid(e + 1);
        const bool minus = digits.startsWith('-');
        for (const char c : digits) {
            if (c >= '0' && c <= '9')
                exponent = std::min<qint64>(exponent * 10 + (c - '0'), qint64(1) << 40);
        }
        if (minus)
            exponent = -exponent;
    }
    const qsizetype point = mantissa.indexOf('.');
    const qsizetype unitsEnd = point < 0 ? mantissa.size() : point;
    qsizetype first = -1;
    for (qsizetype i = 0; i < mantissa.size() && first < 0; ++i) {
        if (mantissa[i] >= '1' && mantissa[i] <= '9')
            first = i;
    }
    // Where the first significant digit stands: 1 for the units, 2 for the tens, 0 for tenths.
    const qint64 place = first < unitsEnd ? unitsEnd - first : unitsEnd - first + 1;
    const bool huge = first >= 0 && place + exponent > 0;
    const double magnitude = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Each number of the text that Qt rejects only for its range, replaced by a string that begins
// with prefix (or by null when the prefix is empty); what each of those strings stands for.
struct Replaced {
    QByteArray bytes;
    QHash<QString, double> numbers;
};

Replaced replaceOutOfRange(const QByteArray& bytes, const QString& prefix) {
    // The number syntax Qt's reader accepts.
    static const QRegularExpression wellFormed(
        QStringLiteral(R"(^-?(0|[1-9][0-9]*)(\.[0-9]*)?([eE][+-]?[0-9]+)?$)"));
    Replaced out;
    out.bytes.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '"') {
            qsizetype end = i + 1;
            while (end < bytes.size() && bytes[end] != '"')
                end += bytes[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, bytes.size());
            out.bytes.append(bytes.mid(i, end - i));
            i = end;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            out.bytes.append(c);
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < bytes.size() && isNumberChar(bytes[end]))
            ++end;
        const QByteArray number = bytes.mid(i, end - i);
        bool ok = false;
        number.toDouble(&ok);
        if (!ok && wellFormed.match(QString::fromLatin1(number)).hasMatch()) {
            const QString name = prefix + QString::number(out.numbers.size());
            out.numbers.insert(name, outOfRange(number));
            out.bytes.append(prefix.isEmpty() ? QByteArray("null") : '"' + name.toUtf8() + '"');
        } else {
            out.bytes.append(number);
        }
        i = end;
    }
    return out;
}

// Whether a string of the value, or a key of one of its objects, begins with prefix.
bool holdsPrefix(const QVariant& value, const QString& prefix) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().startsWith(prefix);
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::any_of(list.begin(), list.end(),
                           [&](const QVariant& v) { return holdsPrefix(v, prefix); });
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it.key().startsWith(prefix) || holdsPrefix(it.value(), prefix))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// The value with each replacing string put back as its number.
QVariant restore(const QVariant& value, const QHash<QString, double>& numbers) {
    switch (value.typeId()) {
    case QMetaType::QString: {
        const auto it = numbers.find(value.toString());
        return it == numbers.end() ? value : QVariant(*it);
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& element : list)
            element = restore(element, numbers);
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (QVariant& member : map)
            member = restore(member, numbers);
        return map;
    }
    default:
        return value;
    }
}

} // namespace

std::optional<QVariant> readJson(const QByteArray& bytes) {
    QJsonParseError error{};
    if (auto value = readWithQt(bytes, &error))
        return value;
    if (error.error != QJsonParseError::IllegalNumber)
        return std::nullopt;
    // Read first with null for each such number, to choose stand-in strings that begin like no
    // string or key of the text's own.
    const Replaced nulls = replaceOutOfRange(bytes, QString());
    if (nulls.numbers.isEmpty())
        return std::nullopt;
    const auto skeleton = readWithQt(nulls.bytes, &error);
    if (!skeleton)
        return std::nullopt;
    QString prefix = QStringLiteral("vettra-number-");
    while (holdsPrefix(*skeleton, prefix))
        prefix.prepend(u'~');
    const Replaced replaced = replaceOutOfRange(bytes, prefix);
    const auto value = readWithQt(replaced.bytes, &error);
    if (!value)
        return std::nullopt;
    return restore(*value, replaced.numbers);
}

} // namespace vettra
