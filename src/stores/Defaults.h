#pragma once

#include <QObject>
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

    // False when the value could not be written to the file.
    bool setValue(const QString& key, const QVariant& value);
    bool remove(const QString& key);

Q_SIGNALS:
    // A key's value changed, through this object or in the file.
    void changed(const QString& key);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vettra
