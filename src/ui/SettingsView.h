#pragma once

#include "ui/DesktopHooks.h"

#include <QCoreApplication>
#include <QScrollArea>
#include <QString>
#include <QUrl>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vettra {

class Defaults;
class SettingsButton;
class SettingsSegmentedControl;
class SettingsSymbolLabel;
class SettingsLabel;
class ToggleSwitch;

// What the settings panel's actions do. The application fills in what it offers; an empty hook
// does nothing.
struct SettingsHooks : DesktopHooks {
    std::function<void()> reloadHotkey;
    // Whether the desktop lets a global shortcut be registered; empty means it does.
    std::function<bool()> shortcutAvailable;
    std::function<void()> checkForUpdates;
    std::function<void(bool)> applyTaskbarVisibility;
    QString version = QCoreApplication::applicationVersion();
};

// The settings panel of the popover: donation and update buttons, the five setting rows and the
// version line, scrolling vertically. Rows bound to the defaults store follow changes of their
// keys made elsewhere.
class SettingsView : public QScrollArea {
    Q_OBJECT
public:
    SettingsView(Defaults& defaults, SettingsHooks hooks, QWidget* parent = nullptr);

    // Texts exactly as the panel shows them.
    static QString versionLine(const QString& version);

    // What a desktop's own shortcut settings run to open or close the panel.
    static inline const QString toggleCommand = QStringLiteral("vettra --toggle");

    // The letters the shortcut picker offers, "A" to "Z".
    static QStringList letters();

    bool isNotifAuthorized() const { return notifAuthorized; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildButtons(QWidget* content, QVBoxLayout* column);
    void buildShortcutRows(QVBoxLayout* column);
    QWidget* buildNotificationControls();
    QWidget* buildRow(const QString& title, const QString& explanation, QWidget* controls,
                      SettingsLabel** explanationLabel = nullptr);
    void connectControls();
    void refreshBoundFields();
    void refreshExplanations();
    void onWriteFinished(const QString& key, bool written);
    void setNotifAuthorized(bool authorized);
    void askPermission(const std::function<void(std::function<void(bool)>)>& ask);

    void onTaskbarVisibilityClicked(bool on);
    void onLaunchAtLoginClicked(bool on);
    void onHotkeyEnabledClicked(bool on);
    void onLetterActivated(int index);
    void onIndicatorActivated(int index);
    void onSupportClicked();

    Defaults& defaults;
    SettingsHooks hooks;
    bool notifAuthorized = false;

    SettingsButton* supportButton;
    SettingsButton* updateButton;
    ToggleSwitch* showInDockToggle;
    ToggleSwitch* launchAtLoginToggle;
    ToggleSwitch* hotkeyToggle;
    QWidget* pickerRow;
    QWidget* shortcutCommandRow;
    QPushButton* copyCommandButton;
    QWidget* shortcutGroup;
    QComboBox* letterPicker;
    QPushButton* enableButton;
    SettingsSymbolLabel* enabledLabel;
    SettingsSegmentedControl* indicatorPicker;
    SettingsLabel* versionLabel;
    // The explanation lines of the rows whose change can fail, with what they say otherwise.
    struct Explanation {
        SettingsLabel* label = nullptr;
        QString text;
    };
    Explanation showInDockExplanation;
    Explanation launchAtLoginExplanation;
    Explanation hotkeyExplanation;
    Explanation indicatorExplanation;
};

} // namespace vettra
