#pragma once

#include "stores/Settings.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace vettra {

// The user's defaults store: a JSON file whose values keep their types (booleans, integers,
// strings, arrays) like a property list. Every write is atomic and reaches the file at once,
// unless the file is still being written by another program or its lock is held: the write then
// waits, in the event loop, never blocking the caller. A change made to the file from elsewhere is
// announced per key. A value this store does not change keeps its exact text in the file, so
// numbers beyond 64 bits, past a double's range, or -0.0 are never rewritten.
class Defaults : public QObject {
    Q_OBJECT
public:
    // The store of this user: $XDG_CONFIG_HOME/vettra/defaults.json (~/.config when unset).
    // Created on first use, on the main thread, and kept for the life of the process.
    static Defaults& standard();

    // $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or not absolute.
    static QString configHome();
    // Where standard() keeps its file.
    static QString standardFilePath();
    // The JSON format registered with QSettings, for anyone who wants to open the file that way.
    static QSettings::Format jsonFormat();
    // A number with an exact whole value that fits 64 bits; never a boolean or a string.
    static std::optional<qint64> toInteger(const QVariant& value);
    // What the file holds, read once: nothing is created, moved, locked or watched, and nothing
    // but a regular file of at most 1 MiB is read. Nothing when the file is absent, cannot be
    // read or is not a JSON object; *problem then says why for a file that is there ("<filePath>
    // is a FIFO"), and is empty otherwise.
    static std::optional<QSettings::SettingsMap> peek(const QString& filePath,
                                                      QString* problem = nullptr);
    // standardFilePath(), or nothing when neither XDG_CONFIG_HOME nor HOME names a folder.
    static std::optional<QString> knownStandardFilePath();
    // The bytes a write of key (removed when value is invalid) makes of a file that holds
    // bytes, read and written back as setValue does, without the file. Nothing when the bytes
    // are not a JSON object or the value has no JSON form.
    static std::optional<QByteArray> rewrite(const QByteArray& bytes, const QString& key,
                                             const QVariant& value);

    explicit Defaults(const QString& filePath, QObject* parent = nullptr);
    ~Defaults() override;

    QString filePath() const;

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const; // invalid QVariant when absent

    // Present and of that type; std::nullopt otherwise.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> integerValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QVariantList> arrayValue(const QString& key) const;

    // True once the value is in the file. False when it could not be written (problem() says
    // why), has no JSON form (a colour, a date, a non-finite number), or waits for the file
    // (isWaiting(key); writeFinished tells how it ended). Until it is in the file, reads keep
    // telling what the file holds.
    bool setValue(const QString& key, const QVariant& value);
    bool remove(const QString& key);

    // A setting of the table in Settings: its value when the file holds one of its type, its
    // fallback (or nothing) otherwise. A value of another type stays in the file as it is.
    template <typename T> T value(const SettingKey<T>& key) const {
        return key.from(value(QString(key.name)));
    }
    template <typename T> std::optional<T> value(const OptionalSettingKey<T>& key) const {
        return key.from(value(QString(key.name)));
    }
    // Writes as setValue(QString, QVariant) does; false when the file was not written.
    template <typename T>
    bool setValue(const SettingKey<T>& key, const std::type_identity_t<T>& value) {
        return setValue(QString(key.name), QVariant(value));
    }
    template <typename T>
    bool setValue(const OptionalSettingKey<T>& key, const std::type_identity_t<T>& value) {
        return setValue(QString(key.name), QVariant(value));
    }
    template <typename T> bool remove(const SettingKey<T>& key) {
        return remove(QString(key.name));
    }
    template <typename T> bool remove(const OptionalSettingKey<T>& key) {
        return remove(QString(key.name));
    }

    // One read-modify-write turn of key under the file's lock. edit receives what the file holds
    // under key now (an invalid QVariant when absent) and returns the value to store; when it sets
    // *keepCurrent, the current value's exact text is first kept under keepCurrentAs (or
    // keepCurrentAs.2, .3, ... when that key holds something else), in the same write. edit is
    // not called when the file cannot be read or locked, and is called later, from the event
    // loop, for a write that waits; the result says whether the write reached the file, as
    // setValue's does.
    using Edit = std::function<QVariant(const QVariant& current, bool* keepCurrent)>;
    bool update(const QString& key, const Edit& edit, const QString& keepCurrentAs = {});
    template <typename T, typename U>
    bool update(const OptionalSettingKey<T>& key, const Edit& edit,
                const OptionalSettingKey<U>& keepCurrentAs) {
        return update(QString(key.name), edit, QString(keepCurrentAs.name));
    }

    // False while the file exists but cannot be read (or was not JSON and could not be moved
    // aside); writes are refused then, so that nothing of the user's is replaced unseen.
    bool isWritable() const;

    // A write of key is waiting for the file to settle or for its lock.
    bool isWaiting(const QString& key) const;

    // Why the file cannot be written, for the user ("defaults.json is read-only", "~/.config is
    // read-only", "defaults.json is a folder"): the cause of the last failed write, or of a file
    // that cannot be read; empty once a write has gone through.
    QString problem() const;

Q_SIGNALS:
    // A key's value changed, through this object or in the file; once per change, with the
    // key's name as the file has it (compare with a SettingKey's name).
    void changed(const QString& key);
    // A write of key that waited (setValue returned false, isWaiting(key) was true) has ended:
    // in the file when written is true, failed otherwise.
    void writeFinished(const QString& key, bool written);
    // problem() says something else now.
    void problemChanged();

private:
    struct Snapshot;
    struct Change;
    struct Base;
    enum class Reason { Launch, Watch };
    enum class Turn { Done, Failed, Busy };

    static Snapshot readSnapshot(const QString& path);
    void reload(Reason reason);
    void watch();
    QString keepAside(const QByteArray& bytes, bool move);
    void replaceValues(const QSettings::SettingsMap& next);
    void announce();
    void announceProblem();

    bool writeChange(Change change);
    void retryWaiting();
    Turn writeTurn(const Change& change);
    std::optional<Base> writeBase(const Snapshot& s);
    std::optional<QByteArray> edited(Base& base, const Change& change);
    bool commit(const QByteArray& bytes);
    Turn failed(const QString& why);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vettra
