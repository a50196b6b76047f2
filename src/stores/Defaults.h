#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <optional>

namespace vettra {

// The user's defaults store: a JSON file whose values keep their types (booleans, integers,
// strings, arrays) like a property list. Every write is atomic and reaches the file at once; a
// change made to the file from elsewhere is announced per key.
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

    // False when the value could not be written to the file, or has no JSON form (a colour, a
    // date, a non-finite number). Nothing changes then: reads keep telling what the file holds.
    bool setValue(const QString& key, const QVariant& value);
    bool remove(const QString& key);

    // False while the file exists but cannot be read (or was not JSON and could not be moved
    // aside); writes are refused then, so that nothing of the user's is replaced unseen.
    bool isWritable() const;

Q_SIGNALS:
    // A key's value changed, through this object or in the file.
    void changed(const QString& key);

private:
    void reload();
    void watch();
    QString moveAside();
    void replaceValues(const QSettings::SettingsMap& next);
    void announce();
    bool writeChange(const QString& key, const std::optional<QVariant>& newValue);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vettra
