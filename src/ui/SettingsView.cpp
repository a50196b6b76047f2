#include "ui/SettingsView.h"
#include "ui/RemoteHostsSettings.h"

#include "desktop/SystemColors.h"
#include "stores/Defaults.h"
#include "ui/OverlayScrollBar.h"
#include "ui/PanelStyle.h"
#include "ui/PanelWidgets.h"
#include "ui/SettingsStyle.h"
#include "ui/SettingsWidgets.h"
#include "ui/ToggleSwitch.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace vettra {

QString SettingsView::versionLine(const QString& version) {
    // Built from data, so it is not translated.
    return QStringLiteral("Vettra · v") + (version.isEmpty() ? QStringLiteral("?") : version);
}

QStringList SettingsView::letters() {
    QStringList list;
    for (char c = 'A'; c <= 'Z'; ++c)
        list << QString(QChar::fromLatin1(c));
    return list;
}

SettingsView::SettingsView(Defaults& store, SettingsHooks settingsHooks, QWidget* parent)
    : QScrollArea(parent)
    , defaults(store)
    , hooks(std::move(settingsHooks)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A thin bar over the content's right padding, so the rows keep the panel's whole width.
    OverlayScrollBar::attach(this);
    setAccessibleName(tr("Settings"));

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("settingsContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(20);

    buildButtons(content, column);

    column->addWidget(new Divider(content));

    // The keys keep the Mac's words; the English translation gives the taskbar's.
    showInDockToggle = new ToggleSwitch(tr("Show in Dock"));
    showInDockExplanation.text = tr("Show Vettra in the Dock");
    column->addWidget(buildRow(tr("Show in Dock"), showInDockExplanation.text, showInDockToggle,
                               &showInDockExplanation.label));
    column->addWidget(new Divider(content));

    launchAtLoginToggle = new ToggleSwitch(tr("Launch at login"));
    launchAtLoginExplanation.text = tr("Start Vettra automatically when you log in");
    column->addWidget(buildRow(tr("Launch at login"), launchAtLoginExplanation.text,
                               launchAtLoginToggle, &launchAtLoginExplanation.label));
    column->addWidget(new Divider(content));

    buildShortcutRows(column);
    column->addWidget(new Divider(content));

    column->addWidget(buildRow(tr("Port notifications"), tr("Alert when a port becomes occupied"),
                               buildNotificationControls()));
    column->addWidget(new Divider(content));

    indicatorPicker = new SettingsSegmentedControl({tr("Icon"), tr("Badge")}, tr("Port indicator"));
    indicatorExplanation.text = tr("Show LAN and local scope for each port");
    column->addWidget(buildRow(tr("Port indicator"), indicatorExplanation.text, indicatorPicker,
                               &indicatorExplanation.label));
    column->addWidget(new Divider(content));

    buildAgentStopsRow(column);
    column->addWidget(new Divider(content));
    if (hooks.remoteHosts) {
        column->addWidget(new RemoteHostsSettings(*hooks.remoteHosts, content));
        column->addWidget(new Divider(content));
    }

    versionLabel = new SettingsLabel(versionLine(hooks.version), SystemColor::Tertiary,
                                     PanelStyle::caption2(), content);
    versionLabel->setAccessibleName(versionLabel->text());
    column->addWidget(versionLabel);
    column->addStretch(1);

    setWidget(content);
    // Transparent, so the panel's own background shows through in either theme.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    connectControls();
    connect(&defaults, &Defaults::changed, this, [this](const QString& key) {
        if (key == Settings::showInDock.name || key == Settings::hotkeyEnabled.name ||
            key == Settings::hotkeyKey.name || key == Settings::useIconIndicator.name ||
            key == Settings::agentStops.name)
            refreshBoundFields();
    });
    connect(&defaults, &Defaults::problemChanged, this, &SettingsView::refreshExplanations);
    connect(&defaults, &Defaults::writeFinished, this, &SettingsView::onWriteFinished);

    launchAtLoginToggle->setChecked(hooks.loginItemIsEnabled && hooks.loginItemIsEnabled());
    setNotifAuthorized(false);
    refreshBoundFields();
    refreshExplanations();
}

void SettingsView::buildButtons(QWidget* content, QVBoxLayout* column) {
    SettingsButton::Look supportLook;
    supportLook.symbol = QStringLiteral("cup.and.saucer.fill");
    supportLook.font = PanelStyle::withWeight(PanelStyle::subheadline(), QFont::Medium);
    supportLook.ink = [](const QPalette&) { return QColor(Qt::white); };
    supportLook.fill = [](const QPalette&) { return supportButtonColor(); };
    supportButton = new SettingsButton(tr("Support on Ko-fi"), supportLook, content);
    supportButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(supportButton);

    SettingsButton::Look updateLook;
    updateLook.font = PanelStyle::subheadline();
    updateLook.fill = [](const QPalette& pal) {
        return withAlpha(systemColor(SystemColor::SecondaryFill, pal), 0.1);
    };
    updateButton = new SettingsButton(tr("Check for Updates"), updateLook, content);
    updateButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(updateButton);
}

void SettingsView::buildShortcutRows(QVBoxLayout* column) {
    // The modifiers never change; on Linux the combination is Super + Shift + the letter.
    auto* shortcutControls = new QWidget;
    auto* shortcutRow = new QHBoxLayout(shortcutControls);
    shortcutRow->setContentsMargins(0, 0, 0, 0);
    shortcutRow->setSpacing(4);
    shortcutGroup = new QWidget(shortcutControls);
    auto* groupRow = new QHBoxLayout(shortcutGroup);
    groupRow->setContentsMargins(0, 0, 0, 0);
    groupRow->setSpacing(3);
    groupRow->addWidget(new KeyCap(QStringLiteral("Super"), shortcutGroup));
    groupRow->addWidget(new KeyCap(QStringLiteral("⇧"), shortcutGroup));
    letterPicker = new QComboBox(shortcutGroup);
    letterPicker->addItems(letters());
    letterPicker->setAccessibleName(tr("Shortcut letter"));
    letterPicker->setToolTip(tr("Shortcut letter"));
    letterPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    letterPicker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    letterPicker->setMaxVisibleItems(13);
    // A single letter needs less than the style's text margins; the room goes to the row's
    // explanation, which stays on one line.
    letterPicker->setFixedWidth(letterPicker->sizeHint().width() - 6);
    groupRow->addWidget(letterPicker);
    hotkeyToggle = new ToggleSwitch(tr("Global shortcut"), shortcutControls);
    // Where the desktop needs the user to act: its own window for the key, or one click that
    // adds the entry to its shortcuts. Shown in place of the key caps.
    shortcutActionButton = new QPushButton(shortcutControls);
    shortcutActionButton->setFont(PanelStyle::subheadline());
    shortcutActionButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    shortcutActionButton->hide();
    shortcutRow->addWidget(shortcutActionButton);
    shortcutRow->addWidget(shortcutGroup);
    shortcutRow->addWidget(hotkeyToggle);
    hotkeyExplanation.text = tr("Open Vettra from anywhere");
    pickerRow = buildRow(tr("Global shortcut"), hotkeyExplanation.text, shortcutControls,
                         &hotkeyExplanation.label);
    column->addWidget(pickerRow);
    // The desktop answers a while after the view is built.
    shortcutStatusTimer = new QTimer(this);
    shortcutStatusTimer->setInterval(500);
    connect(shortcutStatusTimer, &QTimer::timeout, this, &SettingsView::refreshShortcutStatus);
    // Where the desktop lets no program register a shortcut: the command to bind in its own
    // keyboard settings, instead of a picker that would do nothing.
    shortcutCommandRow = new QWidget;
    auto* commandColumn = new QVBoxLayout(shortcutCommandRow);
    commandColumn->setContentsMargins(0, 0, 0, 0);
    commandColumn->setSpacing(2);
    commandColumn->addWidget(new SettingsLabel(tr("Global shortcut"), SystemColor::Primary,
                                               PanelStyle::body(), shortcutCommandRow));
    commandColumn->addWidget(new SettingsLabel(tr("Not available here: bind it in the keyboard "
                                                  "settings"),
                                               SystemColor::Secondary, PanelStyle::caption(),
                                               shortcutCommandRow));
    auto* commandRow = new QHBoxLayout;
    commandRow->setContentsMargins(0, 4, 0, 0);
    commandRow->setSpacing(6);
    commandRow->addWidget(new KeyCap(toggleCommand, shortcutCommandRow));
    copyCommandButton = new QPushButton(tr("Copy"), shortcutCommandRow);
    copyCommandButton->setAccessibleName(tr("Copy the command"));
    copyCommandButton->setFont(PanelStyle::subheadline());
    copyCommandButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    commandRow->addWidget(copyCommandButton);
    commandRow->addStretch(1);
    commandColumn->addLayout(commandRow);
    column->addWidget(shortcutCommandRow);
}

QWidget* SettingsView::buildNotificationControls() {
    auto* notifControls = new QWidget;
    auto* notifRow = new QHBoxLayout(notifControls);
    notifRow->setContentsMargins(0, 0, 0, 0);
    enableButton = new QPushButton(tr("Enable"), notifControls);
    enableButton->setAccessibleName(tr("Enable"));
    enableButton->setFont(PanelStyle::subheadline());
    enableButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The small control size: as wide as its text, not the style's minimum push-button width.
    enableButton->setFixedWidth(
        enableButton->fontMetrics().horizontalAdvance(enableButton->text()) + 24);
    enabledLabel =
        new SettingsSymbolLabel(QStringLiteral("checkmark.circle.fill"), tr("Enabled"),
                                SystemColor::Green, PanelStyle::caption(), notifControls);
    notifRow->addWidget(enableButton);
    notifRow->addWidget(enabledLabel);
    return notifControls;
}

void SettingsView::connectControls() {
    connect(supportButton, &QAbstractButton::clicked, this, &SettingsView::onSupportClicked);
    connect(updateButton, &QAbstractButton::clicked, this, [this] {
        if (hooks.checkForUpdates)
            hooks.checkForUpdates();
    });
    // clicked and activated come from the user only, so the view's own redraws never write back.
    connect(showInDockToggle, &QAbstractButton::clicked, this,
            &SettingsView::onTaskbarVisibilityClicked);
    connect(launchAtLoginToggle, &QAbstractButton::clicked, this,
            &SettingsView::onLaunchAtLoginClicked);
    connect(hotkeyToggle, &QAbstractButton::clicked, this, &SettingsView::onHotkeyEnabledClicked);
    connect(letterPicker, &QComboBox::activated, this, &SettingsView::onLetterActivated);
    connect(shortcutActionButton, &QAbstractButton::clicked, this, [this] {
        const ShortcutStatus status =
            hooks.shortcutStatus ? hooks.shortcutStatus() : ShortcutStatus{};
        if (status.kind == ShortcutStatus::Kind::Keybinding) {
            if (hooks.addShortcutKeybinding)
                hooks.addShortcutKeybinding();
        } else if (hooks.changeShortcutKey) {
            hooks.changeShortcutKey();
        }
        refreshShortcutStatus();
    });
    connect(copyCommandButton, &QAbstractButton::clicked, this, [this] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(toggleCommand);
        copyCommandButton->setText(tr("Copied"));
        QPointer<QPushButton> button(copyCommandButton);
        QTimer::singleShot(1500, this, [button] {
            if (button)
                button->setText(tr("Copy"));
        });
    });
    connect(indicatorPicker, &SettingsSegmentedControl::activated, this,
            &SettingsView::onIndicatorActivated);
    connect(enableButton, &QAbstractButton::clicked, this,
            [this] { askPermission(hooks.permissionRequest); });
}

QWidget* SettingsView::buildRow(const QString& title, const QString& explanation, QWidget* controls,
                                SettingsLabel** explanationLabel) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new SettingsLabel(title, SystemColor::Primary, PanelStyle::body(), row);
    // One line, as the panel's width allows beside every row's controls.
    auto* explanationLine =
        new SettingsLabel(explanation, SystemColor::Secondary, PanelStyle::caption(), row);
    texts->addWidget(titleLabel);
    texts->addWidget(explanationLine);
    if (explanationLabel)
        *explanationLabel = explanationLine;
    layout->addLayout(texts, 1);
    controls->setParent(row);
    layout->addWidget(controls, 0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

void SettingsView::refreshBoundFields() {
    showInDockToggle->setChecked(defaults.value(Settings::showInDock));
    const bool shortcutPossible = !hooks.shortcutAvailable || hooks.shortcutAvailable();
    pickerRow->setVisible(shortcutPossible);
    shortcutCommandRow->setVisible(!shortcutPossible);
    const bool hotkeyOn = defaults.value(Settings::hotkeyEnabled);
    hotkeyToggle->setChecked(hotkeyOn);
    refreshShortcutStatus();
    // A stored letter outside A to Z is not offered, so the picker then shows no choice.
    letterPicker->setCurrentIndex(int(letters().indexOf(defaults.value(Settings::hotkeyKey))));
    indicatorPicker->setCurrentIndex(defaults.value(Settings::useIconIndicator) ? 0 : 1);
    // A value Vettra does not know counts as "ask", as the agents' server reads it.
    agentStopsPicker->setCurrentIndex(
        std::max(0, int(agentStopsValues.indexOf(defaults.value(Settings::agentStops)))));
}

void SettingsView::refreshExplanations() {
    // A change that cannot be made says why in its row, in place of the row's explanation, until
    // one goes through. Every row of the settings file shows the file's problem: none of them
    // can be saved while it lasts.
    auto show = [](const Explanation& row, const QString& problem) {
        if (!row.label)
            return;
        const bool failing = !problem.isEmpty();
        row.label->setText(failing ? tr("Not saved: %1").arg(problem) : row.text);
        row.label->setTone(failing ? SystemColor::Red : SystemColor::Secondary);
        row.label->setWordWrap(failing);
    };
    const QString storeProblem = defaults.problem();
    show(showInDockExplanation, storeProblem);
    show(hotkeyExplanation, storeProblem);
    show(indicatorExplanation, storeProblem);
    show(agentStopsExplanation, storeProblem);
    show(launchAtLoginExplanation, hooks.loginItemProblem ? hooks.loginItemProblem() : QString());
}

void SettingsView::onWriteFinished(const QString& key, bool written) {
    // A change that waited for the file (another program was still writing it) has ended.
    if (!written) {
        refreshBoundFields();
        return;
    }
    if (key == Settings::showInDock.name && hooks.applyTaskbarVisibility)
        hooks.applyTaskbarVisibility(defaults.value(Settings::showInDock));
    if ((key == Settings::hotkeyEnabled.name || key == Settings::hotkeyKey.name) &&
        hooks.reloadHotkey)
        hooks.reloadHotkey();
}

void SettingsView::onTaskbarVisibilityClicked(bool on) {
    // A refused write leaves the store as it was; the redraw then shows what is stored. One that
    // waits for the file keeps the switch where the user put it, and is applied once it is done.
    if (!defaults.setValue(Settings::showInDock, on)) {
        if (!defaults.isWaiting(QString(Settings::showInDock.name)))
            refreshBoundFields();
        return;
    }
    if (hooks.applyTaskbarVisibility)
        hooks.applyTaskbarVisibility(on);
}

void SettingsView::onLaunchAtLoginClicked(bool on) {
    const bool applied = hooks.loginItemSetEnabled && hooks.loginItemSetEnabled(on);
    // Back to where it was; setChecked does not emit clicked, so this is not tried again.
    if (!applied)
        launchAtLoginToggle->setChecked(!on);
    refreshExplanations();
}

void SettingsView::onHotkeyEnabledClicked(bool on) {
    if (!defaults.setValue(Settings::hotkeyEnabled, on)) {
        if (!defaults.isWaiting(QString(Settings::hotkeyEnabled.name)))
            refreshBoundFields();
        return;
    }
    if (hooks.reloadHotkey)
        hooks.reloadHotkey();
    refreshShortcutStatus();
}

void SettingsView::refreshShortcutStatus() {
    using Kind = ShortcutStatus::Kind;
    const bool hotkeyOn = defaults.value(Settings::hotkeyEnabled);
    const ShortcutStatus status = hooks.shortcutStatus ? hooks.shortcutStatus() : ShortcutStatus{};
    QString explanation = tr("Open Vettra from anywhere");
    QString action;
    if (hotkeyOn) {
        switch (status.kind) {
        case Kind::Registered:
            // The desktop's key, not the letter picker's, is the one that works.
            if (!status.desktopKey.isEmpty()) {
                explanation = tr("Desktop key: %1").arg(status.desktopKey);
                if (status.canChangeKey)
                    action = tr("Change\u2026");
            }
            break;
        case Kind::Waiting:
            explanation = tr("Waiting for the desktop");
            break;
        case Kind::NotBound:
            explanation = tr("The desktop gave it no key");
            if (status.canChangeKey)
                action = tr("Change\u2026");
            break;
        case Kind::Refused:
            explanation = tr("The desktop refused it");
            break;
        case Kind::Keybinding:
            if (!status.keybindingAdded) {
                explanation = tr("Add it to GNOME");
                action = tr("Add");
            }
            break;
        }
    }
    // The row says what the desktop did with the shortcut, unless the change could not be saved.
    if (hotkeyExplanation.text != explanation) {
        hotkeyExplanation.text = explanation;
        refreshExplanations();
    }
    shortcutActionButton->setText(action);
    shortcutActionButton->setAccessibleName(action.isEmpty() ? QString() : action);
    shortcutActionButton->setVisible(!action.isEmpty());
    if (!action.isEmpty())
        shortcutActionButton->setFixedWidth(
            shortcutActionButton->fontMetrics().horizontalAdvance(action) + 20);
    shortcutGroup->setVisible(hotkeyOn && action.isEmpty());
    // Asked again while the desktop may still change its answer.
    if (isVisible() && !shortcutStatusTimer->isActive())
        shortcutStatusTimer->start();
}

void SettingsView::onLetterActivated(int index) {
    const QStringList all = letters();
    if (index < 0 || index >= all.size())
        return;
    if (!defaults.setValue(Settings::hotkeyKey, all[index])) {
        if (!defaults.isWaiting(QString(Settings::hotkeyKey.name)))
            refreshBoundFields();
        return;
    }
    if (hooks.reloadHotkey)
        hooks.reloadHotkey();
}

void SettingsView::onIndicatorActivated(int index) {
    if (!defaults.setValue(Settings::useIconIndicator, index == 0) &&
        !defaults.isWaiting(QString(Settings::useIconIndicator.name)))
        refreshBoundFields();
}

// What `vettra-cli mcp` may stop when a coding agent asks.
void SettingsView::buildAgentStopsRow(QVBoxLayout* column) {
    agentStopsPicker =
        new SettingsSegmentedControl({tr("Ask"), tr("Allow"), tr("Never")}, tr("Agent stops"));
    agentStopsExplanation.text = tr("What coding agents may stop");
    column->addWidget(buildRow(tr("Agent stops"), agentStopsExplanation.text, agentStopsPicker,
                               &agentStopsExplanation.label));
    connect(agentStopsPicker, &SettingsSegmentedControl::activated, this, [this](int index) {
        if (index < 0 || index >= agentStopsValues.size())
            return;
        if (!defaults.setValue(Settings::agentStops, agentStopsValues[index]) &&
            !defaults.isWaiting(QString(Settings::agentStops.name)))
            refreshBoundFields();
    });
}

void SettingsView::onSupportClicked() {
    // Read when pressed, so a changed address is used at once.
    if (hooks.openUrl)
        hooks.openUrl(supportPageUrl(defaults));
}

void SettingsView::setNotifAuthorized(bool authorized) {
    notifAuthorized = authorized;
    enableButton->setVisible(!authorized);
    enabledLabel->setVisible(authorized);
}

void SettingsView::askPermission(const std::function<void(std::function<void(bool)>)>& ask) {
    if (!ask)
        return;
    // The answer comes later; the view may be gone by then (the popover builds it anew).
    QPointer<SettingsView> self(this);
    ask([self](bool granted) {
        if (self)
            self->setNotifAuthorized(granted);
    });
}

void SettingsView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    shortcutStatusTimer->stop();
}

void SettingsView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // The desktop's answer about the shortcut may have come since the view was built.
    refreshBoundFields();
    refreshExplanations();
    askPermission(hooks.permissionCheck);
}

} // namespace vettra
