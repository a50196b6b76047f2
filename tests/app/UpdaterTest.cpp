// The updater against a real HTTPS server on loopback, with a certificate this test makes and
// trusts for its own process only.
#include "app/Updater.h"
#include "ReferenceImage.h"
#include "TestEnvironment.h"
#include "app/UpdatePrompts.h"
#include "app/UpdateWindow.h"
#include "stores/Defaults.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace vettra;

namespace {

// Drives an Updater through whole checks against loopback servers, and tests the version and feed
// parsers directly. The fixture points the updateFeedURL default at a FeedServer; a test puts a
// Response in its route table, starts a check and waits for checkFinished. Outcomes are read from
// the update window, the recorded notices and opened addresses, the stored defaults and the
// server's request count. Focus, clock and URL opening go through lambdas that use fixture
// members, so assigning inFocus or now steers the updater. The servers live on the test's own
// thread and answer only while the test waits in its event loop.
struct Response {
    int status = 200;
    QByteArray body;
    // How the body goes out: at once; a byte at a time with pauses; or without a length, the
    // end of the connection marking its end.
    enum class Send { AtOnce, Trickle, WithoutLength } send = Send::AtOnce;
    // A claim of 5 MiB over a body of about a hundred bytes checks that the size is refused from
    // the header. Ignored when send is WithoutLength.
    qint64 declaredLength = -1; // the Content-Length to claim; -1: the body's own
};

// A tiny HTTPS server: answers GET requests by path and counts them.
class FeedServer : public QObject {
public:
    bool start(const QSslCertificate& cert, const QSslKey& key) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(cert);
        conf.setPrivateKey(key);
        // Only the server's side: it asks clients for no certificate. The updater still verifies
        // this server's.
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(conf);
        // QSslServer announces a connection once its TLS handshake is done, so a client that
        // refuses the certificate never reaches serve() and is not counted. The loop empties the
        // queue, as one signal may stand for several connections.
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection()))
                serve(socket);
        });
        // Port 0 lets the system pick a free port, so url() is meaningful only after start().
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString& path) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }
    // Looked up afresh for each request, so a test can swap a route between two checks. A path
    // without a route gets a 404.
    std::map<QString, Response> routes;
    int requests = 0;

private:
    void serve(QSslSocket* socket) {
        // Request bytes may arrive in several pieces; the buffer is shared with the handler
        // because it must outlive this call, and goes when the handler does.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            ++requests;
            // The request line "GET /feed.json HTTP/1.1" splits into three words, the second being
            // the path. A line with fewer than two words gives an empty path.
            const QList<QByteArray> words = buffer->left(buffer->indexOf("\r\n")).split(' ');
            const QString path = words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
            const auto it = routes.find(path);
            const Response r = it != routes.end() ? it->second : Response{404, "not found"};
            QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) +
                              " X\r\nContent-Type: application/json\r\nConnection: close\r\n";
            if (r.send != Response::Send::WithoutLength)
                head +=
                    "Content-Length: " +
                    QByteArray::number(r.declaredLength >= 0 ? r.declaredLength : r.body.size()) +
                    "\r\n";
            socket->write(head + "\r\n");
            if (r.send != Response::Send::Trickle) {
                socket->write(r.body);
                // Closes only after the pending bytes are written, so even the 2 MiB bodies are
                // not cut short here.
                socket->disconnectFromHost();
                return;
            }
            // A child of the socket: if the client gives up halfway, the timer dies with the
            // connection.
            auto* drip = new QTimer(socket);
            auto sent = std::make_shared<qsizetype>(0);
            // The body is copied because r ends with the outer handler, long before the last byte
            // is sent.
            connect(drip, &QTimer::timeout, socket, [socket, body = r.body, sent, drip] {
                socket->write(body.mid((*sent)++, 1));
                if (*sent >= body.size()) {
                    drip->stop();
                    socket->disconnectFromHost();
                }
            });
            // At 300 ms a byte, the 104 bytes of feed("3.0") would take about 31 s.
            drip->start(300);
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }
    // Declared after routes and requests, so destroyed before them, together with the sockets it
    // owns, whose handlers use both.
    QSslServer server;
};

// Accepts connections and then says nothing, not even its half of the TLS handshake.
class SilentServer : public QTcpServer {
public:
    // Listening is enough for the TCP connection to succeed; the client then waits for a TLS
    // answer that never comes, unlike on a closed port, where it fails at once.
    bool start() { return listen(QHostAddress::LocalHost, 0); }
    QString url() const {
        return QStringLiteral("https://127.0.0.1:%1/feed.json").arg(serverPort());
    }
};

struct Credentials {
    QSslCertificate cert;
    QSslKey key;
};

// One self-signed certificate for 127.0.0.1 per test process (no name lookup: a minimal
// system may not resolve "localhost"), trusted by this process only.
const Credentials& credentials() {
    // The static runs the lambda once per process, on the first call. That call also changes the
    // default TLS configuration, so it must come before a check connects.
    static const Credentials creds = [] {
        static QTemporaryDir dir;
        const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
                       keyPath, QStringLiteral("-out"), certPath});
        openssl.waitForFinished(60000);
        // If openssl is missing or fails, the files cannot be read, the certificate stays null and
        // SetUp stops the test with a message.
        Credentials c;
        QFile certFile(certPath), keyFile(keyPath);
        if (certFile.open(QIODevice::ReadOnly))
            c.cert = QSslCertificate(&certFile, QSsl::Pem);
        if (keyFile.open(QIODevice::ReadOnly))
            c.key = QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificate(c.cert);
        QSslConfiguration::setDefaultConfiguration(conf);
        return c;
    }();
    return creds;
}

// Pastes its arguments into the JSON unescaped, so they must hold no quotes or backslashes. The
// notes carry markup on purpose, for the plain text test.
QByteArray feed(const char* version, const char* page = "https://vettra.app/download") {
    return QByteArray(R"({"version": ")") + version + R"(", "downloadPage": ")" + page +
           R"(", "releaseNotes": "<b>Faster</b> scans"})";
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(credentials().cert.isNull()) << "openssl could not make a certificate";
        ASSERT_TRUE(server.start(credentials().cert, credentials().key));
        defaults = std::make_unique<Defaults>(dir.filePath(QStringLiteral("defaults.json")));
        // Needs the server started, because the URL contains the port it was given.
        defaults->setValue(QStringLiteral("updateFeedURL"),
                           server.url(QStringLiteral("/feed.json")));
        prompts = std::make_unique<UpdatePrompts>(
            [this](const UpdatePrompts::Notice& n) { notices.push_back(n); });
        updater = std::make_unique<Updater>(*defaults, prompts.get());
        // The version feeds are measured against: 1.9.0 is up to date, 1.10.0 is newer.
        updater->setCurrentVersion(QStringLiteral("1.9.0"));
        updater->setFocusProbe([this] { return inFocus; });
        updater->setOpenUrl([this](const QUrl& url) { opened.push_back(url); });
        updater->setClock([this] { return now; });
    }

    // Runs one check and waits for its end; returns (updateFound, error).
    std::pair<bool, QString> run(void (Updater::*check)()) {
        QSignalSpy spy(updater.get(), &Updater::checkFinished);
        (updater.get()->*check)();
        // wait() counts only signals emitted after it begins, so even a check refused without a
        // request must report from the event loop, not from inside the call.
        EXPECT_TRUE(spy.wait(20000));
        if (spy.isEmpty())
            return {false, QStringLiteral("no answer")};
        return {spy.first().at(0).toBool(), spy.first().at(1).toString()};
    }

    QTemporaryDir dir;
    FeedServer server;
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<UpdatePrompts> prompts;
    // Built from defaults and prompts, so declared after them and destroyed first.
    std::unique_ptr<Updater> updater;
    std::vector<UpdatePrompts::Notice> notices;
    std::vector<QUrl> opened;
    bool inFocus = false;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
};

} // namespace

TEST(UpdateFeed, VersionsCompareNumerically) {
    // As text "1.10" sorts before "1.9"; by number, 10 is greater than 9.
    EXPECT_GT(QVersionNumber::compare(*parseVersion(QStringLiteral("1.10")),
                                      *parseVersion(QStringLiteral("1.9"))),
              0);
    for (const char* bad : {"", "1.", "v1.2", "1.2-beta", "1..2", " 1.2", "1.2 "})
        EXPECT_FALSE(parseVersion(QString::fromLatin1(bad))) << bad;
}

TEST(UpdateFeed, RejectsFeedsThatCannotBeTrusted) {
    // One delimiter is R"x( because that address contains )" and would end a plain raw string
    // early.
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"version":"2.0","downloadPage":"https://vettra.app/d"})", true},
        {R"({"version":"2.0","downloadPage":"http://vettra.app/d"})", false},
        {R"x({"version":"2.0","downloadPage":"javascript:alert(1)"})x", false},
        {R"({"version":"2.0"})", false},
        {R"({"version":2.0,"downloadPage":"https://vettra.app/d"})", false},
        {R"({"version":"two","downloadPage":"https://vettra.app/d"})", false},
        {R"(["2.0"])", false},
        {R"({"version":"2.0",)", false},
    };
    for (const auto& c : cases) {
        // New for each case, so a message from a refused feed cannot leak into the next.
        QString error;
        const auto info = parseUpdateFeed(QByteArray(c.json), &error);
        EXPECT_EQ(info.has_value(), c.ok) << c.json;
        EXPECT_EQ(error.isEmpty(), c.ok) << c.json;
    }
}

TEST_F(UpdaterTest, UserCheckShowsUpToDateOrTheNewVersion) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("1.9.0")};
    EXPECT_EQ(run(&Updater::checkForUpdates), std::make_pair(false, QString()));
    EXPECT_EQ(updater->window()->state(), UpdateWindow::State::UpToDate);

    server.routes[QStringLiteral("/feed.json")] = {200, feed("1.10.0")};
    EXPECT_EQ(run(&Updater::checkForUpdates), std::make_pair(true, QString()));
    UpdateWindow* window = updater->window();
    EXPECT_EQ(window->state(), UpdateWindow::State::Available);
    EXPECT_EQ(window->headline(), QStringLiteral("Version 1.10.0 is available."));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(notices.empty()); // the user asked: the window answers, no notification

    // Finds the button by its label; if the text changes nothing is clicked and the size check
    // below fails.
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Download…"))
            b->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://vettra.app/download")));
}

TEST_F(UpdaterTest, UserCheckExplainsFeedFaults) {
    // Short enough for a test; the trickle's pauses stay well under the idle timeout.
    updater->setTimeouts(2000, 4000);
    SilentServer silent;
    ASSERT_TRUE(silent.start());
    using Send = Response::Send;
    // JSON allows trailing spaces, so the padded feed stays valid and only its size can get it
    // refused.
    const QByteArray huge(2 * 1024 * 1024, ' ');
    struct Case {
        const char* name;
        Response response;
        const char* expectedPart;
        bool stallHandshake = false;
    } cases[] = {
        {"not JSON", {200, "{not json"}, "not a JSON object"},
        {"plain http download",
         {200, feed("3.0", "http://vettra.app/download")},
         "not an https address"},
        {"server error", {500, "oops"}, "could not be reached"},
        {"a byte every 0.3 s", {200, feed("3.0"), Send::Trickle}, "did not answer in time"},
        {"2 MiB without a length", {200, feed("3.0") + huge, Send::WithoutLength}, "too large"},
        {"a length over the cap", {200, feed("3.0"), Send::AtOnce, 5 * 1024 * 1024}, "too large"},
        {"2 MiB with its length", {200, feed("3.0") + huge}, "too large"},
        {"handshake never completes", {}, "did not answer in time", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.routes[QStringLiteral("/feed.json")] = c.response;
        // Set in each round, since the stalled case points the feed at the other server.
        defaults->setValue(QStringLiteral("updateFeedURL"),
                           c.stallHandshake ? silent.url() : server.url("/feed.json"));
        const auto [found, error] = run(&Updater::checkForUpdates);
        EXPECT_FALSE(found);
        EXPECT_TRUE(error.contains(QLatin1String(c.expectedPart))) << error.toStdString();
        // Qt reports an aborted request as canceled; the user must see why it was aborted instead.
        EXPECT_FALSE(error.contains(QLatin1String("canceled"))) << error.toStdString();
        EXPECT_EQ(updater->window()->state(), UpdateWindow::State::Failed);
        EXPECT_EQ(updater->window()->detail(), error);
    }
}

TEST_F(UpdaterTest, UnreachableAndPlainHttpFeedsAreErrorsWithoutARequest) {
    // Nothing listens on port 1 of loopback.
    defaults->setValue(QStringLiteral("updateFeedURL"),
                       QStringLiteral("https://127.0.0.1:1/feed.json"));
    auto [found, error] = run(&Updater::checkForUpdates);
    EXPECT_FALSE(found);
    EXPECT_TRUE(error.contains(QLatin1String("could not be reached"))) << error.toStdString();

    // Compared as a difference, so the check does not depend on earlier requests.
    const int before = server.requests;
    defaults->setValue(QStringLiteral("updateFeedURL"),
                       server.url(QStringLiteral("/feed.json"))
                           .replace(QLatin1String("https"), QLatin1String("http")));
    std::tie(found, error) = run(&Updater::checkForUpdates);
    EXPECT_TRUE(error.contains(QLatin1String("not an https address"))) << error.toStdString();
    EXPECT_EQ(server.requests, before);
}

TEST_F(UpdaterTest, BackgroundFindIsANotificationOutOfFocusAndTheWindowInFocus) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.0")};
    inFocus = false;
    EXPECT_TRUE(run(&Updater::checkInBackground).first);
    EXPECT_TRUE(run(&Updater::checkInBackground).first);
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& n : notices) {
        EXPECT_EQ(n.identifier, QStringLiteral("vettra-update")); // the same each time
        EXPECT_EQ(n.title, QStringLiteral("Vettra update available"));
        EXPECT_EQ(n.body, QStringLiteral("A new version is available."));
        EXPECT_FALSE(n.sound);
    }
    EXPECT_FALSE(updater->window()->isVisible());

    // Focus is asked for again at each check: the same updater now opens its window, and the
    // notices stay at two.
    inFocus = true;
    EXPECT_TRUE(run(&Updater::checkInBackground).first);
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(updater->window()->state(), UpdateWindow::State::Available);
    EXPECT_TRUE(updater->window()->isVisible());
}

TEST_F(UpdaterTest, SkippedVersionIsNotAnnouncedAgainButANewerOneIs) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.0")};
    run(&Updater::checkForUpdates);
    for (auto* b : updater->window()->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Skip This Version"))
            b->click();
    EXPECT_EQ(defaults->stringValue(QStringLiteral("skippedVersion")), QStringLiteral("2.0"));

    run(&Updater::checkInBackground);
    EXPECT_TRUE(notices.empty());

    // The skip covers 2.0 alone, so 2.1 is announced.
    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.1")};
    run(&Updater::checkInBackground);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(UpdaterTest, ScheduledChecksRunOnceADay) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("1.9.0")};
    QSignalSpy spy(updater.get(), &Updater::checkFinished);

    updater->checkIfDue(); // never checked: due
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(defaults->integerValue(QStringLiteral("lastUpdateCheck")), now.toSecsSinceEpoch());

    now = now.addSecs(23 * 3600);
    const int before = server.requests;
    updater->checkIfDue(); // not yet a day
    // No signal marks a check that did not start, so the loop runs briefly to let a wrong request
    // arrive.
    QTest::qWait(300);
    EXPECT_EQ(server.requests, before);

    // 23 h plus 1 h is exactly 86400 s: a full day already counts as due.
    now = now.addSecs(3600);
    updater->checkIfDue();
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(server.requests, before + 1);

    // A last check in the future (the clock was set back) does not silence checks.
    defaults->setValue(QStringLiteral("lastUpdateCheck"), now.toSecsSinceEpoch() + 7 * 86400);
    // The last check now lies 604800 s ahead; comparing only the elapsed time with a day would
    // keep checks silent for eight days.
    updater->checkIfDue();
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(server.requests, before + 2);
}

TEST_F(UpdaterTest, ReleaseNotesAreShownAsPlainText) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.0")};
    run(&Updater::checkForUpdates);
    const auto views = updater->window()->findChildren<QPlainTextEdit*>();
    ASSERT_EQ(views.size(), 1);
    EXPECT_EQ(views.first()->toPlainText(), QStringLiteral("<b>Faster</b> scans"));
    EXPECT_TRUE(views.first()->isReadOnly());
    EXPECT_TRUE(views.first()->isVisible());
}

TEST_F(UpdaterTest, LongReleaseNotesScrollInAWindowThatFitsTheScreen) {
    QByteArray notes;
    // The doubled backslash puts the JSON escape \n into the feed; a raw line break inside a
    // string would be invalid. This makes about 19,000 lines, under the size cap.
    for (int line = 0; notes.size() < 900 * 1000; ++line)
        notes += "Line " + QByteArray::number(line) + " of the release notes, long enough.\\n";
    server.routes[QStringLiteral("/feed.json")] = {
        200, R"({"version": "2.0", "downloadPage": "https://vettra.app/d", "releaseNotes": ")" +
                 notes + R"("})"};
    ASSERT_EQ(run(&Updater::checkForUpdates), std::make_pair(true, QString()));
    UpdateWindow* window = updater->window();
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(window->height(), screen.height());
    EXPECT_LE(window->width(), screen.width());
    const auto views = window->findChildren<QPlainTextEdit*>();
    ASSERT_EQ(views.size(), 1);
    EXPECT_GT(views.first()->verticalScrollBar()->maximum(), 0) << "the notes scroll";
    for (auto* b : window->findChildren<QPushButton*>()) {
        // Hidden buttons are not on show, so their place does not matter.
        if (!b->isVisible())
            continue;
        SCOPED_TRACE(b->text().toStdString());
        // A button's position is relative to its parent, so it is mapped to the window before the
        // comparison.
        const QRect inWindow(b->mapTo(window, QPoint(0, 0)), b->size());
        EXPECT_TRUE(window->rect().contains(inWindow));
    }
    EXPECT_TRUE(test::matchesReference(window->grab().toImage(),
                                       QStringLiteral("update-window-long-notes")));
}

TEST_F(UpdaterTest, AScheduledCheckWaitsWhileHeld) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.0")};
    inFocus = true; // it would open its window
    bool held = true;
    updater->setScheduledCheckHold([&held] { return held; });
    QSignalSpy spy(updater.get(), &Updater::checkFinished);
    updater->checkIfDue();
    updater->checkIfDue(); // the hourly tick as well: still one check once released
    // Three retry periods, so the hold is met repeatedly and not just on the first attempt.
    QTest::qWait(3 * Updater::holdRetryMs);
    EXPECT_EQ(server.requests, 0);
    EXPECT_TRUE(spy.isEmpty());

    // Nobody calls checkIfDue() again: the waiting check must notice the release by itself.
    held = false; // the welcome window is closed
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(server.requests, 1);
    EXPECT_TRUE(updater->window()->isVisible());
    // Leaves time for a second queued check to show itself.
    QTest::qWait(2 * Updater::holdRetryMs);
    EXPECT_EQ(server.requests, 1);
}
