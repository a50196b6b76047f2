#include "stores/Defaults.h"

#include <QDateTime>
#include <QDir>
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

#include <cmath>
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
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    // Qt reads a whole-number JSON number as a 64-bit integer and any other as a double.
    return doc.object().toVariantMap();
}

QByteArray serialize(const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (const auto json = toJson(it.value()))
            object.insert(it.key(), *json);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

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

bool sameValue(const QVariant& a, const QVariant& b) {
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // Compared in their JSON form, where a boolean never equals a number.
    return toJson(a) == toJson(b);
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

// The file goes through the format registered with QSettings, but this class reads and writes it
// itself (QFile, QSaveFile) rather than through a QSettings object, whose cache decides by size and
// time whether to read again and can miss an edit, keeps a value whose write failed, and writes
// over a file it could not parse.
struct Defaults::Private {
    QString path;
    QSettings::SettingsMap values;
    // The file exists but could not be read, or was not JSON and could not be moved aside:
    // writing now would replace what the user has, so writes are refused until it reads again.
    bool blocked = false;
    QFileSystemWatcher watcher;
    QTimer reloadTimer;
    QStringList pending; // keys whose value changed, not yet announced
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
    connect(&d->reloadTimer, &QTimer::timeout, this, [this] {
        reload();
        announce();
    });
    auto schedule = [this] { d->reloadTimer.start(); };
    connect(&d->watcher, &QFileSystemWatcher::fileChanged, this, schedule);
    connect(&d->watcher, &QFileSystemWatcher::directoryChanged, this, schedule);

    reload();
    d->pending.clear();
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
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::Bool)
        return std::nullopt;
    return v.toBool();
}

std::optional<qint64> Defaults::integerValue(const QString& key) const {
    return toInteger(value(key));
}

std::optional<QString> Defaults::stringValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QVariantList> Defaults::arrayValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return v.toList();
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

QString Defaults::moveAside() {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = d->path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 1; QFileInfo::exists(target); ++n)
        target =
            d->path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
    return QFile::rename(d->path, target) ? target : QString();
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

void Defaults::announce() {
    // Taken first: a receiver may write again and add keys of its own.
    const QStringList keys = std::exchange(d->pending, {});
    for (const QString& key : keys)
        Q_EMIT changed(key);
}

void Defaults::reload() {
    watch();
    QFile file(d->path);
    if (!file.exists()) {
        d->blocked = false;
        replaceValues({});
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // What is in there is unknown: keep what was last read and do not write over it.
        d->blocked = true;
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    if (const auto parsed = parse(bytes)) {
        d->blocked = false;
        replaceValues(*parsed);
        return;
    }
    // Not JSON (a bad hand edit, a broken disk): keep the user's bytes beside it under a name
    // that says so and start from the defaults, rather than let the next write replace them.
    if (moveAside().isEmpty()) {
        d->blocked = true;
        return;
    }
    d->blocked = false;
    watch();
    replaceValues({});
}

bool Defaults::writeChange(const QString& key, const std::optional<QVariant>& newValue) {
    const QString dir = QFileInfo(d->path).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    // Another Vettra process may write at the same moment; the lock keeps their
    // read-modify-write turns apart.
    QLockFile lock(d->path + QStringLiteral(".lock"));
    if (!lock.tryLock(5000))
        return false;
    const bool written = [&] {
        // Start from what the file holds now, so a change made elsewhere to another key survives.
        reload();
        if (d->blocked)
            return false;
        QSettings::SettingsMap next = d->values;
        if (newValue)
            next.insert(key, *newValue);
        else
            next.remove(key);
        QSaveFile out(d->path);
        if (!out.open(QIODevice::WriteOnly) || !writeJson(out, next) || !out.commit())
            return false;
        // Only what reached the file is kept, so a read always tells what the file holds.
        replaceValues(next);
        return true;
    }();
    // Announced once the lock is gone, so that a receiver may write in turn.
    lock.unlock();
    announce();
    return written;
}

bool Defaults::setValue(const QString& key, const QVariant& value) {
    if (key.isEmpty())
        return false;
    const auto json = toJson(value);
    if (!json)
        return false;
    // Held in the form it reads back in, so a read before and after a reload agree.
    return writeChange(key, json->toVariant());
}

bool Defaults::remove(const QString& key) {
    return writeChange(key, std::nullopt);
}

} // namespace vettra
