// The updater against a real HTTPS server on loopback, with a certificate this test makes and
// trusts for its own process only.
#include "app/Updater.h"
#include "TestEnvironment.h"
#include "app/UpdatePrompts.h"
#include "app/UpdateWindow.h"
#include "stores/Defaults.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace vettra;

namespace {

struct Response {
    int status = 200;
    QByteArray body;
};

// A tiny HTTPS server: answers GET requests by path and counts them.
class FeedServer : public QObject {
public:
    bool start(const QSslCertificate& cert, const QSslKey& key) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(cert);
        conf.setPrivateKey(key);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(conf);
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection()))
                serve(socket);
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString& path) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }
    std::map<QString, Response> routes;
    int requests = 0;

private:
    void serve(QSslSocket* socket) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            ++requests;
            const QList<QByteArray> words = buffer->left(buffer->indexOf("\r\n")).split(' ');
            const QString path = words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
            const auto it = routes.find(path);
            const Response r = it != routes.end() ? it->second : Response{404, "not found"};
            socket->write("HTTP/1.1 " + QByteArray::number(r.status) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          r.body);
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }
    QSslServer server;
};

struct Credentials {
    QSslCertificate cert;
    QSslKey key;
};

// One self-signed certificate for 127.0.0.1 per test process (no name lookup: a minimal
// system may not resolve "localhost"), trusted by this process only.
const Credentials& credentials() {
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
        defaults->setValue(Updater::feedUrlKey(), server.url(QStringLiteral("/feed.json")));
        prompts = std::make_unique<UpdatePrompts>(
            [this](const UpdatePrompts::Notice& n) { notices.push_back(n); });
        updater = std::make_unique<Updater>(*defaults, prompts.get());
        updater->setCurrentVersion(QStringLiteral("1.9.0"));
        updater->setFocusProbe([this] { return inFocus; });
        updater->setOpenUrl([this](const QUrl& url) { opened.push_back(url); });
        updater->setClock([this] { return now; });
    }

    // Runs one check and waits for its end; returns (updateFound, error).
    std::pair<bool, QString> run(void (Updater::*check)()) {
        QSignalSpy spy(updater.get(), &Updater::checkFinished);
        (updater.get()->*check)();
        EXPECT_TRUE(spy.wait(20000));
        if (spy.isEmpty())
            return {false, QStringLiteral("no answer")};
        return {spy.first().at(0).toBool(), spy.first().at(1).toString()};
    }

    QTemporaryDir dir;
    FeedServer server;
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<UpdatePrompts> prompts;
    std::unique_ptr<Updater> updater;
    std::vector<UpdatePrompts::Notice> notices;
    std::vector<QUrl> opened;
    bool inFocus = false;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
};

} // namespace

TEST(UpdateFeed, VersionsCompareNumerically) {
    EXPECT_GT(QVersionNumber::compare(*parseVersion(QStringLiteral("1.10")),
                                      *parseVersion(QStringLiteral("1.9"))),
              0);
    for (const char* bad : {"", "1.", "v1.2", "1.2-beta", "1..2", " 1.2", "1.2 "})
        EXPECT_FALSE(parseVersion(QString::fromLatin1(bad))) << bad;
}

TEST(UpdateFeed, RejectsFeedsThatCannotBeTrusted) {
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

    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Download…"))
            b->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://vettra.app/download")));
}

TEST_F(UpdaterTest, UserCheckExplainsFailures) {
    struct Case {
        Response response;
        const char* expectedPart;
    } cases[] = {
        {{200, "{not json"}, "not a JSON object"},
        {{200, feed("3.0", "http://vettra.app/download")}, "not an https address"},
        {{500, "oops"}, "could not be reached"},
    };
    for (const auto& c : cases) {
        server.routes[QStringLiteral("/feed.json")] = c.response;
        const auto [found, error] = run(&Updater::checkForUpdates);
        EXPECT_FALSE(found);
        EXPECT_TRUE(error.contains(QLatin1String(c.expectedPart))) << error.toStdString();
        EXPECT_EQ(updater->window()->state(), UpdateWindow::State::Failed);
        EXPECT_EQ(updater->window()->detail(), error);
    }
}

TEST_F(UpdaterTest, UnreachableAndPlainHttpFeedsAreErrorsWithoutARequest) {
    // Nothing listens on port 1 of loopback.
    defaults->setValue(Updater::feedUrlKey(), QStringLiteral("https://127.0.0.1:1/feed.json"));
    auto [found, error] = run(&Updater::checkForUpdates);
    EXPECT_FALSE(found);
    EXPECT_TRUE(error.contains(QLatin1String("could not be reached"))) << error.toStdString();

    const int before = server.requests;
    defaults->setValue(Updater::feedUrlKey(),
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
        EXPECT_EQ(n.body, QStringLiteral("A new version is ready to install."));
        EXPECT_FALSE(n.sound);
    }
    EXPECT_FALSE(updater->window()->isVisible());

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
    EXPECT_EQ(defaults->stringValue(Updater::skippedVersionKey()), QStringLiteral("2.0"));

    run(&Updater::checkInBackground);
    EXPECT_TRUE(notices.empty());

    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.1")};
    run(&Updater::checkInBackground);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(UpdaterTest, ScheduledChecksRunOnceADay) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("1.9.0")};
    QSignalSpy spy(updater.get(), &Updater::checkFinished);

    updater->checkIfDue(); // never checked: due
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(defaults->integerValue(Updater::lastCheckKey()), now.toSecsSinceEpoch());

    now = now.addSecs(23 * 3600);
    const int before = server.requests;
    updater->checkIfDue(); // not yet a day
    QTest::qWait(300);
    EXPECT_EQ(server.requests, before);

    now = now.addSecs(3600);
    updater->checkIfDue();
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(server.requests, before + 1);

    // A last check in the future (the clock was set back) does not silence checks.
    defaults->setValue(Updater::lastCheckKey(), now.toSecsSinceEpoch() + 7 * 86400);
    updater->checkIfDue();
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(server.requests, before + 2);
}

TEST_F(UpdaterTest, ReleaseNotesAreShownAsPlainText) {
    server.routes[QStringLiteral("/feed.json")] = {200, feed("2.0")};
    run(&Updater::checkForUpdates);
    bool found = false;
    for (auto* label : updater->window()->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("<b>Faster</b> scans")) {
            found = true;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_TRUE(found);
}
