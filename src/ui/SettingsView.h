#pragma once

#include "remote/RemoteHosts.h"
#include "ui/DesktopHooks.h"

#include <QCoreApplication>
#include <QScrollArea>
#include <QString>
#include <QUrl>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace vettra {

class Defaults;
class SettingsButton;
class SettingsSegmentedControl;
class SettingsSymbolLabel;
class SettingsLabel;
class ToggleSwitch;

// What the desktop made of the global shortcut, as the shortcut row tells it.
struct ShortcutStatus {
    enum class Kind {
        Registered, // it works: a key grab, or a key the desktop bound
        Waiting,    // the desktop has not answered yet
        NotBound,   // the desktop answered but gave it no key
        Refused,    // the desktop refused it
        Keybinding, // the desktop's own shortcuts can run it: one click adds the entry
    };
    // Written as {kind, ...} where it is made.
    // NOLINTNEXTLINE(google-explicit-constructor)
    ShortcutStatus(Kind k = Kind::Registered, bool canChange = false, bool added = false,
                   QString key = {})
        : kind(k)
        , canChangeKey(canChange)
        , keybindingAdded(added)
        , desktopKey(std::move(key)) {}

    Kind kind;
    bool canChangeKey;    // the desktop's window for the key can be opened
    bool keybindingAdded; // Keybinding: the entry is there
    // Registered: the desktop's own key for it, when the user chose one there other than
    // Super + Shift + the letter ("Meta+Alt+V"); empty otherwise.
    QString desktopKey;
};

// What the settings panel's actions do. The application fills in what it offers; an empty hook
// does nothing.
struct SettingsHooks : DesktopHooks {
    std::function<void()> reloadHotkey;
    // Whether the desktop lets a global shortcut be registered; empty means it does.
    std::function<bool()> shortcutAvailable;
    // Empty: registered.
    std::function<ShortcutStatus()> shortcutStatus;
    // Opens the desktop's own window for the shortcut's key (on the user's request only).
    std::function<void()> changeShortcutKey;
    // Adds the entry to the desktop's own shortcuts; false when it could not be written.
    std::function<bool()> addShortcutKeybinding;
    std::function<void()> checkForUpdates;
    std::function<void(bool)> applyTaskbarVisibility;
    QString version = QCoreApplication::applicationVersion();
    // The remote hosts whose list the settings edit; none: no remote hosts rows.
    QPointer<RemoteHosts> remoteHosts;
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
    void hideEvent(QHideEvent* event) override;

private:
    void buildButtons(QWidget* content, QVBoxLayout* column);
    void buildShortcutRows(QVBoxLayout* column);
    QWidget* buildNotificationControls();
    QWidget* buildRow(const QString& title, const QString& explanation, QWidget* controls,
                      SettingsLabel** explanationLabel = nullptr);
    void connectControls();
    void refreshBoundFields();
    void refreshShortcutStatus();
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
    void buildAgentStopsRow(QVBoxLayout* column);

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
    QPushButton* shortcutActionButton; // "Change…" or "Add", where the desktop needs it
    QTimer* shortcutStatusTimer;
    QPushButton* enableButton;
    SettingsSymbolLabel* enabledLabel;
    SettingsSegmentedControl* indicatorPicker;
    SettingsSegmentedControl* agentStopsPicker = nullptr;
    // The stored values of the agent-stops segments, in their order.
    const QStringList agentStopsValues{QStringLiteral("ask"), QStringLiteral("allow"),
                                       QStringLiteral("never")};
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
    Explanation agentStopsExplanation;
};

} // namespace vettra
