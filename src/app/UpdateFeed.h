#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <optional>

namespace vettra {

// What the update feed says about the newest release.
struct UpdateInfo {
    QVersionNumber version;
    QString versionText; // as the feed spells it
    QUrl downloadPage;
    QString releaseNotes;
};

// A release version: dot-separated whole numbers only ("1.10.2"); anything else is not a version.
std::optional<QVersionNumber> parseVersion(const QString& text);

// The feed is a JSON object: {"version": "1.2.0", "downloadPage": "https://…",
// "releaseNotes": "…"}. Anything else, or a download page that is not https, yields nothing and
// a reason in error.
std::optional<UpdateInfo> parseUpdateFeed(const QByteArray& json, QString* error = nullptr);

} // namespace vettra
