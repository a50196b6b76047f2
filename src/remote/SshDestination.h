#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace vettra {

// An SSH destination as the user wrote it ("dev@box", "vm1", a Host of ~/.ssh/config), checked so
// that ssh can only read it as a destination: never empty, never longer than a host name may be,
// never beginning with '-' (ssh would take it for an option, "-oProxyCommand=..."), and holding no
// whitespace or control characters (which would split it, or reach a terminal or a log).
class SshDestination {
public:
    // The destination, or nothing with the reason in why.
    static std::optional<SshDestination> check(const QString& text, QString* why = nullptr);

    const QString& text() const { return text_; }
    friend bool operator==(const SshDestination&, const SshDestination&) = default;

private:
    explicit SshDestination(QString text)
        : text_(std::move(text)) {}
    QString text_;
};

// The destinations of a "remoteHosts" value in their order, each once: elements that are not
// strings or that check refuses are left out, with one line each in problems.
QList<SshDestination> destinationsFromSetting(const QVariantList& stored,
                                              QStringList* problems = nullptr);

} // namespace vettra
