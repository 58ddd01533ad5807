#pragma once

// HTTP helpers shared by the server tests: requests through QNetworkAccessManager, raw requests over a
// socket (for headers that QNetworkAccessManager will not send), the event-stream reader and one server
// shared by a whole test program.

#include "support/TestServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

struct HttpResult
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool finished = false;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

class Http
{
public:
    Http() { m_manager.setProxy(QNetworkProxy::NoProxy); }

    QNetworkAccessManager &manager() { return m_manager; }

    HttpResult post(const QNetworkRequest &request, const QByteArray &body, int timeoutMs = 30000)
    {
        return wait(m_manager.post(request, body), timeoutMs);
    }

    HttpResult postJson(const TestServer &server, const QString &path, const QJsonObject &body, int timeoutMs = 30000)
    {
        return post(server.request(path), QJsonDocument(body).toJson(QJsonDocument::Compact), timeoutMs);
    }

    HttpResult get(const QNetworkRequest &request, int timeoutMs = 30000)
    {
        return wait(m_manager.get(request), timeoutMs);
    }

    static HttpResult wait(QNetworkReply *reply, int timeoutMs)
    {
        std::unique_ptr<QNetworkReply> owner(reply);
        QSignalSpy done(reply, &QNetworkReply::finished);
        HttpResult r;
        if (!reply->isFinished() && !done.wait(timeoutMs))
            return r;
        r.finished = true;
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        r.error = reply->error();
        return r;
    }

private:
    QNetworkAccessManager m_manager;
};

// Sends bytes as they are and reads until the server closes the connection.
inline QByteArray rawExchange(quint16 port, const QByteArray &request, int timeoutMs = 10000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write(request);
    QByteArray answer;
    QDeadlineTimer deadline(timeoutMs);
    while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())));
        answer += socket.readAll(); // a refusal may come before the whole request is sent
    }
    while (!deadline.hasExpired()) {
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        if (socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            answer += socket.readAll();
        else if (socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    answer += socket.readAll();
    return answer;
}

inline int rawStatus(const QByteArray &response)
{
    // "HTTP/1.1 200 OK"
    const QList<QByteArray> parts = response.left(response.indexOf('\r')).split(' ');
    return parts.size() >= 2 ? parts[1].toInt() : 0;
}

// The JSON payloads of the "data: " lines of an event stream; "[DONE]" is given as the string "[DONE]".
struct EventStream
{
    QList<QJsonObject> events;
    QStringList tokens;
    QStringList errors;
    QList<QJsonObject> contexts;
    bool done = false;
    bool linesAfterDone = false;
    QStringList strayLines; // non-empty lines that are not "data: " events

    QString text() const { return tokens.join(QString()); }

    static EventStream parse(const QByteArray &body)
    {
        EventStream s;
        for (const QByteArray &rawLine : body.split('\n')) {
            const QByteArray line = rawLine.endsWith('\r') ? rawLine.chopped(1) : rawLine;
            if (line.isEmpty())
                continue;
            if (s.done)
                s.linesAfterDone = true;
            if (!line.startsWith("data: ")) {
                s.strayLines.append(QString::fromUtf8(line));
                continue;
            }
            const QByteArray payload = line.mid(6);
            if (payload == "[DONE]") {
                s.done = true;
                continue;
            }
            const QJsonObject object = QJsonDocument::fromJson(payload).object();
            s.events.append(object);
            if (object.contains(QLatin1String("token")))
                s.tokens.append(object.value(QLatin1String("token")).toString());
            if (object.contains(QLatin1String("error")))
                s.errors.append(object.value(QLatin1String("error")).toString());
            if (object.contains(QLatin1String("context")))
                s.contexts.append(object.value(QLatin1String("context")).toObject());
        }
        return s;
    }
};

// Posts a chat request and reads the event stream it answers with; a refusal is logged so that a
// failing test shows why.
inline EventStream postChat(Http &http, const TestServer &server, const QJsonObject &body)
{
    const HttpResult r = http.postJson(server, QStringLiteral("/v1/chat/completions"), body);
    if (r.status != 200)
        qWarning() << r.status << r.body;
    return EventStream::parse(r.body);
}

// One server for all the tests of a program: start() in initTestCase, stop() in cleanupTestCase.
class SharedServer
{
public:
    void start()
    {
        m_server = std::make_unique<TestServer>();
        QVERIFY2(m_server->start(), qPrintable(m_server->output()));
    }
    void stop() { m_server.reset(); }

    TestServer &operator*() const { return *m_server; }
    TestServer *operator->() const { return m_server.get(); }

private:
    std::unique_ptr<TestServer> m_server;
};

inline QJsonObject contextItem(const QString &name, const QString &content)
{
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("content"), content}};
}

inline QJsonObject historyItem(const QString &role, const QString &content)
{
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// The SEARCH/REPLACE blocks of an answer, read the way the application reads them.
inline QList<QPair<QString, QString>> editBlocks(const QString &answer)
{
    static const QRegularExpression block(
        QStringLiteral("<<<<<<< SEARCH\\r?\\n([\\s\\S]*?)\\r?\\n=======\\r?\\n([\\s\\S]*?)\\r?\\n>>>>>>> REPLACE"));
    QList<QPair<QString, QString>> result;
    auto it = block.globalMatch(answer);
    while (it.hasNext()) {
        const auto m = it.next();
        result.append({m.captured(1), m.captured(2)});
    }
    return result;
}
