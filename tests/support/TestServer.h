#pragma once

// Starts the real inkwright-server on a free loopback port for one test and stops it again.
//
//     TestServer server;                         // or TestServer server({{"INKWRIGHT_TOKEN_DELAY_MS", "5"}});
//     QVERIFY2(server.start(), qPrintable(server.output()));
//     request.setUrl(server.url("/health"));
//     request.setRawHeader("Authorization", server.authorization());
//
// The binary comes from INKWRIGHT_SERVER_BIN (set by CTest), else INKWRIGHT_TEST_BIN_DIR/inkwright-server.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <sys/prctl.h>

class TestServer
{
public:
    // Extra environment for the server; a variable given an empty QString is removed instead.
    explicit TestServer(const QHash<QString, QString> &environment = {})
        : m_extraEnvironment(environment)
    {
        m_token = randomToken();
    }

    ~TestServer() { stop(); }

    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    static QString binaryPath()
    {
        const QString fromEnv = qEnvironmentVariable("INKWRIGHT_SERVER_BIN");
        if (!fromEnv.isEmpty())
            return fromEnv;
        return qEnvironmentVariable("INKWRIGHT_TEST_BIN_DIR") + QStringLiteral("/inkwright-server");
    }

    // A port that was free a moment ago; another process may still take it, so start() retries.
    static quint16 freePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

    static QByteArray randomToken()
    {
        QByteArray bytes(24, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(QRandomGenerator::global()->bounded(256));
        return bytes.toHex();
    }

    // Launches the server and waits until "/health" answers 200. False when it did not become ready
    // within timeoutMs; output() then tells why.
    bool start(int timeoutMs = 15000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (int attempt = 0; attempt < 3 && !deadline.hasExpired(); ++attempt) {
            if (launch(deadline))
                return true;
            // A port stolen between probing and binding makes the server exit at once: try another.
            if (m_process && m_process->state() != QProcess::NotRunning)
                return false;
        }
        return false;
    }

    // Launches without waiting for readiness (for tests of start-up itself).
    bool launchOnly()
    {
        stop();
        m_port = freePort();
        if (m_port == 0)
            return false;
        m_process = new QProcess;
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setProcessEnvironment(environment());
        m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process->start(binaryPath(), {});
        return m_process->waitForStarted(5000);
    }

    // SIGTERM, a bounded wait, then SIGKILL.
    void stop()
    {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(3000)) {
                m_process->kill();
                m_process->waitForFinished(3000);
            }
        }
        collectOutput();
        delete m_process;
        m_process = nullptr;
    }

    // Waits until the server answers "/health" with 200, polling on the event loop.
    bool waitUntilReady(QDeadlineTimer deadline)
    {
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        while (!deadline.hasExpired()) {
            if (!m_process || m_process->state() == QProcess::NotRunning)
                return false;
            if (healthStatus(manager) == 200)
                return true;
            QEventLoop pause;
            QTimer::singleShot(20, &pause, &QEventLoop::quit);
            pause.exec();
        }
        return false;
    }

    quint16 port() const { return m_port; }
    QByteArray token() const { return m_token; }
    QByteArray authorization() const { return "Bearer " + m_token; }
    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }
    QUrl url(const QString &path) const
    {
        QUrl u = baseUrl();
        u.setPath(path);
        return u;
    }
    QProcess *process() const { return m_process; }

    // Everything the server printed so far.
    QString output()
    {
        collectOutput();
        return QString::fromUtf8(m_output);
    }

    // A request to path carrying the token and the JSON content type.
    QNetworkRequest request(const QString &path) const
    {
        QNetworkRequest r(url(path));
        r.setRawHeader("Authorization", authorization());
        r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        r.setTransferTimeout(30000);
        return r;
    }

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("INKWRIGHT_SERVER_PORT"), QString::number(m_port));
        env.insert(QStringLiteral("INKWRIGHT_API_TOKEN"), QString::fromLatin1(m_token));
        env.insert(QStringLiteral("INKWRIGHT_TOKEN_DELAY_MS"), QStringLiteral("0"));
        env.remove(QStringLiteral("INKWRIGHT_UPSTREAM_URL"));
        for (auto it = m_extraEnvironment.cbegin(); it != m_extraEnvironment.cend(); ++it) {
            if (it.value().isEmpty())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
        return env;
    }

    bool launch(QDeadlineTimer deadline)
    {
        if (!launchOnly())
            return false;
        return waitUntilReady(deadline);
    }

    int healthStatus(QNetworkAccessManager &manager) const
    {
        QNetworkRequest r(url(QStringLiteral("/health")));
        r.setRawHeader("Authorization", authorization());
        r.setTransferTimeout(500);
        QNetworkReply *reply = manager.get(r);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->abort();
        reply->deleteLater();
        return status;
    }

    void collectOutput()
    {
        if (m_process)
            m_output += m_process->readAll();
    }

    QHash<QString, QString> m_extraEnvironment;
    QByteArray m_token;
    quint16 m_port = 0;
    QProcess *m_process = nullptr;
    QByteArray m_output;
};
