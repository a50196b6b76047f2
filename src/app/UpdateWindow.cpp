/*
 * One window that switches between the stages of an update check. Each show method sets the state
 * and the texts and then calls present(), which works out from the state what is visible, fits the
 * window to the screen and brings it forward. The buttons hand the update last given to
 * showAvailable() to the owner's callbacks and then close the window.
 */
#include "app/UpdateWindow.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QVBoxLayout>

namespace vettra {

UpdateWindow::UpdateWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , headlineLabel(new QLabel(this))
    , detailLabel(new QLabel(this))
    , notesView(new QPlainTextEdit(this))
    , downloadButton(new QPushButton(tr("Download…"), this))
    , skipButton(new QPushButton(tr("Skip This Version"), this))
    , closeButton(new QPushButton(tr("Close"), this)) {
    setWindowTitle(tr("Software Update"));
    // The Updater keeps one window and shows it again for later checks, so closing must only hide
    // it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumWidth(360);

    QFont headlineFont = headlineLabel->font();
    headlineFont.setBold(true);
    headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.15);
    headlineLabel->setFont(headlineFont);
    // Feed texts come from the network: never let them be read as markup (a plain-text edit
    // never reads any).
    for (QLabel* label : {headlineLabel, detailLabel}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
    }
    notesView->setReadOnly(true);
    notesView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    notesView->setMinimumHeight(notesView->fontMetrics().lineSpacing() * 4);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(skipButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);
    buttons->addWidget(downloadButton);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(8);
    layout->addWidget(headlineLabel);
    layout->addWidget(detailLabel);
    // The only widget with a stretch factor, so spare height goes to the notes.
    layout->addWidget(notesView, 1);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    // The button is visible only in the Available state, so shown has been filled by the time it
    // can be clicked. The callback is optional; the window closes either way.
    connect(downloadButton, &QPushButton::clicked, this, [this] {
        if (onDownload)
            onDownload(shown);
        close();
    });
    connect(skipButton, &QPushButton::clicked, this, [this] {
        if (onSkip)
            onSkip(shown);
        close();
    });
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    downloadButton->setDefault(true);
}

void UpdateWindow::showChecking() {
    current = State::Checking;
    headlineLabel->setText(tr("Checking for updates…"));
    detailLabel->clear();
    notesView->clear();
    present();
}

void UpdateWindow::showUpToDate(const QString& currentVersion) {
    current = State::UpToDate;
    headlineLabel->setText(tr("You’re up to date!"));
    detailLabel->setText(tr("Vettra %1 is the newest version available.").arg(currentVersion));
    notesView->clear();
    present();
}

void UpdateWindow::showAvailable(const UpdateInfo& update, const QString& currentVersion) {
    current = State::Available;
    // A copy, because the buttons use it long after the caller's object may be gone.
    shown = update;
    headlineLabel->setText(tr("Version %1 is available.").arg(update.versionText));
    detailLabel->setText(
        tr("You have Vettra %1. Your package manager installs the new version; the download "
           "page tells how.")
            .arg(currentVersion));
    notesView->setPlainText(update.releaseNotes);
    present();
}

void UpdateWindow::showFailed(const QString& reason) {
    current = State::Failed;
    headlineLabel->setText(tr("Could not check for updates."));
    detailLabel->setText(reason);
    notesView->clear();
    present();
}

QString UpdateWindow::headline() const {
    return headlineLabel->text();
}
QString UpdateWindow::detail() const {
    return detailLabel->text();
}

void UpdateWindow::present() {
    const bool available = current == State::Available;
    downloadButton->setVisible(available);
    skipButton->setVisible(available);
    // Read from the document, so the show methods must set or clear the notes before calling
    // present(). A feed without notes leaves no empty box.
    notesView->setVisible(available && !notesView->document()->isEmpty());
    notesView->moveCursor(QTextCursor::Start);
    closeButton->setText(current == State::Checking ? tr("Cancel") : tr("Close"));
    // Comes after the visibility changes, since hidden widgets do not count towards the size the
    // layout asks for.
    adjustSize();
    // Never taller or wider than the screen, so that the buttons stay in reach; the notes
    // scroll instead.
    if (const QScreen* where = screen()) {
        // Nine tenths of the area left free by the desktop's panels: 1920 × 1080 gives 1728 × 972.
        const QSize room = where->availableGeometry().size() * 9 / 10;
        setMaximumSize(room);
        resize(size().boundedTo(room));
    }
    show();
    // show() alone does nothing for a window that is already open behind others.
    raise();
    activateWindow();
}

} // namespace vettra
