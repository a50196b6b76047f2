#pragma once

#include "platform/SystemColors.h"
#include "ui/DesktopHooks.h"

#include <QIcon>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QLayout;
class QPushButton;

namespace vettra {

class Defaults;
class SettingsLabel;
class SettingsButton;
class SettingsSymbolLabel;

// What the welcome view's controls do; an empty hook does nothing.
struct OnboardingHooks : DesktopHooks {
    // The header picture; the application's own icon when null.
    QIcon icon;
    // A line under the greeting when not empty (where no tray shows Vettra's icon, what to
    // install).
    QString trayNotice;
};

// The content of the welcome window: a greeting, what Vettra does, the login and notification
// settings that matter for it, "Get Started" and a support link. It stores nothing itself: the
// shortcut's letter (followed while the view is shown) and the donation address are read from
// defaults.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    OnboardingView(Defaults& defaults, std::function<void()> onDone, OnboardingHooks hooks = {},
                   QWidget* parent = nullptr);

    bool isNotifAuthorized() const { return notifAuthorized; }

    // The letter of the shortcut as it is registered: the stored one, P when none is stored or
    // the stored text is not one of A to Z.
    static QString shortcutLetter(const Defaults& defaults);

    // The application's icon: the bundled artwork when present, else the window icon.
    static QIcon applicationIcon();

    // The width is fixed, so the height is the one the wrapped texts need at that width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QLayout* buildHeader();
    QLayout* buildFeatures();
    QLayout* buildSettings();
    void buildGetStarted();
    QLayout* buildSupport();
    void connectControls();
    QWidget* buildCard(const QString& symbol, SystemColor tone, const QString& title,
                       const QString& detail, QWidget* trailing);
    void fitHeight();
    void setNotifAuthorized(bool authorized);
    void askPermission(const std::function<void(std::function<void(bool)>)>& ask);
    void updateShortcutText();

    std::function<void()> onDone;
    OnboardingHooks hooks;
    bool notifAuthorized = false;
    Defaults& defaults;

    std::vector<SettingsLabel*> cardDetails;
    SettingsLabel* shortcutText = nullptr;
    QCheckBox* loginToggle;
    QPushButton* enableButton;
    SettingsSymbolLabel* onLabel;
    QPushButton* getStartedButton;
    SettingsButton* supportLink;
};

// A window for the view: titled "Welcome to Vettra", only a close button, sized by its content.
// The window owns the view; centring and showing are left to the caller.
QWidget* makeOnboardingWindow(OnboardingView* view);

} // namespace vettra
