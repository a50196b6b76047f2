#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace vettra {

// One Vettra per user and desktop session. The first start takes a lock beside a local socket
// that only this user can reach, and listens there; a later start finds the lock held, asks the
// first over the socket to open its panel, and exits. The kernel drops the lock when its holder
// ends, however it ends, so a socket file is only ever replaced when nobody holds the lock.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How often the first one makes sure that it still listens.
    static constexpr int relistenIntervalMs = 5000;

    static inline const QByteArray showPanelMessage = QByteArrayLiteral("show-panel\n");
    // `vettra --toggle`: open the panel when it is closed, close it when it is open.
    static inline const QByteArray togglePanelMessage = QByteArrayLiteral("toggle-panel\n");

    enum class Role {
        Primary,     // this process listens; onShowPanel runs when a later start asks
        Secondary,   // another Vettra runs and has been sent the request
        Alone,       // no socket could be set up; this process runs without the guard
        Unreachable, // another Vettra holds the lock but did not answer; nothing was touched
    };

    // The socket of this user on this display: in $XDG_RUNTIME_DIR when it is usable, else in a
    // private folder of this user under the temporary directory.
    static QString defaultSocketPath();

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Decides the role. waitMs bounds how long talking to a running instance may take (one that
    // holds the lock but is not listening yet is given that long too).
    Role start(int waitMs = 3000);

    // What a later start sends to the running one (showPanelMessage or togglePanelMessage).
    QByteArray request = showPanelMessage;

    std::function<void()> onShowPanel;
    std::function<void()> onTogglePanel;

    QString socketPath() const { return path; }
    QString lockPath() const { return path + QStringLiteral(".lock"); }

private:
    void accept();
    bool askRunningInstance(int waitMs);

    QString path;
    QLocalServer* server = nullptr;
    int lockFd = -1;
};

} // namespace vettra
