#pragma once

#include <QObject>
#include <QTimer>

namespace vettra {

// Stops the text cursor's blinking once nothing has been typed or clicked for a while, as GTK
// desktops do (their cursor-blink timeout), so that an open, idle panel stops redrawing its
// search field twice a second. The cursor stays drawn; the next key press, click or focus change
// anywhere in the application makes it blink again at the desktop's rate.
class CursorBlink : public QObject {
    Q_OBJECT
public:
    static constexpr int idleTimeoutMs = 10000;

    // Watches the whole application: install one, on the main thread, after the QApplication.
    explicit CursorBlink(int timeoutMs = idleTimeoutMs, QObject* parent = nullptr);
    ~CursorBlink() override;

    bool isStopped() const { return stopped; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stop();
    void resume();

    QTimer idle;
    bool stopped = false;
    int flashTime = 0; // the rate to blink at again, while stopped
};

} // namespace vettra
