#pragma once

#include "app/Updater.h"

#include <QCoreApplication>

#include <functional>

namespace vettra {

// The application's answers to the updater: remind gently, show an update itself only when it
// would be in focus, and otherwise announce it with the "vettra-update" notification.
class UpdatePrompts : public UpdaterUserDriverDelegate {
public:
    struct Notice {
        QString identifier;
        QString title;
        QString body;
        bool sound = false;
    };
    using Post = std::function<void(const Notice&)>;

    explicit UpdatePrompts(Post poster)
        : post(std::move(poster)) {}

    static Notice updateAvailableNotice();

    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateInfo&,
                                                              bool immediateFocus) override {
        return immediateFocus;
    }
    void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate,
                                                   const UpdateInfo&) override {
        if (!handleShowingUpdate)
            postUpdateAvailableNotification();
    }

    void postUpdateAvailableNotification() {
        if (post)
            post(updateAvailableNotice());
    }

private:
    Q_DECLARE_TR_FUNCTIONS(UpdatePrompts)

    Post post;
};

} // namespace vettra
