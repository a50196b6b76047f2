/*
 * Fetches the update feed, compares its version with the running one and reports the outcome. The
 * timers set by startUpdater() lead through checkIfDue() and checkInBackground() to startCheck(),
 * which checkForUpdates() calls directly. Both kinds of check end in finishCheck(), which records
 * a successful check, presents the result and emits checkFinished; a superseded check ends without
 * it. inFlight and supersede belong to the current transfer and are cleared together when it
 * finishes.
 */
#include "app/Updater.h"

#include "app/UpdateWindow.h"
#include "stores/Defaults.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace vettra {

Updater::Updater(Defaults& defaultsStore, UpdaterUserDriverDelegate* delegate, QObject* parent)
    : QObject(parent)
    , defaults(defaultsStore)
    , userDriverDelegate(delegate)
    , nam(new QNetworkAccessManager(this))
    , clock([] { return QDateTime::currentDateTimeUtc(); })
    , isInFocus([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; })
    , openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); })
    , currentVersion(QCoreApplication::applicationVersion()) {
    // An https feed must never be followed to a plain-http address.
    nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

// The window has no parent that would delete it, and its callbacks capture this, so it must not
// outlive the updater.
Updater::~Updater() {
    if (updateWindow)
        delete updateWindow.data();
}

void Updater::startUpdater() {
    // A second call changes nothing, so there is only one schedule.
    if (timer)
        return;
    timer = new QTimer(this);
    timer->setInterval(scheduleTickMs);
    connect(timer, &QTimer::timeout, this, &Updater::checkIfDue);
    timer->start();
    // The repeating timer first fires after a whole interval, an hour; this asks once after ten
    // seconds.
    QTimer::singleShot(firstCheckDelayMs, this, &Updater::checkIfDue);
}

void Updater::checkIfDue() {
    if (isHeld && isHeld()) {
        // Asked again shortly: one retry at a time, whichever timer asked.
        if (!heldRetry) {
            heldRetry = new QTimer(this);
            heldRetry->setSingleShot(true);
            heldRetry->setInterval(holdRetryMs);
            connect(heldRetry, &QTimer::timeout, this, &Updater::checkIfDue);
        }
        // Starting a timer that already runs only restarts its countdown, so an hourly tick during
        // a hold adds no second retry.
        heldRetry->start();
        return;
    }
    // With no stored time a check is due. A check 86399 seconds ago still holds off the next one;
    // at 86400 seconds it no longer does. Failed checks do not store a time, so a later tick tries
    // again.
    const auto last = defaults.value(Settings::lastUpdateCheck);
    const qint64 now = clock().toSecsSinceEpoch();
    // A last check in the future means the clock was set back: check again rather than wait.
    if (last && *last <= now && now - *last < checkIntervalSeconds)
        return;
    checkInBackground();
}

void Updater::checkInBackground() {
    if (inFlight)
        return; // one at a time; a user's check takes over below
    startCheck(Kind::Scheduled);
}

void Updater::checkForUpdates() {
    // The running transfer is marked as superseded before it is aborted, so its finished handler
    // returns silently and only the user's check answers.
    if (inFlight && supersede)
        supersede();
    window()->showChecking();
    startCheck(Kind::UserInitiated);
}

UpdateWindow* Updater::window() {
    if (!updateWindow) {
        updateWindow = new UpdateWindow;
        updateWindow->onDownload = [this](const UpdateInfo& info) { openUrl(info.downloadPage); };
        updateWindow->onSkip = [this](const UpdateInfo& info) {
            // Stored as the feed spells it, because finishCheck() compares the text and not the
            // number: skipping "1.2" does not skip "1.2.0".
            defaults.setValue(Settings::skippedVersion, info.versionText);
        };
    }
    return updateWindow;
}

// An empty URL signals failure, with the reason in error, which must not be null.
QUrl Updater::feedUrl(QString* error) const {
    const QUrl url(defaults.value(Settings::updateFeedURL), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        *error = tr("The update feed address is not an https address.");
        return {};
    }
    return url;
}

void Updater::startCheck(Kind kind) {
    QString error;
    const QUrl url = feedUrl(&error);
    if (url.isEmpty()) {
        // Deliver later, like every other answer, so callers see one order of events.
        QTimer::singleShot(0, this,
                           [this, kind, error] { finishCheck(kind, std::nullopt, error); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(idleTimeout);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Vettra/%1").arg(currentVersion));
    QNetworkReply* reply = nam->get(request);
    inFlight = reply;
    // Why this side cut the transfer short; Qt reports every such end as "Operation canceled".
    auto cut = std::make_shared<Cut>(Cut::None);
    // The reason is stored before abort(), which can emit finished at once, and the handler reads
    // it. The first reason wins.
    auto abortFor = [reply, cut](Cut why) {
        if (*cut == Cut::None)
            *cut = why;
        reply->abort();
    };
    // Refuses an oversized feed by its declared length, before the body arrives. The progress
    // handler below covers a feed that declares no length.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, abortFor] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxFeedBytes)
            abortFor(Cut::TooLarge);
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [abortFor](qint64 received, qint64) {
        if (received > maxFeedBytes)
            abortFor(Cut::TooLarge);
    });
    // One deadline for the whole check: the idle timeout starts again with every byte.
    QTimer::singleShot(deadline, reply, [abortFor] { abortFor(Cut::Deadline); });
    supersede = [abortFor] { abortFor(Cut::Superseded); };
    connect(reply, &QNetworkReply::finished, this, [this, reply, kind, cut] {
        // Deleted later, because this runs inside a signal of the reply itself.
        reply->deleteLater();
        // Only the reply that is still current may clear these, so a late end cannot wipe the
        // state of a newer check.
        if (inFlight == reply) {
            inFlight = nullptr;
            supersede = nullptr;
        }
        // The cuts are tested before reply->error(), which would make a superseded or oversized
        // transfer look like a timeout.
        if (*cut == Cut::Superseded)
            return; // the check that took over answers
        if (*cut == Cut::TooLarge) {
            finishCheck(kind, std::nullopt, tr("The update feed is too large."));
            return;
        }
        // Cut at the deadline, or by the idle timeout (which Qt reports as a cancel).
        if (*cut == Cut::Deadline || reply->error() == QNetworkReply::OperationCanceledError) {
            finishCheck(kind, std::nullopt, tr("The update feed did not answer in time."));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            finishCheck(kind, std::nullopt,
                        tr("The update feed could not be reached: %1").arg(reply->errorString()));
            return;
        }
        // Reading one byte past the limit tells a full feed from an oversized one: 1048576 bytes
        // pass, 1048577 do not.
        const QByteArray body = reply->read(maxFeedBytes + 1);
        if (body.size() > maxFeedBytes) {
            finishCheck(kind, std::nullopt, tr("The update feed is too large."));
            return;
        }
        QString parseError;
        auto info = parseUpdateFeed(body, &parseError);
        finishCheck(kind, info, info ? QString() : parseError);
    });
}

bool Updater::isNewer(const UpdateInfo& info) const {
    const auto running = parseVersion(currentVersion);
    // Parts compare as numbers, so 1.10.0 is newer than 1.9.0. If the running version cannot be
    // parsed, any valid release counts as newer.
    return !running || QVersionNumber::compare(info.version, *running) > 0;
}

// A failed scheduled check opens no window; only the signal tells of it.
void Updater::finishCheck(Kind kind, std::optional<UpdateInfo> info, const QString& error) {
    if (!info) {
        if (kind == Kind::UserInitiated)
            window()->showFailed(error);
        Q_EMIT checkFinished(false, error);
        return;
    }
    // Stored for both kinds, so a successful check by the user also puts off the next scheduled
    // one by a day.
    defaults.setValue(Settings::lastUpdateCheck, clock().toSecsSinceEpoch());
    const bool newer = isNewer(*info);
    // The user gets an answer even about a skipped version; a scheduled check presents nothing for
    // it.
    if (kind == Kind::UserInitiated) {
        if (newer)
            window()->showAvailable(*info, currentVersion);
        else
            window()->showUpToDate(currentVersion);
    } else if (newer && defaults.value(Settings::skippedVersion) != info->versionText) {
        presentScheduledUpdate(*info);
    }
    // Reports true for a skipped version too, although nothing was shown.
    Q_EMIT checkFinished(newer, QString());
}

void Updater::presentScheduledUpdate(const UpdateInfo& info) {
    // Without a delegate, or with one that does not support gentle reminders, the updater shows
    // the update itself.
    bool handleShowing = true;
    if (userDriverDelegate && userDriverDelegate->supportsGentleScheduledUpdateReminders())
        handleShowing = userDriverDelegate->standardUserDriverShouldHandleShowingScheduledUpdate(
            info, isInFocus());
    // Told in both cases and before the window opens; on false, UpdatePrompts posts its
    // notification here.
    if (userDriverDelegate)
        userDriverDelegate->standardUserDriverWillHandleShowingUpdate(handleShowing, info);
    if (handleShowing)
        window()->showAvailable(info, currentVersion);
}

} // namespace vettra
