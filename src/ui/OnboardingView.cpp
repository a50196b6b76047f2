/*
 * Builds the welcome page from top to bottom: header, feature cards, setting cards, start button
 * and support link. The builders fill the member pointers that connectControls() and the state
 * updates use, so they have to run first. What the controls do comes from onDone and the hooks,
 * which are looked up when a control is used. The notification state travels from a hook's reply
 * through setNotifAuthorized() to the Enable button and the On label. Changes that affect the
 * texts' size come back as a layout request, on which fitHeight() measures again.
 */
#include "ui/OnboardingView.h"

#include "platform/Symbols.h"
#include "stores/Defaults.h"
#include "ui/OnboardingCheckBox.h"
#include "ui/PanelStyle.h"
#include "ui/SettingsStyle.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWidgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace vettra {
namespace {

constexpr int viewWidth = 420;
constexpr int iconSide = 64;

// The coloured square with a white symbol at the start of every card.
class OnboardingTile : public QWidget {
public:
    // The tone is kept as a SystemColor and turned into a colour when painting, so the tile
    // follows a change of palette.
    OnboardingTile(const QString& symbolName, SystemColor colorTone, QWidget* parent)
        : QWidget(parent)
        , symbol(symbolName)
        , tone(colorTone) {
        setFixedSize(30, 30);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(systemColor(tone, palette()));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
        Symbols::paint(&p, QRectF(rect()), symbol, PanelStyle::symbolSize(14), Qt::white,
                       QFont::DemiBold);
    }

private:
    QString symbol;
    SystemColor tone;
};

// A card's rounded background with its faint outline.
class OnboardingCard : public QWidget {
public:
    explicit OnboardingCard(QWidget* parent)
        : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDark(palette());
        const QColor outline = withAlpha(systemColor(SystemColor::Primary, dark), 0.08);
        p.setPen(QPen(outline, 1));
        p.setBrush(systemColor(SystemColor::ControlBackground, dark));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// Keeps the QIcon rather than a pixmap made from it, so each paint gets pixels suited to the
// widget's size and the screen it is on.
class OnboardingIcon : public QWidget {
public:
    OnboardingIcon(QIcon appIcon, QWidget* parent)
        : QWidget(parent)
        , icon(std::move(appIcon)) {
        setFixedSize(iconSide, iconSide);
        // This class has no Q_OBJECT, so a plain tr() would look the text up under QWidget. Naming
        // OnboardingView puts it in the view's translation context.
        setAccessibleName(OnboardingView::tr("Vettra"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        icon.paint(&p, rect());
    }

private:
    QIcon icon;
};

} // namespace

// A missing resource and an icon that comes out null both lead to the window icon, which may
// itself be null if the application has set none.
QIcon OnboardingView::applicationIcon() {
    const QString bundled = QStringLiteral(":/icons/vettra.svg");
    if (QFile::exists(bundled)) {
        QIcon icon(bundled);
        if (!icon.isNull())
            return icon;
    }
    return QApplication::windowIcon();
}

// The order matters: the builders create the controls, connectControls() uses them, then the
// initial state is set, and the height is measured last, when all texts are in the layout. The
// store is held by reference and must outlive the view.
OnboardingView::OnboardingView(Defaults& store, std::function<void()> done,
                               OnboardingHooks onboardingHooks, QWidget* parent)
    : QWidget(parent)
    , onDone(std::move(done))
    , hooks(std::move(onboardingHooks))
    , defaults(store) {
    setFixedWidth(viewWidth);
    setAccessibleName(tr("Welcome to Vettra"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(20);

    root->addLayout(buildHeader());
    root->addLayout(buildFeatures());
    root->addLayout(buildSettings());

    // The stack's 20 above and below a flexible space of at least 4. A box layout adds its
    // spacing before a spacer item but none after it, so the spacer carries the 20 below.
    root->addItem(new QSpacerItem(0, 4 + 20, QSizePolicy::Minimum, QSizePolicy::Expanding));

    buildGetStarted();
    root->addWidget(getStartedButton, 0, Qt::AlignHCenter);
    root->addLayout(buildSupport());

    connectControls();
    // The letter can change in the settings while this window is open.
    connect(&defaults, &Defaults::changed, this, [this](const QString& key) {
        // Changes to other keys are ignored. The connection has the view as its context, so it
        // ends with the view even though the store lives on.
        if (key == Settings::hotkeyKey.name)
            updateShortcutText();
    });

    // Without the hook the box starts unchecked. setChecked() does not emit clicked, so showing
    // the present state does not write it back through loginItemSetEnabled.
    loginToggle->setChecked(hooks.loginItemIsEnabled && hooks.loginItemIsEnabled());
    // Until a check has answered, permission counts as not granted and the Enable button shows.
    // The check is made when the view is shown, not here.
    setNotifAuthorized(false);
    fitHeight();
}

QLayout* OnboardingView::buildHeader() {
    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    // The icon given in the hooks wins; a null one falls back to the bundled artwork or the window
    // icon.
    auto* icon = new OnboardingIcon(hooks.icon.isNull() ? applicationIcon() : hooks.icon, this);
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title =
        new SettingsLabel(tr("Welcome to Vettra"), SystemColor::Primary,
                          PanelStyle::withWeight(PanelStyle::title2(), QFont::DemiBold), this);
    title->setAlignment(Qt::AlignHCenter);
    header->addWidget(title);
    auto* subtitle =
        // The keys keep the Mac's words; the English translation gives the desktop's own.
        new SettingsLabel(tr("Vettra lives in your menu bar and shows what's running "
                             "on your ports, then frees them in one click."),
                          SystemColor::Secondary, PanelStyle::subheadline(), this);
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setWordWrap(true);
    header->addWidget(subtitle);
    if (!hooks.trayNotice.isEmpty()) {
        auto* notice = new SettingsLabel(hooks.trayNotice, SystemColor::Primary,
                                         PanelStyle::subheadline(), this);
        notice->setAlignment(Qt::AlignHCenter);
        notice->setWordWrap(true);
        header->addWidget(notice);
    }
    return header;
}

QLayout* OnboardingView::buildFeatures() {
    auto* features = new QVBoxLayout;
    features->setSpacing(8);
    features->addWidget(buildCard(QStringLiteral("menubar.rectangle"), SystemColor::Blue,
                                  tr("In your menu bar"), tr("Look up top for the Vettra icon."),
                                  nullptr));
    // The detail text stays empty here because it contains the shortcut's letter;
    // updateShortcutText() fills it in just below.
    features->addWidget(buildCard(QStringLiteral("keyboard"), SystemColor::Purple,
                                  tr("Open from anywhere"), QString(), nullptr));
    // buildCard() appends its detail label to cardDetails, so the last entry belongs to the card
    // just built. Another card built between these two statements would receive the shortcut text
    // instead.
    shortcutText = cardDetails.back();
    updateShortcutText();
    features->addWidget(buildCard(QStringLiteral("bolt.fill"), SystemColor::Orange,
                                  tr("Free a port fast"),
                                  tr("Click a port to see and stop what is using it."), nullptr));
    return features;
}

QLayout* OnboardingView::buildSettings() {
    // Created without a parent, like the status widget below; buildCard() hands both over to their
    // cards.
    loginToggle = new OnboardingCheckBox(tr("Launch at login"));
    auto* status = new QWidget;
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    enableButton = new QPushButton(tr("Enable"), status);
    enableButton->setAccessibleName(tr("Enable"));
    enableButton->setFont(PanelStyle::subheadline());
    // The width comes from the translated text plus 24 pixels, 12 for each side, so a longer word
    // in another language still fits.
    enableButton->setFixedWidth(
        enableButton->fontMetrics().horizontalAdvance(enableButton->text()) + 24);
    onLabel = new SettingsSymbolLabel(QStringLiteral("checkmark.circle.fill"), tr("On"),
                                      SystemColor::Green, PanelStyle::caption(), status);
    // Both widgets share one row, but setNotifAuthorized() shows just one of them at a time, and a
    // hidden widget takes no room in a layout.
    statusRow->addWidget(enableButton);
    statusRow->addWidget(onLabel);

    auto* settings = new QVBoxLayout;
    settings->setSpacing(8);
    settings->addWidget(buildCard(QStringLiteral("power"), SystemColor::Green,
                                  tr("Launch at login"), tr("Start Vettra when you log in"),
                                  loginToggle));
    settings->addWidget(buildCard(QStringLiteral("bell.badge"), SystemColor::Pink,
                                  tr("Notifications"), tr("Alert when a port becomes busy"),
                                  status));
    return settings;
}

void OnboardingView::buildGetStarted() {
    getStartedButton = new QPushButton(tr("Get Started"), this);
    getStartedButton->setAccessibleName(tr("Get Started"));
    getStartedButton->setDefault(true);
    // A push button that has the focus answers Return when it is a default or auto-default button.
    // showEvent() relies on this when it moves the focus here.
    getStartedButton->setAutoDefault(true);
    getStartedButton->setFont(PanelStyle::withWeight(PanelStyle::body(), QFont::Medium));
    getStartedButton->setMinimumHeight(32);
    getStartedButton->setCursor(Qt::PointingHandCursor);
    // The prominent style: filled with the accent colour.
    getStartedButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                       " border-radius: 6px; padding: 6px 20px; }"
                       "QPushButton:pressed { background: %2; }"
                       "QPushButton:focus { border: 1px solid %3; }")
            .arg(systemColor(SystemColor::Blue, false).name(),
                 systemColor(SystemColor::Blue, false).darker(120).name(),
                 systemColor(SystemColor::Blue, false).lighter(150).name()));
}

QLayout* OnboardingView::buildSupport() {
    auto* support = new QVBoxLayout;
    support->setSpacing(4);
    auto* supportText =
        new SettingsLabel(tr("If you enjoy Vettra and want to support this and other apps:"),
                          SystemColor::Secondary, PanelStyle::caption(), this);
    supportText->setAlignment(Qt::AlignHCenter);
    supportText->setWordWrap(true);
    support->addWidget(supportText);
    SettingsButton::Look linkLook;
    linkLook.symbol = QStringLiteral("cup.and.saucer.fill");
    linkLook.font = PanelStyle::withWeight(PanelStyle::caption(), QFont::Medium);
    linkLook.ink = [](const QPalette&) { return supportButtonColor(); };
    linkLook.verticalPadding = 2;
    linkLook.horizontalPadding = 4;
    linkLook.spacing = 5;
    supportLink = new SettingsButton(tr("Buy me a coffee on Ko-fi"), linkLook, this);
    support->addWidget(supportLink, 0, Qt::AlignHCenter);
    return support;
}

void OnboardingView::connectControls() {
    connect(getStartedButton, &QPushButton::clicked, this, [this] {
        if (onDone)
            onDone();
    });
    connect(supportLink, &QAbstractButton::clicked, this, [this] {
        // Read when pressed, so a changed address is used at once.
        if (hooks.openUrl)
            hooks.openUrl(supportPageUrl(defaults));
    });
    // clicked comes from the user only: putting the box back below is not another change.
    connect(loginToggle, &QAbstractButton::clicked, this, [this](bool on) {
        // A missing hook and a hook that returns false both count as not applied, and the box
        // returns to its former state. If the user ticks it, on is true; when the hook then fails,
        // setChecked(false) removes the tick again.
        const bool applied = hooks.loginItemSetEnabled && hooks.loginItemSetEnabled(on);
        if (!applied)
            loginToggle->setChecked(!on);
    });
    connect(enableButton, &QAbstractButton::clicked, this,
            [this] { askPermission(hooks.permissionRequest); });
}

// The height is asked for at exactly 420 pixels, the width the constructor fixes, so the line
// breaks counted here are those on screen. The layout's answer includes its margins. Without a
// layout whose height depends on its width, the ordinary hint has to do.
QSize OnboardingView::sizeHint() const {
    const QLayout* root = layout();
    const int height = root && root->hasHeightForWidth() ? root->heightForWidth(viewWidth)
                                                         : QWidget::sizeHint().height();
    return {viewWidth, height};
}

QSize OnboardingView::minimumSizeHint() const {
    return sizeHint();
}

// Qt sends a LayoutRequest when the size needs of a child have changed, for instance when a new
// shortcut text wraps differently or the On label replaces the Enable button. The base class
// handles the event first, and its result is passed on unchanged.
bool OnboardingView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

void OnboardingView::fitHeight() {
    // Layouts size a window by its minimum size, which knows nothing of wrapped text; without
    // this a wrapped detail would be squeezed onto one line and cut.
    // Also called while constructing: name the own sizeHint rather than rely on dispatch.
    const int needed = OnboardingView::sizeHint().height();
    // Comparing first means that a layout request which changes nothing ends here. The minimum can
    // go down as well as up.
    if (minimumHeight() != needed)
        setMinimumHeight(needed);
    // This only enlarges the view. When less height is needed, only the minimum is lowered, and
    // the surrounding layout decides the actual size.
    if (height() < needed)
        resize(viewWidth, needed);
}

// Lays out a card as tile, texts and an optional control at the end. The detail label is recorded
// in cardDetails even when its text is empty, so that the caller can fill it in later. A control
// passed as trailing becomes the card's child and is deleted with it.
QWidget* OnboardingView::buildCard(const QString& symbol, SystemColor tone, const QString& title,
                                   const QString& detail, QWidget* trailing) {
    auto* card = new OnboardingCard(this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    row->addWidget(new OnboardingTile(symbol, tone, card), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new SettingsLabel(title, SystemColor::Primary,
                                       PanelStyle::withWeight(PanelStyle::callout(), QFont::Medium),
                                       card));
    auto* detailLabel =
        new SettingsLabel(detail, SystemColor::Secondary, PanelStyle::caption(), card);
    detailLabel->setWordWrap(true);
    cardDetails.push_back(detailLabel);
    texts->addWidget(detailLabel);
    // The texts are the only part with a stretch factor, so they take the spare width and the
    // control sits at the right edge of its card.
    row->addLayout(texts, 1);
    if (trailing) {
        // Together with the row's own spacing this leaves 12 + 8 = 20 pixels between the texts and
        // the control.
        row->addSpacing(8);
        trailing->setParent(card);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    card->setAccessibleName(title);
    return card;
}

// A stored value outside SettingsView::letters() is passed over but stays in the store; only the
// returned letter changes.
QString OnboardingView::shortcutLetter(const Defaults& store) {
    const QString stored = store.value(Settings::hotkeyKey);
    return SettingsView::letters().contains(stored) ? stored
                                                    : QString(Settings::hotkeyKey.fallback);
}

// Needs shortcutText, so it may run only once buildFeatures() has picked out that label. The
// letter is inserted after the translation lookup, so one key serves every letter: with P the text
// begins "Press Super+Shift+P".
void OnboardingView::updateShortcutText() {
    shortcutText->setText(tr("Press Super+Shift+%1. You can change the shortcut in Settings.")
                              .arg(shortcutLetter(defaults)));
}

// The button and the label are switched together, so exactly one of them is meant to show for
// either state.
void OnboardingView::setNotifAuthorized(bool authorized) {
    notifAuthorized = authorized;
    enableButton->setVisible(!authorized);
    onLabel->setVisible(authorized);
}

// Serves both the silent check and the request behind the Enable button; they differ only in the
// hook passed in. With an empty hook the state stays as it was.
void OnboardingView::askPermission(const std::function<void(std::function<void(bool)>)>& ask) {
    if (!ask)
        return;
    // The answer may come after the view has been deleted. The guarded pointer is null by then and
    // the answer is dropped, where a captured this would dangle. Since the answer changes widgets,
    // it has to arrive on the GUI thread.
    QPointer<OnboardingView> self(this);
    ask([self](bool granted) {
        if (self)
            self->setNotifAuthorized(granted);
    });
}

// A spontaneous show event comes from the window system, for example when the window is restored
// after being minimised. The focus then stays where the user left it, but the permission is
// checked again, so a change made in the meantime is picked up.
void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Return and Space start at once; the settings above are a Tab away.
    if (!event->spontaneous())
        getStartedButton->setFocus(Qt::OtherFocusReason);
    askPermission(hooks.permissionCheck);
}

QWidget* makeOnboardingWindow(OnboardingView* view) {
    auto* window = new QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint);
    window->setWindowTitle(OnboardingView::tr("Welcome to Vettra"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the window to the size hint of its content: the user cannot resize it, and it follows
    // when the view needs more or less height.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view->setParent(window);
    layout->addWidget(view);
    return window;
}

} // namespace vettra
