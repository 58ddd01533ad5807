/*
 * Tests the update path: whether a test run is detected from environment variable names, when
 * UpdateManager offers an updater at all, how UpdateController::verifyFeed accepts or refuses a
 * signed feed, how versions compare, and full checks over HTTP. KeyPair makes a fresh libsodium
 * Ed25519 signing key, payload builds the compact JSON a release carries, and envelope wraps it
 * with its detached signature, both base64-encoded. FeedServer answers every request on a loopback
 * port with whatever status and body the test has set at that moment, so one server serves a
 * sequence of differing answers. initTestCase calls sodium_init before any test function or data
 * function runs.
 */
#include "support/IsolatedHome.h"

#include "App/UpdateController.h"
#include "App/UpdateManager.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <sodium.h>

namespace {

struct KeyPair {
    QByteArray publicKey;
    QByteArray secretKey;
    // Each construction draws a new random key pair, so two KeyPair objects never verify each
    // other's signatures.
    KeyPair()
    {
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                            reinterpret_cast<unsigned char *>(secretKey.data()));
    }
    QByteArray sign(const QByteArray &payload) const
    {
        QByteArray signature(crypto_sign_BYTES, '\0');
        // The signature length is fixed at crypto_sign_BYTES, so the output-length pointer is
        // passed as null.
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(payload.constData()),
                             static_cast<unsigned long long>(payload.size()),
                             reinterpret_cast<const unsigned char *>(secretKey.constData()));
        return signature;
    }
};

QByteArray payload(const QString &version, const QString &notes)
{
    // Compact JSON keeps the signed bytes identical to the bytes placed in the envelope.
    return QJsonDocument(QJsonObject{{"version", version}, {"releaseNotesURL", notes}}).toJson(QJsonDocument::Compact);
}

QByteArray envelope(const QByteArray &payload, const QByteArray &signature)
{
    // An empty signature becomes an empty base64 string, which the "no signature" row relies on.
    return QJsonDocument(QJsonObject{{"payload", QString::fromLatin1(payload.toBase64())},
                                     {"signature", QString::fromLatin1(signature.toBase64())}})
        .toJson();
}

// Serves one fixed HTTP answer on a loopback port.
class FeedServer : public QTcpServer {
public:
    QByteArray status = "200 OK";
    QByteArray body;
    // Counts each request whose headers arrived in full.
    int requests = 0;

    FeedServer()
    {
        // Port 0 lets the system pick a free port; a failure to listen shows up in isListening.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Answers only once a single read holds the blank line that ends the headers;
                    // any request body is ignored.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    ++requests;
                    // Content-Length comes from the current body, and the connection is closed
                    // after the one answer.
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    // Built from the port chosen at listen time.
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(serverPort())); }
};

} // namespace

class TestUpdates : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_home.setUp();
        QVERIFY(sodium_init() >= 0);
    }

    void testRunsAreDetectedByName_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("underTests");
        QTest::newRow("none") << QStringList{"HOME", "PATH"} << false;
        QTest::newRow("the switch, empty") << QStringList{"INKWRIGHT_TEST_RUN"} << true;
        QTest::newRow("the switch, with the server") << QStringList{"HOME", "INKWRIGHT_TEST_RUN=with-server"} << true;
        // Only the exact name in capitals counts; a longer name or a lower-case one does not.
        QTest::newRow("case matters") << QStringList{"inkwright_test_run", "INKWRIGHT_TEST_RUNS"} << false;
        QTest::newRow("not at the start") << QStringList{"MY_INKWRIGHT_TEST_RUN"} << false;
    }
    void testRunsAreDetectedByName()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, underTests);
        QProcessEnvironment env;
        for (const QString &entry : names)
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        QCOMPARE(UpdateManager::isRunningUnderTests(env), underTests);
    }

    void gating_data()
    {
        QTest::addColumn<bool>("underTests");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("controller");
        QTest::addColumn<int>("logLines");
        const QString key = QString::fromLatin1(KeyPair().publicKey.toBase64());
        QTest::newRow("no key") << false << "" << false << 1;
        // Whitespace only counts as no key, with the same log line as an empty one.
        QTest::newRow("blank key") << false << " \n\t\r\n" << false << 1;
        QTest::newRow("key") << false << key << true << 0;
        QTest::newRow("key under tests") << true << key << false << 0;
        // Under tests no controller is made and nothing is logged, with or without a key.
        QTest::newRow("no key under tests") << true << "" << false << 0;
    }
    void gating()
    {
        QFETCH(bool, underTests);
        QFETCH(QString, key);
        QFETCH(bool, controller);
        QFETCH(int, logLines);
        QProcessEnvironment env;
        if (underTests)
            env.insert("INKWRIGHT_TEST_RUN", "with-server");
        QStringList log;
        // The .invalid domain is reserved and never resolves, so nothing is fetched here.
        UpdateManager manager(env, key, QUrl("https://updates.invalid/feed.json"), "1.0.0",
                              [&](const QString &line) { log << line; });
        QCOMPARE(manager.canCheckForUpdates(), controller);
        QCOMPARE(log.size(), logLines);
        if (logLines)
            QVERIFY(log.first().contains("INKWRIGHT_UPDATE_PUBLIC_KEY"));
        if (controller)
            QVERIFY(manager.updaterController()->automaticChecksEnabled());
    }

    void feedVerification_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("expectedVersion"); // empty: refused
        const KeyPair keys;
        // Stored so that feedVerification checks every row against this same public key; the data
        // function runs before the test function.
        m_keys = keys;
        const QByteArray good = payload("2.0.1", "https://inkwright.invalid/notes/2.0.1");
        QTest::newRow("signed") << envelope(good, keys.sign(good)) << "2.0.1";
        QByteArray tampered = good;
        // The signature still covers the original bytes, so verification must fail.
        tampered.replace("2.0.1", "9.9.9");
        QTest::newRow("payload changed after signing") << envelope(tampered, keys.sign(good)) << "";
        QTest::newRow("signed by another key") << envelope(good, KeyPair().sign(good)) << "";
        QTest::newRow("no signature") << envelope(good, QByteArray()) << "";
        QTest::newRow("not JSON") << QByteArray("<html>") << "";
        // Correctly signed yet refused: the notes link must be a web address, not just any signed
        // string.
        const QByteArray script = payload("2.0.1", "javascript:alert(1)");
        QTest::newRow("notes link not on the web") << envelope(script, keys.sign(script)) << "";
        const QByteArray noVersion = payload("", "https://inkwright.invalid/notes");
        QTest::newRow("no version") << envelope(noVersion, keys.sign(noVersion)) << "";
    }
    void feedVerification()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, expectedVersion);
        const auto result = UpdateController::verifyFeed(feed, m_keys.publicKey);
        if (expectedVersion.isEmpty()) {
            QVERIFY(std::holds_alternative<QString>(result));
            QVERIFY(!std::get<QString>(result).isEmpty());
        } else {
            QVERIFY(std::holds_alternative<UpdateInfo>(result));
            QCOMPARE(std::get<UpdateInfo>(result).version, expectedVersion);
            // An accepted feed keeps its https notes link.
            QCOMPARE(std::get<UpdateInfo>(result).releaseNotesURL.scheme(), QStringLiteral("https"));
        }
    }

    void versionsCompare_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch") << "0.1.1" << "0.1.0" << true;
        QTest::newRow("same") << "0.1.0" << "0.1.0" << false;
        QTest::newRow("older") << "0.0.9" << "0.1.0" << false;
        // 10 beats 9 when compared as numbers, although "0.10.0" sorts before "0.9.0" as text.
        QTest::newRow("numeric, not text") << "0.10.0" << "0.9.0" << true;
    }
    void versionsCompare()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(UpdateController::isNewer(candidate, current), newer);
    }

    // One controller and one server serve five checks in turn, so the spies accumulate and the
    // failure count climbs from 1 to 3.
    void checksAgainstALoopbackFeed()
    {
        const KeyPair keys;
        FeedServer server;
        QVERIFY(server.isListening());
        UpdateController controller(QString::fromLatin1(keys.publicKey.toBase64()), server.url(), "1.0.0");
        QSignalSpy available(&controller, &UpdateController::updateAvailable);
        QSignalSpy upToDate(&controller, &UpdateController::upToDate);
        QSignalSpy failed(&controller, &UpdateController::checkFailed);

        const QByteArray newer = payload("1.2.0", "https://inkwright.invalid/notes/1.2.0");
        server.body = envelope(newer, keys.sign(newer));
        controller.checkForUpdates();
        QTRY_COMPARE(available.count(), 1);
        QCOMPARE(available.first().at(0).value<UpdateInfo>().version, QStringLiteral("1.2.0"));
        // After checkForUpdates the second argument of updateAvailable is true; after
        // checkInBackground the argument of upToDate is false.
        QCOMPARE(available.first().at(1).toBool(), true);

        const QByteArray same = payload("1.0.0", "https://inkwright.invalid/notes/1.0.0");
        server.body = envelope(same, keys.sign(same));
        controller.checkInBackground();
        QTRY_COMPARE(upToDate.count(), 1);
        QCOMPARE(upToDate.first().at(0).toBool(), false);

        // Signed by a fresh key, not the one the controller was given, so the check fails.
        server.body = envelope(newer, KeyPair().sign(newer));
        controller.checkForUpdates();
        QTRY_COMPARE(failed.count(), 1);

        server.status = "404 Not Found";
        server.body = "missing";
        controller.checkForUpdates();
        QTRY_COMPARE(failed.count(), 2);

        server.status = "200 OK";
        // Ten bytes over maximumFeedBytes, so the controller must refuse it for size alone.
        server.body = QByteArray(UpdateController::maximumFeedBytes + 10, ' ');
        controller.checkForUpdates();
        QTRY_COMPARE(failed.count(), 3);
        QVERIFY(failed.last().first().toString().contains("too large"));
        // None of the failed checks emitted updateAvailable.
        QCOMPARE(available.count(), 1);
    }

    void badKeyOrFeedAddressFailsClearly()
    {
        UpdateController badKey(QStringLiteral("not a key"), QUrl("http://127.0.0.1:9/feed"), "1.0.0");
        QSignalSpy failed(&badKey, &UpdateController::checkFailed);
        badKey.checkForUpdates();
        QTRY_COMPARE(failed.count(), 1);
        // The failure message names the key, not the unreachable address.
        QVERIFY(failed.first().first().toString().contains("key"));

        UpdateController noFeed(QString::fromLatin1(KeyPair().publicKey.toBase64()), QUrl(), "1.0.0");
        QSignalSpy failed2(&noFeed, &UpdateController::checkFailed);
        noFeed.checkForUpdates();
        // An empty feed address fails through checkFailed as well.
        QTRY_COMPARE(failed2.count(), 1);
    }

private:
    IsolatedHome m_home;
    // Filled by feedVerification_data and read by feedVerification.
    KeyPair m_keys;
};

QTEST_MAIN(TestUpdates)
#include "tst_updates.moc"
