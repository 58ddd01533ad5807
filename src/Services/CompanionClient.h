#pragma once

#include "CompanionEventStream.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The HTTP side of the companion server: every request to it goes through here, on the thread
// the client lives on (the main thread). Requests carry the server's bearer token; without a
// token (no server of ours runs) nothing is sent at all, since whatever listens on the port
// is not ours.
class CompanionClient : public QObject {
    Q_OBJECT
public:
    // The outcome of a plain request.
    struct Outcome {
        enum class Kind { transportError, answered, cancelled } kind = Kind::transportError;
        int status = -1;
        QByteArray body; // read only for status 200
        QString errorDescription;
    };

    static constexpr int healthTimeoutMs = 500;
    static constexpr int serviceTimeoutMs = 60 * 1000;
    static constexpr int chatTimeoutMs = 600 * 1000;

    explicit CompanionClient(quint16 port, QObject *parent = nullptr);

    quint16 port() const { return m_port; }
    // Where the server of the current launch listens.
    void setPort(quint16 port) { m_port = port; }
    void setToken(const QString &token) { m_token = token; }
    const QString &token() const { return m_token; }
    bool hasToken() const { return !m_token.isEmpty(); }

    // POSTs body as JSON; done runs once on this thread. Returns the reply (nullptr when no
    // server of ours runs: done then reports "Local AI server is not running").
    QNetworkReply *postJson(const QString &path, const QJsonObject &body, int timeoutMs,
                            std::function<void(const Outcome &)> done);
    // The same with the body encoded already (a large one is encoded off the main thread).
    QNetworkReply *postJson(const QString &path, const QByteArray &body, int timeoutMs,
                            std::function<void(const Outcome &)> done);
    // GET "/health"; done gets the HTTP status or -1. withToken false asks anonymously (to see
    // whether something foreign already answers on the port).
    void health(bool withToken, std::function<void(int status)> done);
    // POSTs body and reads the answer as an event stream; nullptr when no server of ours runs.
    CompanionEventStream *openEventStream(const QString &path, const QJsonObject &body, int timeoutMs,
                                          CompanionEventStream::Mode mode, QObject *parent);

    static QString notRunningText() { return tr("Local AI server is not running"); }

    // Idle keep-alive connections would hold a server's shutdown until they time out.
    void dropIdleConnections();

private:
    QNetworkRequest request(const QString &path, int timeoutMs, bool json) const;

    QNetworkAccessManager *m_network;
    quint16 m_port;
    QString m_token;
};
