#pragma once

#include "platform/Published.h"
#include "ui/PortListState.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QParallelAnimationGroup;
class QStackedLayout;
class QToolButton;

namespace vettra {

class Defaults;
class RemoteHosts;
class FavoritesStore;
class PortListView;
class PortScanner;
class PlainButton;

// The content of the tray panel: the search header, the PINNED and ACTIVE lists (or the settings
// in their place), and the footer with the count and Quit. Created once and kept, so hiding the
// panel resets nothing.
class PopoverView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 320;
    static constexpr int panelHeight = 420;
    static constexpr int listHeight = 320;
    static constexpr int slideMs = 200;
    static constexpr int shownFocusDelayMs = 50;
    static constexpr int backFocusDelayMs = 250;

    PopoverView(PortScanner& scanner, FavoritesStore& favorites, Defaults& defaults,
                QWidget* parent = nullptr);
    ~PopoverView() override;

    // Builds the settings panel each time it is opened; without it a blank page stands in.
    std::function<QWidget*()> makeSettingsView;
    // Escape with nothing to clear: hide the application's windows (default: this window).
    std::function<void()> onHide;
    // The Quit button (default: quit the application).
    std::function<void()> onQuit;
    // Runs work on the main thread after a delay (default: a single-shot timer). Nothing
    // scheduled is cancelled when the panel closes.
    Scheduler scheduleAfter;

    // The remote hosts whose sections follow the local ones (none: no sections).
    void setRemoteHosts(RemoteHosts* hosts);

    // The owner calls this each time the panel is shown: the search field takes focus shortly.
    void panelShown();

    const PortListState& model() const { return list; }
    PortListState& model() { return list; }
    QString searchText() const { return list.searchText(); }
    bool showSettings() const { return settingsShown; }
    // Toggles the settings in place of the list, as the gear button does.
    void setShowSettings(bool show);
    // Leaves the settings as the Back button does, then focuses the search field.
    void goBack();

    QLineEdit* searchField() const { return search; }
    PortListView* listView() const { return listWidget; }
    QWidget* settingsView() const { return settingsPage; }
    QString countText() const;
    // The details of the selected row as its tooltip shows them; empty when there are none.
    QString selectedDetailsText() const;
    // Shows them beside the row, as Space does; false when there is nothing to show.
    bool showSelectedDetails();

    // A line above the count about a coding agent's request (empty text: none); with answer
    // set, Allow and Deny beside it, each calling answer once.
    void setAgentNotice(const QString& text, std::function<void(bool allowed)> answer = {});
    QString agentNoticeText() const;
    bool agentNoticeAsks() const { return bool(agentAnswer); }

    // Whether two scans list the same ports with the same pids, names, scopes and details, in
    // order (their records' ids aside).
    static bool sameListing(const PortList& a, const PortList& b);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restyle();
    void connectListActions();
    void buildHeader(QWidget* header);
    PlainButton* buildBackButton(QWidget* header);
    void buildListPage();
    void buildFooter(QWidget* footer);
    void buildAgentNotice(QWidget* footer);
    void subscribe();
    void rebuild();
    void updateHeader();
    void updateIndicatorStyle();
    void schedule(int delayMs, std::function<void()> work);
    void focusSearch();
    void handleSearchEscape();
    void selectionChanged(std::optional<int> index);
    void slide(bool toSettings);
    void slideEnded(QParallelAnimationGroup* group, bool toSettings);

    PortScanner& scanner;
    FavoritesStore& favorites;
    Defaults& defaults;
    PortListState list;
    Cancellable portsCancellable;
    Cancellable favoritesCancellable;
    Cancellable failureCancellable;
    Cancellable remoteCancellable;
    QPointer<RemoteHosts> remoteHosts;
    bool settingsShown = false;
    bool portsShown = false;

    QLineEdit* search = nullptr;
    QWidget* magnifier = nullptr;
    PlainButton* clearButton = nullptr;
    PlainButton* refreshButton = nullptr;
    PlainButton* backButton = nullptr;
    QLabel* titleLabel = nullptr;
    QWidget* titleSpacerLeft = nullptr;
    QWidget* titleSpacerRight = nullptr;
    PlainButton* gearButton = nullptr;
    QWidget* content = nullptr;
    QWidget* listPage = nullptr;
    QStackedLayout* listStack = nullptr;
    PortListView* listWidget = nullptr;
    QWidget* emptyState = nullptr;
    QLabel* emptyText = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* failureLabel = nullptr; // why the list could not be refreshed; hidden when it could
    PlainButton* quitButton = nullptr;
    QWidget* agentNotice = nullptr; // an agent's request and its outcome; hidden when none
    QLabel* agentLabel = nullptr;
    QWidget* agentButtons = nullptr;
    std::function<void(bool)> agentAnswer;
    QPointer<QWidget> settingsPage;
    QParallelAnimationGroup* slideAnimation = nullptr;
};

} // namespace vettra
