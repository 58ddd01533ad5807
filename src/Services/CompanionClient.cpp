/*
 * Builds every HTTP request to the companion server on the loopback port and turns finished
 * replies into Outcome values or plain status codes for the caller's callback. request() sets the
 * JSON header, the bearer token, a transfer timeout and HTTP/1.1, and postJson, health and
 * openEventStream all start from it on the one shared access manager. Without a token, postJson
 * still reports back, with the not-running text, while openEventStream just returns nullptr, so in
 * neither case does anything reach the port.
 */
#include "CompanionClient.h"

#include "CompanionReply.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

CompanionClient::CompanionClient(quint16 port, QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_port(port)
{
    // The server is on the loopback interface; a system proxy must never see its traffic.
    m_network->setProxy(QNetworkProxy::NoProxy);
}

QNetworkRequest CompanionClient::request(const QString &path, int timeoutMs, bool json) const
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)));
    if (json)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // With an empty token no Authorization header is sent at all.
    if (!m_token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + m_token.toLatin1());
    // When no data moves for timeoutMs the reply ends with OperationCanceledError, which
    // describeError then reads as a timeout.
    request.setTransferTimeout(timeoutMs);
    // The server speaks plain HTTP/1.1; never try an upgrade.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

void CompanionClient::dropIdleConnections()
{
    m_network->clearConnectionCache();
}

QNetworkReply *CompanionClient::postJson(const QString &path, const QJsonObject &body, int timeoutMs,
                                         std::function<void(const Outcome &)> done)
{
    // The body is only encoded when a token exists; without one the overload below reports "not
    // running" and the bytes would go unused.
    return postJson(path, hasToken() ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray(), timeoutMs,
                    std::move(done));
}

QNetworkReply *CompanionClient::postJson(const QString &path, const QByteArray &body, int timeoutMs,
                                         std::function<void(const Outcome &)> done)
{
    if (!hasToken()) {
        // Deferred with a zero timer so done never runs inside this call: the caller has its
        // nullptr back before the callback fires, just as with a real reply.
        QTimer::singleShot(0, this, [done] {
            Outcome outcome;
            outcome.errorDescription = notRunningText();
            done(outcome);
        });
        return nullptr;
    }
    QNetworkReply *reply =
        m_network->post(request(path, timeoutMs, true), body);
    // Order of checks: our own cancellation wins; any status other than 200 counts as answered
    // with no body, even if Qt also flags an error (a 401 gives answered, 401, empty body); no
    // status or a transfer error gives transportError; only 200 reads the body.
    connect(reply, &QNetworkReply::finished, this, [reply, done] {
        // deleteLater keeps the reply valid until this lambda has returned.
        reply->deleteLater();
        Outcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (CompanionReply::wasCancelled(reply)) {
            outcome.kind = Outcome::Kind::cancelled;
            outcome.errorDescription = CompanionReply::describeError(reply);
        } else if (status.isValid() && status.toInt() != 200) {
            outcome.kind = Outcome::Kind::answered;
            outcome.status = status.toInt();
        } else if (reply->error() != QNetworkReply::NoError || !status.isValid()) {
            outcome.errorDescription = CompanionReply::describeError(reply);
        } else {
            outcome.kind = Outcome::Kind::answered;
            outcome.status = 200;
            outcome.body = reply->readAll();
        }
        done(outcome);
    });
    return reply;
}

void CompanionClient::health(bool withToken, std::function<void(int)> done)
{
    QNetworkRequest probe = request(QStringLiteral("/health"), healthTimeoutMs, false);
    // Overrides the bearer header that request() set, so the probe goes without our token.
    if (!withToken)
        probe.setRawHeader("Authorization", QByteArray());
    QNetworkReply *reply = m_network->get(probe);
    connect(reply, &QNetworkReply::finished, this, [reply, done] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // -1 stands for no HTTP answer at all, such as a refused connection or the 500 ms timeout.
        done(status.isValid() ? status.toInt() : -1);
    });
}

CompanionEventStream *CompanionClient::openEventStream(const QString &path, const QJsonObject &body, int timeoutMs,
                                                       CompanionEventStream::Mode mode, QObject *parent)
{
    // Unlike postJson, no callback follows here; the caller must handle nullptr itself.
    if (!hasToken())
        return nullptr;
    QNetworkReply *reply =
        m_network->post(request(path, timeoutMs, true), QJsonDocument(body).toJson(QJsonDocument::Compact));
    return new CompanionEventStream(reply, mode, parent);
}
