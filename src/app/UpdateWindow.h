#pragma once

#include "app/UpdateFeed.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace vettra {

// The updater's own small window: checking, up to date, a newer version, or why the check failed.
class UpdateWindow : public QWidget {
    Q_OBJECT
public:
    enum class State { Checking, UpToDate, Available, Failed };

    explicit UpdateWindow(QWidget* parent = nullptr);

    void showChecking();
    void showUpToDate(const QString& currentVersion);
    void showAvailable(const UpdateInfo& update, const QString& currentVersion);
    void showFailed(const QString& reason);

    State state() const { return current; }
    QString headline() const;
    QString detail() const;

    std::function<void(const UpdateInfo&)> onDownload;
    std::function<void(const UpdateInfo&)> onSkip;

private:
    void present();

    State current = State::Checking;
    UpdateInfo shown;
    QLabel* headlineLabel;
    QLabel* detailLabel;
    QPlainTextEdit* notesView; // scrolls: notes come from the network and can be of any length
    QPushButton* downloadButton;
    QPushButton* skipButton;
    QPushButton* closeButton;
};

} // namespace vettra
