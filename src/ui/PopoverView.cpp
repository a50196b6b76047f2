/*
 * Builds the tray panel's widgets and keeps them in step with a list model that holds the ports,
 * pins, search text and selection. Scans, favourites, remote hosts and typed text go into the
 * model first and then to rebuild, which derives the rows, empty text, count and highlight. Keys
 * and the buttons of local rows go the other way, through the model to the scanner or the
 * favourites. The constructor builds header, footer and list page before it subscribes, because a
 * subscription delivers at once. The settings page exists while it is open or sliding, and
 * settingsShown decides what the header shows.
 */
#include "ui/PopoverView.h"

#include "desktop/ReducedMotion.h"
#include "remote/RemoteHosts.h"
#include "scanner/PortScanner.h"
#include "stores/Defaults.h"
#include "stores/FavoritesStore.h"
#include "ui/Localized.h"
#include "ui/NavigationKeys.h"
#include "ui/PanelStyle.h"
#include "ui/PanelWidgets.h"
#include "ui/PortDetailsToolTip.h"
#include "ui/PortListView.h"
#include "ui/ProcessIcons.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QStackedLayout>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace vettra {

namespace {

void setTextColor(QWidget* widget, SystemColor role, const QPalette& palette) {
    // Sets both roles so that one helper serves labels and text fields alike. A role set here no
    // longer follows the parent's palette, which is why restyle has to run again after a palette
    // change.
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, PanelStyle::color(role, palette));
    p.setColor(QPalette::Text, PanelStyle::color(role, palette));
    widget->setPalette(p);
}

PlainButton* symbolButton(QWidget* parent, const QString& symbol, SystemColor tint,
                          const QString& toolTip) {
    auto* button = new PlainButton(parent);
    button->setSymbol(symbol, 13);
    button->setTint(tint);
    // The tooltip doubles as the name for screen readers. An empty one leaves both unset, as for
    // the magnifier, which is mere decoration.
    if (!toolTip.isEmpty()) {
        button->setToolTip(toolTip);
        button->setAccessibleName(toolTip);
    }
    return button;
}

// Whether scope markers are icons: true unless the setting holds false.
bool useIconIndicator(const Defaults& defaults) {
    return defaults.value(Settings::useIconIndicator);
}

QWidget* flexibleSpacer(QWidget* parent) {
    auto* spacer = new QWidget(parent);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
}

// Moves the page to targetX and fades it to targetOpacity, as part of the group.
void addSlide(QParallelAnimationGroup* group, QWidget* page, int targetX, qreal targetOpacity,
              int duration) {
    if (!page)
        return;
    auto* move = new QPropertyAnimation(page, "pos", group);
    move->setDuration(duration);
    move->setEasingCurve(QEasingCurve::InOutQuad);
    move->setStartValue(page->pos());
    move->setEndValue(QPoint(targetX, 0));
    group->addAnimation(move);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect());
    // Without an effect the page is at rest, so the fade starts at the opposite of its target: a
    // page fading in to 1.0 starts at 0.0. An effect left by an interrupted slide is kept, and its
    // present opacity, say 0.4, becomes the start. The page owns the effect.
    if (!effect) {
        effect = new QGraphicsOpacityEffect(page);
        effect->setOpacity(1.0 - targetOpacity);
        page->setGraphicsEffect(effect);
    }
    auto* fade = new QPropertyAnimation(effect, "opacity", group);
    fade->setDuration(duration);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(effect->opacity());
    fade->setEndValue(targetOpacity);
    group->addAnimation(fade);
}

} // namespace

bool PopoverView::sameListing(const PortList& a, const PortList& b) {
    // With both ends given, lists of different lengths compare unequal without reading past the
    // shorter one. Order counts: the same ports in another order are a new listing.
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const PortProcess& x, const PortProcess& y) {
            // A start time of its own is another process on a reused pid: its row must stop it.
            return x.port() == y.port() && x.pid() == y.pid() && x.startTime() == y.startTime() &&
                   x.isLocalOnly() == y.isLocalOnly() && x.processName() == y.processName() &&
                   // Details are shared while unchanged: a new branch or project is new details.
                   x.sharedDetails() == y.sharedDetails();
        });
}

PopoverView::PopoverView(PortScanner& scanner_, FavoritesStore& favorites_, Defaults& defaults_,
                         QWidget* parent)
    : QWidget(parent)
    , scanner(scanner_)
    , favorites(favorites_)
    , defaults(defaults_) {
    setFixedSize(panelWidth, panelHeight);
    setAutoFillBackground(true);
    // The container takes focus when clicked (no focus ring is drawn), so its keys work there.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(tr("Vettra"));

    onHide = [this] {
        if (QWidget* w = window())
            w->hide();
    };
    onQuit = [] { QCoreApplication::quit(); };

    connectListActions();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    buildHeader(header);
    content = new QWidget(this);
    // The fixed 320 and two one-pixel dividers leave 98 of the panel's 420, so 49 for each bar
    // while neither needs more.
    content->setFixedSize(panelWidth, listHeight);
    auto* footer = new QWidget(this);
    buildFooter(footer);

    // The bars keep their paddings; whatever the fixed panel height leaves over is shared by
    // the two bars, their content centred, so the list area keeps its 320.
    column->addWidget(header, 1);
    column->addWidget(new Divider(this));
    column->addWidget(content, 0);
    column->addWidget(new Divider(this));
    column->addWidget(footer, 1);

    buildListPage();

    // These serve the panel itself. The search field gets its own set in buildHeader, where Escape
    // clears the text before it hides the panel.
    NavigationKeys{
        [this] { list.selectPrevious(); },
        [this] { list.selectNext(); },
        [this] { list.killSelected(); },
        [this] {
            if (onHide)
                onHide();
        },
    }
        .apply(this);

    connect(&defaults, &Defaults::changed, this, [this](const QString& key) {
        if (key == Settings::useIconIndicator.name)
            updateIndicatorStyle();
    });
    // The signal reports later changes, so the present setting is applied once by hand. The list
    // view has to exist by now.
    updateIndicatorStyle();

    // The first deliveries reach rebuild and the failure label during this call, so the widgets
    // they touch have to be built above this line.
    subscribe();
    updateHeader();
    restyle();
}

// The remote action looks at remoteHosts when it is called, not when it is set, so the model can
// be wired before any hosts are given. Once a RemoteHosts is destroyed the QPointer reads as null,
// and a remote stop does nothing.
void PopoverView::connectListActions() {
    // The model stops listeners itself; it rescans, pins and waits through the panel.
    list.setActions(PortListState::Actions{
        [this] { scanner.refresh(); },
        [this](qint64 port) { favorites.toggle(port); },
        [this](int ms, std::function<void()> work) { schedule(ms, std::move(work)); },
        [this](const QString& host, const PortProcess& record) {
            if (remoteHosts)
                remoteHosts->stop(host, record);
        },
    });
    list.onSelectionChanged = [this](std::optional<int> index) { selectionChanged(index); };
}

void PopoverView::buildListPage() {
    listPage = new QWidget(content);
    // Placed by hand, with no layout in content: slide animates the position, and a layout would
    // put the page back on its next pass.
    listPage->setGeometry(0, 0, panelWidth, listHeight);
    listStack = new QStackedLayout(listPage);
    listWidget = new PortListView(listPage);
    // A row's buttons ask the model, as Return and the keys do.
    connect(listWidget, &PortListView::killRequested, this,
            [this](const PortProcess& record) { list.killAndRescan(record); });
    connect(listWidget, &PortListView::remoteKillRequested, this,
            [this](const QString& host, const PortProcess& record) {
                if (remoteHosts)
                    remoteHosts->stop(host, record);
            });
    connect(listWidget, &PortListView::favoriteToggleRequested, this,
            [this](const PortProcess& record) { list.toggleFavorite(record); });
    listWidget->setScheduler(
        [this](int ms, std::function<void()> work) { schedule(ms, std::move(work)); });
    listWidget->setAccessibleName(tr("Ports"));

    emptyState = new QWidget(listPage);
    auto* emptyColumn = new QVBoxLayout(emptyState);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    // A button used as a picture: it ignores the mouse, so it cannot be pressed and shows no
    // pressed feedback.
    auto* check = new PlainButton(emptyState);
    check->setSymbol(QStringLiteral("checkmark.circle"), 32);
    check->setTint(SystemColor::Green);
    check->setAttribute(Qt::WA_TransparentForMouseEvents);
    emptyColumn->addWidget(check, 0, Qt::AlignHCenter);
    emptyText = new QLabel(emptyState);
    emptyText->setFont(PanelStyle::subheadline());
    emptyText->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyText, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);

    listStack->addWidget(listWidget);
    listStack->addWidget(emptyState);
}

void PopoverView::subscribe() {
    // Synchronous subscriptions: each delivers the current value now, then every assignment.
    // A scan that lists what the panel shows already (same ports, pids, names and scopes) keeps
    // the rows as they are: nothing is rebuilt or repainted, and the rows keep their state.
    portsCancellable = scanner.ports().subscribe([this](const PortList& ports) {
        // Every scan: icons of new processes are worked out before their rows are drawn, and a
        // reused pid is noticed even when the listing looks the same.
        ProcessIcons::shared().setListed(ports);
        // The first delivery passes whatever it holds; otherwise a first scan that equals the
        // model's initial list would return before anything was laid out. When a listing is
        // skipped the model keeps its earlier records, so a new field that the rows or a stop
        // depend on has to be compared in sameListing too.
        if (portsShown && sameListing(list.ports(), ports))
            return;
        portsShown = true;
        list.setPorts(ports);
        rebuild();
    });
    favoritesCancellable = favorites.ports().subscribe([this](const QSet<qint64>& pinned) {
        list.setPinned(pinned);
        rebuild();
    });
    failureCancellable =
        scanner.failure().subscribe([this](const std::optional<ScanFailure>& failure) {
            // No failure hides the label as well as emptying it, and a hidden label takes no room
            // in the footer.
            failureLabel->setVisible(failure.has_value());
            failureLabel->setText(
                failure ? tr("Could not refresh the list: %1").arg(failure->text()) : QString());
            failureLabel->setAccessibleName(failureLabel->text());
        });
}

bool PopoverView::eventFilter(QObject* watched, QEvent* event) {
    // Space on a selected row shows its details; without a selection it is typed as usual.
    if (watched == search && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // showSelectedDetails stands last because it acts as well as tests: it runs once the key
        // and the selection fit. When it returns false, for a row without details, the space is
        // typed after all.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier &&
            list.selectedIndex() && showSelectedDetails())
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

QString PopoverView::selectedDetailsText() const {
    const QList<PortListState::Row> all = list.selectableRows();
    // An index outside the rows would make at() assert, so it counts as no selection.
    // showSelectedDetails takes the empty text to mean that there is nothing to show.
    if (!list.selectedIndex() || *list.selectedIndex() < 0 || *list.selectedIndex() >= all.size())
        return {};
    return PortDetailsToolTip::text(all.at(*list.selectedIndex()).record);
}

bool PopoverView::showSelectedDetails() {
    const QString text = selectedDetailsText();
    if (text.isEmpty())
        return false;
    // A text that is not empty proves the index set and in range, so it can be dereferenced here.
    // The rectangle is in the viewport's coordinates; if it is null the tip falls back to the
    // viewport's top left corner, shifted by the same 16 pixels.
    const QRect row = listWidget->rowRect(*list.selectedIndex());
    const QPoint at =
        listWidget->viewport()->mapToGlobal(row.isNull() ? QPoint() : row.bottomLeft());
    QToolTip::showText(at + QPoint(16, 0), text, listWidget->viewport());
    return true;
}

void PopoverView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // restyle sets palettes on child widgets, and Qt does not report those changes to the parent,
    // so this does not set itself off again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        restyle();
}

void PopoverView::restyle() {
    // Texts take the system colours of the current palette, light or dark.
    const QPalette& current = palette();
    setTextColor(emptyText, SystemColor::Secondary, current);
    setTextColor(countLabel, SystemColor::Tertiary, current);
    setTextColor(failureLabel, SystemColor::Orange, current);
    setTextColor(titleLabel, SystemColor::Primary, current);
    // Starting from the field's own palette keeps its other roles, such as the selection colours.
    // The transparent base lets the panel's background show behind the text.
    QPalette field = search->palette();
    field.setColor(QPalette::Base, Qt::transparent);
    field.setColor(QPalette::Text, PanelStyle::color(SystemColor::Primary, current));
    field.setColor(QPalette::PlaceholderText, PanelStyle::color(SystemColor::Tertiary, current));
    search->setPalette(field);
}

// The members go first; the child widgets and a running slide group, held by plain pointers, are
// then deleted through their QObject parents.
PopoverView::~PopoverView() = default;

void PopoverView::buildHeader(QWidget* header) {
    // One row holds the controls of both modes and updateHeader shows one set at a time. Hidden
    // widgets take no room in a layout, so the search field can stretch over the list, and the
    // title sits between two equal spacers over the settings.
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);

    magnifier =
        symbolButton(header, QStringLiteral("magnifyingglass"), SystemColor::Tertiary, QString());
    magnifier->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(magnifier);

    search = new QLineEdit(header);
    search->setFrame(false);
    search->setFont(PanelStyle::body());
    search->setPlaceholderText(tr("Port or process\u2026"));
    search->setAccessibleName(tr("Search"));
    search->setAttribute(Qt::WA_MacShowFocusRect, false);
    row->addWidget(search, 1);
    connect(search, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The model comes first, since updateHeader and rebuild both read the search text back
        // from it. search->clear() passes through here as well, so the clear button and Escape
        // need no further steps.
        list.setSearchText(text);
        updateHeader();
        rebuild();
    });
    NavigationKeys{
        [this] { list.selectPrevious(); },
        [this] { list.selectNext(); },
        [this] { list.killSelected(); },
        [this] { handleSearchEscape(); },
    }
        .apply(search);
    // Qt asks the filter installed last first, so this one sees a Space before any filter put on
    // the field earlier.
    search->installEventFilter(this);

    clearButton = symbolButton(header, QStringLiteral("xmark.circle.fill"), SystemColor::Tertiary,
                               tr("Clear"));
    clearButton->setToolTip(QString()); // the clear button has no tooltip, only a name
    connect(clearButton, &QAbstractButton::clicked, this, [this] { search->clear(); });
    row->addWidget(clearButton);

    refreshButton = symbolButton(header, QStringLiteral("arrow.clockwise"), SystemColor::Secondary,
                                 tr("Refresh"));
    connect(refreshButton, &QAbstractButton::clicked, this, [this] {
        scanner.refresh();
        if (remoteHosts)
            remoteHosts->refresh();
    });
    row->addWidget(refreshButton);

    backButton = buildBackButton(header);
    row->addWidget(backButton);

    titleSpacerLeft = flexibleSpacer(header);
    row->addWidget(titleSpacerLeft, 1);
    titleLabel = new QLabel(tr("Settings"), header);
    QFont titleFont = PanelStyle::subheadline();
    titleFont.setWeight(QFont::Medium);
    titleLabel->setFont(titleFont);
    row->addWidget(titleLabel);
    titleSpacerRight = flexibleSpacer(header);
    row->addWidget(titleSpacerRight, 1);

    gearButton =
        symbolButton(header, QStringLiteral("gearshape"), SystemColor::Secondary, tr("Settings"));
    // Closing the settings with the gear leaves the focus where it is, whereas the Back button
    // goes through goBack, which returns it to the search field.
    connect(gearButton, &QAbstractButton::clicked, this,
            [this] { setShowSettings(!settingsShown); });
    row->addWidget(gearButton);
}

PlainButton* PopoverView::buildBackButton(QWidget* header) {
    auto* back = new PlainButton(header);
    back->setSymbol(QStringLiteral("chevron.left"), 11);
    back->setLabel(tr("Back"), PanelStyle::subheadline());
    back->setTint(SystemColor::Secondary);
    back->setSpacing(4);
    back->setPadding(QMargins(8, 4, 8, 4));
    back->setBackground(SystemColor::SecondaryFill, 0.1, 6);
    back->setAccessibleName(tr("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] { goBack(); });
    return back;
}

void PopoverView::buildFooter(QWidget* footer) {
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(2);
    // Above the count: a scan that could not list keeps the rows it had, and says so here.
    failureLabel = new QLabel(footer);
    failureLabel->setFont(PanelStyle::caption());
    // Plain text, so a message with characters such as < is shown as written and not taken for
    // markup.
    failureLabel->setTextFormat(Qt::PlainText);
    failureLabel->setWordWrap(true);
    failureLabel->hide();
    column->addWidget(failureLabel);
    buildAgentNotice(footer);
    column->addWidget(agentNotice);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    column->addLayout(row);
    countLabel = new QLabel(footer);
    countLabel->setFont(PanelStyle::caption());
    row->addWidget(countLabel);
    row->addStretch(1);
    auto* quit = new PlainButton(footer);
    quit->setLabel(tr("Quit"), PanelStyle::caption());
    quit->setTint(SystemColor::Tertiary);
    quit->setAccessibleName(tr("Quit"));
    connect(quit, &QAbstractButton::clicked, this, [this] {
        if (onQuit)
            onQuit();
    });
    quitButton = quit;
    row->addWidget(quitButton);
}

void PopoverView::buildAgentNotice(QWidget* footer) {
    agentNotice = new QWidget(footer);
    auto* row = new QHBoxLayout(agentNotice);
    row->setContentsMargins(0, 0, 0, 2);
    row->setSpacing(6);
    agentLabel = new QLabel(agentNotice);
    agentLabel->setFont(PanelStyle::caption());
    agentLabel->setTextFormat(Qt::PlainText);
    agentLabel->setWordWrap(true);
    row->addWidget(agentLabel, 1);
    agentButtons = new QWidget(agentNotice);
    auto* buttons = new QHBoxLayout(agentButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(4);
    // False comes first, so Deny stands before Allow in reading order.
    for (const bool allow : {false, true}) {
        auto* button = new PlainButton(agentButtons);
        const QString label = allow ? tr("Allow") : tr("Deny");
        button->setLabel(label, PanelStyle::caption());
        button->setTint(allow ? SystemColor::Blue : SystemColor::Secondary);
        button->setBackground(SystemColor::SecondaryFill, 0.15, 4);
        button->setPadding(QMargins(6, 2, 6, 2));
        button->setAccessibleName(label);
        button->setObjectName(allow ? QStringLiteral("agentAllow") : QStringLiteral("agentDeny"));
        connect(button, &QAbstractButton::clicked, this, [this, allow] {
            // Once: the question goes with the first answer.
            auto answer = std::exchange(agentAnswer, nullptr);
            // The callback is taken out and the buttons are hidden before the call, so an answer
            // that asks a new question through setAgentNotice keeps its own buttons and callback.
            // The text stays until the next notice.
            agentButtons->hide();
            if (answer)
                answer(allow);
        });
        buttons->addWidget(button);
    }
    row->addWidget(agentButtons, 0, Qt::AlignTop);
    agentButtons->hide();
    agentNotice->hide();
}

void PopoverView::setAgentNotice(const QString& text, std::function<void(bool allowed)> answer) {
    // An empty text drops the callback even if one was passed, so no question stays open out of
    // sight. A new notice also replaces an unanswered one, whose callback is then not called.
    agentAnswer = text.isEmpty() ? nullptr : std::move(answer);
    agentLabel->setText(text);
    agentLabel->setAccessibleName(text);
    agentButtons->setVisible(bool(agentAnswer));
    agentNotice->setVisible(!text.isEmpty());
}

QString PopoverView::agentNoticeText() const {
    return agentLabel->text();
}

QString PopoverView::countText() const {
    // Counts the local listing that subscribe hands to the model; remote hosts' ports are kept
    // apart and are not in the number.
    return tr("%n active port(s)", nullptr, int(list.ports().size()));
}

void PopoverView::setRemoteHosts(RemoteHosts* hosts) {
    // The old subscription ends before the pointer changes, so the former hosts can no longer
    // write into the model. The pointer in turn is set before subscribing, because the first
    // delivery comes at once and rebuild reads remoteHosts.
    remoteCancellable.cancel();
    remoteHosts = hosts;
    if (hosts)
        remoteCancellable =
            hosts->sections().subscribe([this](const QList<RemoteSection>& sections) {
                QList<PortListState::HostPorts> ports;
                for (const RemoteSection& section : sections)
                    ports.append({section.destination.text(), section.state.ports});
                list.setRemoteHosts(std::move(ports));
                rebuild();
            });
    else
        list.setRemoteHosts({});
    // Needed for null hosts, where no subscription calls rebuild and the old sections would stay
    // on screen.
    rebuild();
}

namespace {

QString remoteStateText(const RemoteHostState& state) {
    switch (state.connection) {
    case RemoteHostState::Connection::Connecting:
        return PopoverView::tr("connecting");
    case RemoteHostState::Connection::Failed:
        return state.reason;
    case RemoteHostState::Connection::Connected:
        break;
    }
    // A connected host with ports gets no text, as its rows show enough; one without ports would
    // otherwise be a bare heading.
    return state.ports.isEmpty() ? PopoverView::tr("no ports") : QString();
}

} // namespace

void PopoverView::rebuild() {
    if (!listWidget || !countLabel)
        return; // still being built
    const PortList pinned = list.pinnedPorts();
    const PortList active = list.activePorts();
    // Runs parallel to pinned, entry by entry: with 3000 and 8080 pinned and 3000 alone listening
    // it holds true, false. Each entry has to be appended in the same order.
    QList<bool> pinnedActive;
    pinnedActive.reserve(pinned.size());
    for (const PortProcess& record : pinned)
        pinnedActive.append(list.isListening(record.port()));
    QList<PortRowsModel::Item> items = PortRowsModel::itemsFor(pinned, pinnedActive, active);
    bool anyRemote = false;
    if (remoteHosts) {
        for (const RemoteSection& section : remoteHosts->sections().value()) {
            // A copy, so the filter leaves the section's own list whole. remoteStateText gets the
            // unfiltered state and therefore speaks of the host, not of the search.
            PortList shown = section.state.ports;
            shown.removeIf([this](const PortProcess& p) {
                return !PortListState::recordMatches(p, list.searchText());
            });
            // A search shows the hosts that have a match; without one every host is shown.
            if (!list.searchText().isEmpty() && shown.isEmpty())
                continue;
            PortRowsModel::appendRemoteSection(items, section.destination.text(),
                                               remoteStateText(section.state), shown);
            anyRemote = true;
        }
    }
    listWidget->setItems(std::move(items));
    // A remote section keeps the list in view even when it has no ports, so that a host's
    // connecting or failed state can be read. With nothing at all, the text tells a search without
    // matches from a machine without listeners.
    if (pinned.isEmpty() && active.isEmpty() && !anyRemote) {
        emptyText->setText(list.searchText().isEmpty() ? tr("No active ports") : tr("No match"));
        listStack->setCurrentWidget(emptyState);
    } else {
        listStack->setCurrentWidget(listWidget);
    }
    countLabel->setText(countText());
    countLabel->setAccessibleName(countLabel->text());

    // The model has kept the selection on its port; the highlight goes where that port is now.
    listWidget->setSelectedFlatIndex(list.selectedIndex());
}

void PopoverView::updateHeader() {
    const bool listMode = !settingsShown;
    // This has to come before the field is hidden, since hiding a focused widget makes Qt move the
    // focus on by itself.
    if (!listMode && search->hasFocus())
        setFocus(Qt::OtherFocusReason); // keep the focus inside the panel
    search->setVisible(listMode);
    // Depends on the text as well as the mode, which is why each edit of the search calls
    // updateHeader.
    clearButton->setVisible(listMode && !list.searchText().isEmpty());
    refreshButton->setVisible(listMode);
    backButton->setVisible(!listMode);
    titleSpacerLeft->setVisible(!listMode);
    titleLabel->setVisible(!listMode);
    titleSpacerRight->setVisible(!listMode);
    magnifier->setVisible(listMode);
    gearButton->setTint(listMode ? SystemColor::Secondary : SystemColor::Primary);
}

void PopoverView::updateIndicatorStyle() {
    listWidget->setUseIconIndicator(useIconIndicator(defaults));
}

void PopoverView::schedule(int delayMs, std::function<void()> work) {
    // scheduleAfter is read at each call, so a scheduler assigned after construction also governs
    // the delays that the model and the list view ask for through here.
    callAfter(scheduleAfter, delayMs, std::move(work));
}

void PopoverView::focusSearch() {
    // The delayed callers may arrive after the settings have been opened, when the field is
    // hidden; then the focus stays where it is.
    if (search->isVisible())
        search->setFocus(Qt::OtherFocusReason);
}

void PopoverView::panelShown() {
    // The scheduled work is not cancelled, so it may run after the panel is gone. The QPointer is
    // null by then and the lambda does nothing.
    QPointer<PopoverView> self(this);
    schedule(shownFocusDelayMs, [self] {
        if (self)
            self->focusSearch();
    });
}

void PopoverView::handleSearchEscape() {
    if (!list.searchText().isEmpty()) {
        // The first Escape clears the search and returns; with the field empty, the next one hides
        // the panel.
        search->clear();
        return;
    }
    if (onHide)
        onHide();
}

void PopoverView::selectionChanged(std::optional<int> index) {
    listWidget->setSelectedFlatIndex(index);
    // No index has just cleared the highlight and leaves nothing to scroll to; the same goes for
    // an index past the last row.
    if (!index || *index >= list.selectableRows().size())
        return;
    // Scroll on the next turn of the event loop, once the list shows the change.
    const int target = *index;
    // With this as context, Qt drops the call if the panel is destroyed first. The index is
    // copied, so a later selection does not alter this one.
    QTimer::singleShot(0, this, [this, target] { listWidget->centreOnFlatIndex(target); });
}

void PopoverView::setShowSettings(bool show) {
    // Without this, asking for the state already shown would start a slide over pages at rest.
    if (show == settingsShown)
        return;
    // Set first, because updateHeader reads it to choose the controls. The header changes at once,
    // while the pages take the length of the slide.
    settingsShown = show;
    updateHeader();
    slide(show);
}

void PopoverView::goBack() {
    setShowSettings(false);
    QPointer<PopoverView> self(this);
    // The 250 ms outlast the slide's 200, so the focus arrives once the list is at rest.
    schedule(backFocusDelayMs, [self] {
        if (self)
            self->focusSearch();
    });
}

void PopoverView::slide(bool toSettings) {
    if (slideAnimation) {
        // A toggle during a slide starts the new slide from where the pages are now.
        slideAnimation->stop();
        // Stopping a group before its end does not emit finished, so slideEnded does not run for
        // it. The effects stay for addSlide to continue from, and a settings page on its way out
        // survives.
        slideAnimation->deleteLater();
        slideAnimation = nullptr;
    }
    // A page kept by an interrupted slide back is used again. Otherwise one is built for this
    // opening, since slideEnded deletes it after a return to the list.
    if (toSettings && !settingsPage) {
        QWidget* page = makeSettingsView ? makeSettingsView() : nullptr;
        if (!page)
            page = new QWidget;
        // content owns the page from here on, whether the factory made it or it is the blank one.
        page->setParent(content);
        page->setGeometry(panelWidth, 0, panelWidth, listHeight);
        settingsPage = page;
    }
    // Both pages have to be visible to slide: slideEnded has hidden the list after an opening, and
    // a child added to a visible parent starts hidden.
    listPage->show();
    if (settingsPage)
        settingsPage->show();

    auto* group = new QParallelAnimationGroup(this);
    // Where the desktop asks for less motion the pages change places at once.
    const int duration = ReducedMotion::isRequested() ? 0 : slideMs;
    // Settings come from and go to the trailing edge, the list to and from the leading edge.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int leading = rtl ? panelWidth : -panelWidth;
    const int trailing = -leading;
    // Left to right, opening moves the list from 0 to -320 as it fades from 1.0 to 0.0, while the
    // settings come to 0 and fade in. Going back, the list returns from -320 to 0 and the settings
    // leave for 320.
    addSlide(group, listPage, toSettings ? leading : 0, toSettings ? 0.0 : 1.0, duration);
    addSlide(group, settingsPage, toSettings ? 0 : trailing, toSettings ? 1.0 : 0.0, duration);
    // This and the connection below have to precede start: with a duration of 0 the group finishes
    // inside that call, and slideEnded clears the pointer. Set afterwards, it would point to a
    // group about to be deleted.
    slideAnimation = group;
    connect(group, &QAbstractAnimation::finished, this,
            [this, group, toSettings] { slideEnded(group, toSettings); });
    group->start();
}

void PopoverView::slideEnded(QParallelAnimationGroup* group, bool toSettings) {
    // Effects render through an offscreen buffer; drop them once the pages are at rest.
    listPage->setGraphicsEffect(nullptr);
    if (settingsPage)
        settingsPage->setGraphicsEffect(nullptr);
    if (toSettings) {
        listPage->hide();
    } else if (settingsPage) {
        // deleteLater waits for the event loop, but the pointer is cleared now, so an opening in
        // the meantime builds a new page instead of taking up the dying one.
        settingsPage->deleteLater();
        settingsPage = nullptr;
    }
    if (slideAnimation == group)
        slideAnimation = nullptr;
    // This runs inside the group's own finished signal, so the group must not be deleted on the
    // spot.
    group->deleteLater();
}

} // namespace vettra
