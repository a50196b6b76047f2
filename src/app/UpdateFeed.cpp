/*
 * Turns the raw bytes of the update feed into an UpdateInfo, or into nothing and a reason. The
 * version and the download page are required and checked one after the other, so the first check
 * that fails gives the reason. The release notes are optional and end up empty when they are
 * absent or not a string.
 */
#include "app/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

namespace vettra {

std::optional<QVersionNumber> parseVersion(const QString& text) {
    // One to six parts of one to nine digits: 999999999 still fits an int, so no part can
    // overflow. "1.10.2" passes, "1..2" and "1.2-beta" do not.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,5}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return QVersionNumber::fromString(text);
}

std::optional<UpdateInfo> parseUpdateFeed(const QByteArray& json, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<UpdateInfo> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("the update feed is not a JSON object"));
    const QJsonObject root = doc.object();

    const QJsonValue versionValue = root.value(QStringLiteral("version"));
    // A missing or non-string value reads as an empty string here, which the pattern refuses.
    const auto version = parseVersion(versionValue.toString());
    if (!versionValue.isString() || !version)
        return fail(QStringLiteral("the update feed names no valid version"));

    const QJsonValue pageValue = root.value(QStringLiteral("downloadPage"));
    const QUrl page(pageValue.toString(), QUrl::StrictMode);
    if (!pageValue.isString() || !page.isValid() || page.scheme() != QLatin1String("https") ||
        page.host().isEmpty())
        return fail(QStringLiteral("the update feed's download page is not an https address"));

    UpdateInfo info;
    info.version = *version;
    info.versionText = versionValue.toString();
    info.downloadPage = page;
    info.releaseNotes = root.value(QStringLiteral("releaseNotes")).toString();
    return info;
}

} // namespace vettra
