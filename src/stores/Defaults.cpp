#include "stores/Defaults.h"

#include "stores/JsonReading.h"
#include "stores/StoredFile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

namespace vettra {

namespace {

// A value kept in the store, or nothing when the value has no faithful JSON form (a colour, a
// date, a non-finite number, ...).
std::optional<QJsonValue> toJson(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Nullptr:
        // What a null in the file reads as; kept, so a write elsewhere does not drop the key.
        return QJsonValue(QJsonValue::Null);
    case QMetaType::Bool:
        return QJsonValue(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return QJsonValue(v.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong();
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return QJsonValue(qint64(u));
    }
    case QMetaType::Float:
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return std::nullopt;
        return QJsonValue(d);
    }
    case QMetaType::QString:
        return QJsonValue(v.toString());
    case QMetaType::QStringList: {
        return QJsonValue(QJsonArray::fromStringList(v.toStringList()));
    }
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& element : v.toList()) {
            const auto json = toJson(element);
            if (!json)
                return std::nullopt;
            array.append(*json);
        }
        return QJsonValue(array);
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const auto json = toJson(it.value());
            if (!json)
                return std::nullopt;
            object.insert(it.key(), *json);
        }
        return QJsonValue(object);
    }
    default:
        return std::nullopt;
    }
}

// The file's bytes as a map, or nothing when they are not a JSON object. A file of nothing but
// white space holds no settings (nothing can be lost by replacing it).
std::optional<QSettings::SettingsMap> parse(const QByteArray& bytes) {
    if (bytes.trimmed().isEmpty())
        return QSettings::SettingsMap{};
    // Qt reads a whole-number JSON number as a 64-bit integer and any other as a double.
    const auto value = readJson(bytes);
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

qsizetype skipSpace(const QByteArray& b, qsizetype i) {
    while (i < b.size() && isJsonSpace(b[i]))
        ++i;
    return i;
}

// From the opening quote to just past the closing one.
qsizetype skipString(const QByteArray& b, qsizetype i) {
    for (++i; i < b.size(); ++i) {
        if (b[i] == '\\')
            ++i;
        else if (b[i] == '"')
            return i + 1;
    }
    return b.size();
}

qsizetype skipValue(const QByteArray& b, qsizetype i) {
    if (i >= b.size())
        return i;
    if (b[i] == '"')
        return skipString(b, i);
    if (b[i] == '{' || b[i] == '[') {
        int depth = 0;
        while (i < b.size()) {
            const char c = b[i];
            if (c == '"') {
                i = skipString(b, i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return i;
    }
    while (i < b.size() && !isJsonSpace(b[i]) && b[i] != ',' && b[i] != '}' && b[i] != ']')
        ++i;
    return i;
}

// One JSON value given as text, read the way the whole file is read.
QVariant valueOfText(const QByteArray& text) {
    const auto value = readJson("[" + text + "]");
    if (!value || value->typeId() != QMetaType::QVariantList || value->toList().size() != 1)
        return {};
    return value->toList().first();
}

// The exact text of each top-level member's value, by key, of bytes that parse as an object.
QHash<QString, QByteArray> memberTexts(const QByteArray& bytes) {
    QHash<QString, QByteArray> texts;
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    i = skipSpace(bytes, i);
    if (i >= bytes.size() || bytes[i] != '{')
        return texts;
    i = skipSpace(bytes, i + 1);
    while (i < bytes.size() && bytes[i] == '"') {
        const qsizetype keyEnd = skipString(bytes, i);
        const QString key = valueOfText(bytes.mid(i, keyEnd - i)).toString();
        i = skipSpace(bytes, keyEnd);
        if (i >= bytes.size() || bytes[i] != ':')
            break;
        i = skipSpace(bytes, i + 1);
        const qsizetype valueEnd = skipValue(bytes, i);
        texts.insert(key, bytes.mid(i, valueEnd - i)); // a later duplicate wins, as in Qt's reader
        i = skipSpace(bytes, valueEnd);
        if (i < bytes.size() && bytes[i] == ',')
            i = skipSpace(bytes, i + 1);
    }
    return texts;
}

// Qt writes U+FEFF as its raw bytes, and its reader drops that character from the start of a
// string without escapes, so a value starting with it would not read back as written. Inside a
// JSON string its escape reads back as the character wherever it stands.
QByteArray escapeByteOrderMarks(QByteArray json) {
    return json.replace("\xEF\xBB\xBF", "\\ufeff");
}

QByteArray keyText(const QString& key) {
    const QByteArray array = QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact);
    return escapeByteOrderMarks(array.mid(1, array.size() - 2));
}

bool isNonFinite(const QVariant& v) {
    return (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) &&
           !std::isfinite(v.toDouble());
}

bool sameValue(const QVariant& a, const QVariant& b) {
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // A number past a double's range, which has no JSON form to compare, may stand anywhere in
    // a value read from the file.
    if (a.typeId() == QMetaType::QVariantList && b.typeId() == QMetaType::QVariantList) {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), sameValue);
    }
    if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        return x.keys() == y.keys() && std::equal(x.begin(), x.end(), y.begin(), sameValue);
    }
    if (isNonFinite(a) || isNonFinite(b))
        return isNonFinite(a) && isNonFinite(b) && a.toDouble() == b.toDouble();
    // Compared in their JSON form, where a boolean never equals a number.
    return toJson(a) == toJson(b);
}

// Members keep the text they were read with while their value is unchanged; others are written
// the way Qt writes them.
QByteArray serialize(const QSettings::SettingsMap& map, const QHash<QString, QByteArray>& texts) {
    QByteArrayList members;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Also a value without a JSON form of Qt's (a number past a double's range) keeps the
        // text it was read from.
        const auto text = texts.find(it.key());
        if (text != texts.end() && sameValue(valueOfText(*text), it.value())) {
            members.append("    " + keyText(it.key()) + ": " + *text);
            continue;
        }
        const auto json = toJson(it.value());
        if (!json)
            continue;
        // The indented form of a one-member object, less its braces.
        const QByteArray one =
            QJsonDocument(QJsonObject{{it.key(), *json}}).toJson(QJsonDocument::Indented);
        members.append(escapeByteOrderMarks(one.mid(2, one.size() - 5)));
    }
    if (members.isEmpty())
        return "{\n}\n";
    return "{\n" + members.join(",\n") + "\n}\n";
}

QByteArray serialize(const QSettings::SettingsMap& map) {
    return serialize(map, {});
}

// The file's bytes once key is set to value (removed when invalid) in next, whose other members
// keep their texts; nothing when the value has no JSON form.
std::optional<QByteArray> withValue(QSettings::SettingsMap& next, QHash<QString, QByteArray>& texts,
                                    const QString& key, const QVariant& value) {
    texts.remove(key);
    if (!value.isValid()) {
        next.remove(key);
    } else {
        const auto json = toJson(value);
        if (!json)
            return std::nullopt;
        // Held in the form it reads back in, so a read before and after a reload agree.
        next.insert(key, json->toVariant());
    }
    return serialize(next, texts);
}

// Whether a file could be put at path now, as far as permissions tell.
bool canBeReplaced(const QString& path) {
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    return folder.isDir() && folder.isWritable() && !file.isDir() &&
           (!file.exists() || file.isWritable());
}

} // namespace

// What the file held at one read.
struct Defaults::Snapshot {
    enum class State { Absent, Unreadable, Unparsable, Empty, Parsed };
    State state = State::Absent;
    QString problem; // of an Unreadable, for the user: "is a folder", ...
    QByteArray bytes;
    QSettings::SettingsMap values;
    QHash<QString, QByteArray> texts;
    // When and how big, to tell whether a writer is still at work between two reads.
    QDateTime modified;
    qint64 size = -1;
    bool sameFileAs(const Snapshot& other) const {
        return modified == other.modified && size == other.size;
    }
};

Defaults::Snapshot Defaults::readSnapshot(const QString& path) {
    Snapshot s;
    StoredFile file = StoredFile::read(path);
    s.modified = file.modified;
    s.size = file.size;
    if (file.state == StoredFile::State::Absent)
        return s;
    if (!file.isRead()) {
        s.state = Snapshot::State::Unreadable;
        s.problem = file.problem();
        return s;
    }
    s.bytes = std::move(file.bytes);
    if (s.bytes.trimmed().isEmpty()) {
        s.state = Snapshot::State::Empty;
        return s;
    }
    const auto parsed = parse(s.bytes);
    if (!parsed) {
        s.state = Snapshot::State::Unparsable;
        return s;
    }
    s.state = Snapshot::State::Parsed;
    s.values = *parsed;
    s.texts = memberTexts(s.bytes);
    return s;
}

// A change to make to one key, as update() describes it.
struct Defaults::Change {
    QString key;
    Edit edit;
    QString keepCurrentAs;
    QElapsedTimer asked; // since the change was asked for
};

// What a write starts from, and what the file holds once it is done.
struct Defaults::Base {
    QSettings::SettingsMap values;
    QHash<QString, QByteArray> texts;
};

namespace {

// How long a file must stay unchanged before a failed read counts as its final word.
constexpr int settleMs = 1000;
// How long a write waits for the file's lock, held by another Vettra for a moment, before it
// gives up.
constexpr int lockPatienceMs = 5000;
// A file that is still not JSON this long after a write was asked for is taken at its word even
// while it keeps changing.
constexpr int unsettledPatienceMs = 2 * settleMs;
// How often a waiting write looks at the file again.
constexpr int retryMs = 50;

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
    const auto parsed = parse(device.readAll());
    if (!parsed)
        return false;
    map = *parsed;
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    const QByteArray bytes = serialize(map);
    return device.write(bytes) == bytes.size();
}

} // namespace

QSettings::Format Defaults::jsonFormat() {
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

QString Defaults::configHome() {
    // The XDG rules: an unset, empty or relative XDG_CONFIG_HOME means ~/.config.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    return QDir::homePath() + QStringLiteral("/.config");
}

QString Defaults::standardFilePath() {
    return configHome() + QStringLiteral("/vettra/defaults.json");
}

std::optional<qint64> Defaults::toInteger(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return v.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        if (v.toULongLong() > qulonglong(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return v.toLongLong();
    case QMetaType::Float:
    case QMetaType::Double: {
        const double d = v.toDouble();
        // 2^63 is exactly representable; anything from there up does not fit.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return std::nullopt;
        return qint64(d);
    }
    default:
        return std::nullopt;
    }
}

std::optional<QSettings::SettingsMap> Defaults::peek(const QString& filePath, QString* problem) {
    const Snapshot s = readSnapshot(filePath);
    if (problem) {
        if (s.state == Snapshot::State::Unreadable)
            *problem = filePath + QLatin1Char(' ') + s.problem;
        else if (s.state == Snapshot::State::Unparsable)
            *problem = filePath + QStringLiteral(" is not valid JSON");
        else
            problem->clear();
    }
    if (s.state == Snapshot::State::Empty)
        return QSettings::SettingsMap{};
    if (s.state != Snapshot::State::Parsed)
        return std::nullopt;
    return s.values;
}

std::optional<QByteArray> Defaults::rewrite(const QByteArray& bytes, const QString& key,
                                            const QVariant& value) {
    auto values = parse(bytes);
    if (!values)
        return std::nullopt;
    QHash<QString, QByteArray> texts = memberTexts(bytes);
    return withValue(*values, texts, key, value);
}

std::optional<QString> Defaults::knownStandardFilePath() {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString home = qEnvironmentVariable("HOME");
    if ((xdg.isEmpty() || !QDir::isAbsolutePath(xdg)) &&
        (home.isEmpty() || !QDir::isAbsolutePath(home)))
        return std::nullopt;
    return standardFilePath();
}

// The file goes through the format registered with QSettings, but this class reads and writes it
// itself (StoredFile, QSaveFile) rather than through a QSettings object, whose cache decides by
// size and time whether to read again and can miss an edit, keeps a value whose write failed, and
// writes over a file it could not parse.
struct Defaults::Private {
    QString path;
    QSettings::SettingsMap values;
    QHash<QString, QByteArray> texts; // each value's text in the file, kept when it is rewritten
    // The file exists but could not be read, or was not JSON and could not be moved aside:
    // writing now would replace what the user has, so writes are refused until it reads again.
    bool blocked = false;
    QString readProblem;      // why, while blocked
    QString writeProblem;     // why the last write failed; empty once one has gone through
    QString announcedProblem; // problem() as problemChanged last told it
    QFileSystemWatcher watcher;
    QTimer reloadTimer;
    // A read while the file is changing can see it half written: it is read again once it has
    // stayed the same for a while, and the values last read stay meanwhile.
    QTimer settleTimer;
    Snapshot unsettled;
    QStringList pending; // keys whose value changed, not yet announced
    // Changes that found the file still being written, or its lock held, in the order they were
    // asked for; tried again from the event loop, never waited for.
    std::deque<Change> waiting;
    QTimer retryTimer;
};

Defaults& Defaults::standard() {
    // Kept for the life of the process on purpose: nothing is torn down at quit.
    static Defaults* store = new Defaults(standardFilePath());
    return *store;
}

Defaults::Defaults(const QString& filePath, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>()) {
    jsonFormat();
    d->path = QFileInfo(filePath).absoluteFilePath();
    // The folder must exist to be watched; it is where the file will go in any case.
    QDir().mkpath(QFileInfo(d->path).absolutePath());

    // An editor may write a file in several steps; read once it has settled.
    d->reloadTimer.setSingleShot(true);
    d->reloadTimer.setInterval(150);
    d->settleTimer.setSingleShot(true);
    d->settleTimer.setInterval(settleMs);
    auto reloadNow = [this] {
        reload(Reason::Watch);
        announce();
        announceProblem();
    };
    connect(&d->reloadTimer, &QTimer::timeout, this, reloadNow);
    connect(&d->settleTimer, &QTimer::timeout, this, reloadNow);
    auto schedule = [this] { d->reloadTimer.start(); };
    d->retryTimer.setSingleShot(true);
    d->retryTimer.setInterval(retryMs);
    connect(&d->retryTimer, &QTimer::timeout, this, &Defaults::retryWaiting);
    connect(&d->watcher, &QFileSystemWatcher::fileChanged, this, schedule);
    connect(&d->watcher, &QFileSystemWatcher::directoryChanged, this, schedule);

    reload(Reason::Launch);
    d->pending.clear();
    d->announcedProblem = problem();
}

Defaults::~Defaults() = default;

QString Defaults::filePath() const {
    return d->path;
}

bool Defaults::contains(const QString& key) const {
    return d->values.contains(key);
}

QVariant Defaults::value(const QString& key) const {
    return d->values.value(key);
}

std::optional<bool> Defaults::boolValue(const QString& key) const {
    return SettingType<bool>::read(value(key));
}

std::optional<qint64> Defaults::integerValue(const QString& key) const {
    return SettingType<qint64>::read(value(key));
}

std::optional<QString> Defaults::stringValue(const QString& key) const {
    return SettingType<QString>::read(value(key));
}

std::optional<QVariantList> Defaults::arrayValue(const QString& key) const {
    return SettingType<QVariantList>::read(value(key));
}

bool Defaults::isWritable() const {
    return !d->blocked;
}

void Defaults::watch() {
    const QString dir = QFileInfo(d->path).absolutePath();
    if (!d->watcher.directories().contains(dir) && QFileInfo(dir).isDir())
        d->watcher.addPath(dir);
    // An atomic replacement is a new file; the old watch went with the old one.
    if (QFileInfo::exists(d->path)) {
        d->watcher.removePath(d->path);
        d->watcher.addPath(d->path);
    }
}

// The bytes of a file that is not JSON, kept beside it under a name that says so: the file itself
// renamed (move), or a new file with a copy of them. Returns the name, or nothing on failure.
QString Defaults::keepAside(const QByteArray& bytes, bool move) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = d->path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target =
            d->path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
    if (move)
        return QFile::rename(d->path, target) ? target : QString();
    QFile copy(target);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return {};
    copy.setPermissions(QFile::permissions(d->path) | QFileDevice::ReadOwner |
                        QFileDevice::WriteOwner);
    if (copy.write(bytes) != bytes.size() || !copy.flush()) {
        copy.remove();
        return {};
    }
    return target;
}

void Defaults::replaceValues(const QSettings::SettingsMap& next) {
    QStringList differing;
    for (auto it = d->values.begin(); it != d->values.end(); ++it) {
        if (!sameValue(it.value(), next.value(it.key())))
            differing.append(it.key());
    }
    for (auto it = next.begin(); it != next.end(); ++it) {
        if (!d->values.contains(it.key()))
            differing.append(it.key());
    }
    d->values = next;
    for (const QString& key : std::as_const(differing)) {
        if (!d->pending.contains(key))
            d->pending.append(key);
    }
}

void Defaults::announceProblem() {
    if (problem() == d->announcedProblem)
        return;
    d->announcedProblem = problem();
    Q_EMIT problemChanged();
}

void Defaults::announce() {
    // Taken first: a receiver may write again and add keys of its own.
    const QStringList keys = std::exchange(d->pending, {});
    for (const QString& key : keys)
        Q_EMIT changed(key);
}

void Defaults::reload(Reason reason) {
    watch();
    const Snapshot s = readSnapshot(d->path);
    using State = Snapshot::State;
    const bool atLaunch = reason == Reason::Launch;
    if (s.state == State::Unparsable || (s.state == State::Empty && !atLaunch)) {
        if (!atLaunch) {
            // Changed while Vettra runs: most likely a writer that is not done yet. Never moved
            // aside; read again once it has settled. An empty file that stays empty is taken at
            // its word; one that stays unparsable keeps the last values until a write needs the
            // file (which then copies it aside first).
            const bool settled = d->unsettled.state == s.state && d->unsettled.sameFileAs(s);
            if (!settled) {
                d->unsettled = s;
                d->settleTimer.start();
                return;
            }
            if (s.state == State::Unparsable)
                return;
        } else {
            // Not JSON at launch (a bad hand edit, a broken disk): keep the user's bytes beside it
            // under a name that says so and start from the defaults, rather than let the next
            // write replace them.
            if (keepAside(s.bytes, true).isEmpty()) {
                d->blocked = true;
                d->readProblem = tr("%1 is not valid JSON, and cannot be moved aside")
                                     .arg(QFileInfo(d->path).fileName());
                return;
            }
            watch();
        }
    }
    d->unsettled = {};
    d->settleTimer.stop();
    if (s.state == State::Unreadable) {
        // What is in there is unknown: keep what was last read and do not write over it.
        d->blocked = true;
        d->readProblem = QFileInfo(d->path).fileName() + QLatin1Char(' ') + s.problem;
        return;
    }
    d->blocked = false;
    d->readProblem.clear();
    // Made writable again (its mode or its folder's changed): the cause of a failed write is
    // gone. One that cannot be seen from here (a full disk) is told again by the next write.
    if (!atLaunch && canBeReplaced(d->path))
        d->writeProblem.clear();
    d->texts = s.texts;
    replaceValues(s.values);
}

// One read-modify-write turn. Busy: the file is still being written, or another Vettra holds the
// lock; nothing was touched and the turn may be taken again.
Defaults::Turn Defaults::writeTurn(const Change& change) {
    const QFileInfo file(d->path);
    const QString dir = file.absolutePath();
    if (!QDir().mkpath(dir))
        return failed(tr("%1 cannot be made").arg(StoredFile::shownPath(dir)));
    // Another Vettra process may write at the same moment; the lock keeps their
    // read-modify-write turns apart.
    QLockFile lock(d->path + QStringLiteral(".lock"));
    if (!lock.tryLock(0)) {
        if (lock.error() == QLockFile::LockFailedError && change.asked.elapsed() < lockPatienceMs)
            return Turn::Busy;
        if (lock.error() == QLockFile::LockFailedError)
            return failed(tr("%1 is in use by another program").arg(file.fileName()));
        if (!QFileInfo(dir).isWritable())
            return failed(tr("%1 is read-only").arg(StoredFile::shownPath(dir)));
        if (StoredFile::isFull(dir))
            return failed(
                tr("%1 cannot be written: %2").arg(file.fileName(), StoredFile::fullText()));
        return failed(tr("%1 cannot be locked").arg(file.fileName()));
    }
    const Snapshot s = readSnapshot(d->path);
    // Not JSON, and changed a moment ago: most likely a program that is still writing it.
    if (s.state == Snapshot::State::Unparsable &&
        s.modified.msecsTo(QDateTime::currentDateTime()) < settleMs &&
        change.asked.elapsed() < unsettledPatienceMs)
        return Turn::Busy;
    const Turn turn = [&] {
        auto base = writeBase(s);
        if (!base)
            return Turn::Failed;
        const auto bytes = edited(*base, change);
        if (!bytes)
            return failed(tr("the value cannot be stored"));
        if (!commit(*bytes))
            return Turn::Failed;
        // Only what reached the file is kept, so a read always tells what the file holds.
        d->texts = memberTexts(*bytes);
        replaceValues(base->values);
        d->writeProblem.clear();
        return Turn::Done;
    }();
    // Announced once the lock is gone, so that a receiver may write in turn.
    lock.unlock();
    announce();
    return turn;
}

Defaults::Turn Defaults::failed(const QString& why) {
    d->writeProblem = why;
    return Turn::Failed;
}

// What a write starts from: what the file holds now, so a change made elsewhere to another key
// survives. Nothing when the file must not be written over.
std::optional<Defaults::Base> Defaults::writeBase(const Snapshot& s) {
    using State = Snapshot::State;
    Base base;
    switch (s.state) {
    case State::Unreadable:
        // Said by problem() for as long as the file reads so.
        d->blocked = true;
        d->readProblem = QFileInfo(d->path).fileName() + QLatin1Char(' ') + s.problem;
        return std::nullopt;
    case State::Absent:
    case State::Empty:
        break;
    case State::Parsed:
        base = {s.values, s.texts};
        break;
    case State::Unparsable:
        // Still not JSON: its bytes are kept beside it before anything replaces them, and the
        // values last read stand in for it.
        if (keepAside(s.bytes, false).isEmpty()) {
            d->writeProblem = tr("%1 is not valid JSON, and no copy of it can be kept")
                                  .arg(QFileInfo(d->path).fileName());
            return std::nullopt;
        }
        base = {d->values, d->texts};
        break;
    }
    d->blocked = false;
    d->readProblem.clear();
    d->unsettled = {};
    d->settleTimer.stop();
    if (s.state != State::Unparsable) {
        d->texts = base.texts;
        replaceValues(base.values);
    }
    return base;
}

// The file's new bytes once the change is applied to base, whose values become what the file
// will hold; nothing when the value has no JSON form.
std::optional<QByteArray> Defaults::edited(Base& base, const Change& change) {
    const QVariant current = base.values.value(change.key);
    bool keepCurrent = false;
    const QVariant value = change.edit(current, &keepCurrent);
    if (keepCurrent && current.isValid()) {
        QString keepKey = change.keepCurrentAs;
        for (int n = 2;
             base.values.contains(keepKey) && !sameValue(base.values.value(keepKey), current); ++n)
            keepKey = change.keepCurrentAs + QLatin1Char('.') + QString::number(n);
        if (keepKey.isEmpty())
            return std::nullopt;
        base.values.insert(keepKey, current);
        if (base.texts.contains(change.key))
            base.texts.insert(keepKey, base.texts.value(change.key));
    }
    return withValue(base.values, base.texts, change.key, value);
}

// The bytes put in the file's place at once: a crash leaves the old file or the new one.
bool Defaults::commit(const QByteArray& bytes) {
    const QFileInfo file(d->path);
    QSaveFile out(d->path);
    if (!out.open(QIODevice::WriteOnly)) {
        if (file.exists() && !file.isWritable())
            failed(tr("%1 is read-only").arg(file.fileName()));
        else if (!QFileInfo(file.absolutePath()).isWritable())
            failed(tr("%1 is read-only").arg(StoredFile::shownPath(file.absolutePath())));
        else
            failed(tr("%1 cannot be written: %2").arg(file.fileName(), out.errorString()));
        return false;
    }
    // Flushed first: Qt's commit reports success when its buffered bytes found no room at the
    // end, and would put an empty file in the settings' place.
    if (out.write(bytes) != bytes.size() || !out.flush() || !out.commit()) {
        failed(tr("%1 cannot be written: %2").arg(file.fileName(), out.errorString()));
        return false;
    }
    return true;
}

bool Defaults::writeChange(Change change) {
    change.asked.start();
    // Behind a waiting change, so that changes reach the file in the order they were asked for.
    if (d->waiting.empty()) {
        const Turn turn = writeTurn(change);
        if (turn != Turn::Busy) {
            announceProblem();
            return turn == Turn::Done;
        }
    }
    d->waiting.push_back(std::move(change));
    if (!d->retryTimer.isActive())
        d->retryTimer.start();
    return false;
}

void Defaults::retryWaiting() {
    while (!d->waiting.empty()) {
        const Turn turn = writeTurn(d->waiting.front());
        if (turn == Turn::Busy) {
            d->retryTimer.start();
            return;
        }
        const QString key = d->waiting.front().key;
        d->waiting.pop_front();
        announceProblem();
        // A receiver may ask for another change; it goes behind those still waiting.
        Q_EMIT writeFinished(key, turn == Turn::Done);
    }
}

bool Defaults::isWaiting(const QString& key) const {
    return std::any_of(d->waiting.begin(), d->waiting.end(),
                       [&](const Change& c) { return c.key == key; });
}

QString Defaults::problem() const {
    return d->blocked ? d->readProblem : d->writeProblem;
}

bool Defaults::setValue(const QString& key, const QVariant& value) {
    if (key.isEmpty())
        return false;
    const auto json = toJson(value);
    if (!json)
        return false;
    const QVariant stored = json->toVariant();
    return writeChange({key, [stored](const QVariant&, bool*) { return stored; }, {}, {}});
}

bool Defaults::remove(const QString& key) {
    return writeChange({key, [](const QVariant&, bool*) { return QVariant(); }, {}, {}});
}

bool Defaults::update(const QString& key, const Edit& edit, const QString& keepCurrentAs) {
    if (key.isEmpty() || !edit)
        return false;
    return writeChange({key, edit, keepCurrentAs, {}});
}

} // namespace vettra
