#pragma once

#include "app/UpdateFeed.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace vettra {

class Defaults;
class UpdateWindow;

// The questions the updater asks the application about showing what a scheduled check found.
class UpdaterUserDriverDelegate {
public:
    virtual ~UpdaterUserDriverDelegate() = default;
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    // A scheduled check found an update: should the updater show it itself now?
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateInfo& update,
                                                                      bool immediateFocus) = 0;
    // The updater is about to show an update, or leaves the showing to the application.
    virtual void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate,
                                                           const UpdateInfo& update) = 0;
};

// Finds out whether a newer Vettra has been released, once a day and when the user asks. It only
// announces and links to the download page: installing is the package manager's job, so nothing
// is ever downloaded or run.
class Updater : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 checkIntervalSeconds = 24 * 60 * 60;
    static constexpr int scheduleTickMs = 60 * 60 * 1000; // how often "is a check due?" is asked
    static constexpr int firstCheckDelayMs = 10 * 1000;
    static constexpr qint64 maxFeedBytes = 1024 * 1024;
    // A check that receives nothing for idleTimeoutMs, or has not ended after checkDeadlineMs
    // however the bytes trickle in, has failed.
    static constexpr int idleTimeoutMs = 15 * 1000;
    static constexpr int checkDeadlineMs = 30 * 1000;

    Updater(Defaults& defaults, UpdaterUserDriverDelegate* userDriverDelegate,
            QObject* parent = nullptr);
    ~Updater() override;

    // Starts the scheduled checks: the first shortly after launch when one is due, then whenever
    // a day has passed since the last successful check.
    void startUpdater();
    bool isStarted() const { return timer != nullptr; }

    // The user asked: show the update window with the answer, whatever it is.
    void checkForUpdates();
    // A scheduled check, now, if one is due.
    void checkIfDue();
    // A scheduled check, now.
    void checkInBackground();

    UpdateWindow* window(); // created on first use

    // Seams for tests and for the application.
    void setClock(std::function<QDateTime()> now) { clock = std::move(now); }
    void setFocusProbe(std::function<bool()> probe) { isInFocus = std::move(probe); }
    // While held() is true (the welcome window is open), a due scheduled check waits, asking
    // again every holdRetryMs; it runs once held() is false.
    void setScheduledCheckHold(std::function<bool()> held) { isHeld = std::move(held); }
    static constexpr int holdRetryMs = 1000;
    void setOpenUrl(std::function<void(const QUrl&)> open) { openUrl = std::move(open); }
    void setCurrentVersion(const QString& version) { currentVersion = version; }
    void setTimeouts(int idleMs, int deadlineMs) {
        idleTimeout = idleMs;
        deadline = deadlineMs;
    }
    QNetworkAccessManager* network() const { return nam; }

Q_SIGNALS:
    // A check ended: with an update (newer than the running version), up to date, or an error.
    void checkFinished(bool updateFound, const QString& error);

private:
    enum class Kind { Scheduled, UserInitiated };
    enum class Cut { None, TooLarge, Deadline, Superseded };
    void startCheck(Kind kind);
    void finishCheck(Kind kind, std::optional<UpdateInfo> info, const QString& error);
    void presentScheduledUpdate(const UpdateInfo& info);
    QUrl feedUrl(QString* error) const;
    bool isNewer(const UpdateInfo& info) const;

    Defaults& defaults;
    UpdaterUserDriverDelegate* userDriverDelegate;
    QNetworkAccessManager* nam;
    QTimer* timer = nullptr;
    QPointer<QNetworkReply> inFlight;
    std::function<void()> supersede; // ends the check in flight without a word
    QPointer<UpdateWindow> updateWindow;
    std::function<QDateTime()> clock;
    std::function<bool()> isInFocus;
    std::function<bool()> isHeld;
    QTimer* heldRetry = nullptr;
    std::function<void(const QUrl&)> openUrl;
    QString currentVersion;
    int idleTimeout = idleTimeoutMs;
    int deadline = checkDeadlineMs;
};

} // namespace vettra
