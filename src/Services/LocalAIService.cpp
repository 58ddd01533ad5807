#include "LocalAIService.h"

#include "LocalAIServiceInternal.h"
#include "Foundation/Settings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <cstdio>

LocalAIService &LocalAIService::shared()
{
    // Never destroyed: the service outlives every window and is torn down with the process.
    static LocalAIService *service = [] {
        auto *s = new LocalAIService;
        if (auto *app = QCoreApplication::instance())
            s->moveToThread(app->thread());
        return s;
    }();
    return *service;
}

LocalAIService::LocalAIService(const Config &config, QObject *parent)
    : QObject(parent),
      m_config(config),
      m_network(new QNetworkAccessManager(this)),
      m_serverStatus(LocalAIText::stopped()),
      m_activeModel(AIModelOption::resolveStoredSelection(Settings::shared()))
{
    // The server is on the loopback interface; a system proxy must never see its traffic.
    m_network->setProxy(QNetworkProxy::NoProxy);
}

LocalAIService::~LocalAIService()
{
    if (m_generation)
        cancelGeneration();
    if (m_serverProcess) {
        m_serverProcess->disconnect(this);
        stopServer();
    }
}

// Each setter announces every assignment, also of an equal value: views rely on it.
void LocalAIService::setIsServerRunning(bool value)
{
    m_isServerRunning = value;
    emit isServerRunningChanged();
}

void LocalAIService::setIsGenerating(bool value)
{
    m_isGenerating = value;
    emit isGeneratingChanged();
}

void LocalAIService::setServerStatus(const QString &value)
{
    m_serverStatus = value;
    emit serverStatusChanged();
}

void LocalAIService::setChatMessages(const QList<ChatMessage> &value)
{
    m_chatMessages = value;
    emit chatMessagesChanged();
}

void LocalAIService::setAttachedContexts(const QList<ContextItem> &value)
{
    m_attachedContexts = value;
    emit attachedContextsChanged();
}

void LocalAIService::setSuggestedContexts(const QStringList &value)
{
    m_suggestedContexts = value;
    emit suggestedContextsChanged();
}

void LocalAIService::setSuggestionStates(const QHash<QString, QString> &value)
{
    m_suggestionStates = value;
    emit suggestionStatesChanged();
}

void LocalAIService::setContextStatus(const QString &value)
{
    m_contextStatus = value;
    emit contextStatusChanged();
}

void LocalAIService::setActiveModel(const AIModelOption &value)
{
    m_activeModel = value;
    emit activeModelChanged();
}

void LocalAIService::printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QNetworkRequest LocalAIService::makeRequest(const QString &path, int timeoutMs, bool json) const
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_config.serverPort).arg(path)));
    if (json)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!m_token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + m_token.toLatin1());
    request.setTransferTimeout(timeoutMs);
    // The server speaks plain HTTP/1.1; never try an upgrade.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QString LocalAIService::describeNetworkError(QNetworkReply *reply)
{
    // A transfer timeout surfaces as a cancellation too; our own cancellations are marked.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return reply->property(LocalAIText::cancelledProperty).toBool() ? QStringLiteral("The request was cancelled.")
                                                                         : QStringLiteral("The request timed out.");
    return reply->errorString();
}

void LocalAIService::cancelRequest(QNetworkReply *reply)
{
    if (!reply)
        return;
    reply->setProperty(LocalAIText::cancelledProperty, true);
    reply->abort();
}

QNetworkReply *LocalAIService::postJson(const QString &path, const QJsonObject &body, int timeoutMs,
                                        std::function<void(const HttpOutcome &)> done)
{
    if (m_token.isEmpty()) {
        // No server of ours is running: whatever listens on the port must not see the request.
        QTimer::singleShot(0, this, [done] {
            HttpOutcome outcome;
            outcome.errorDescription = LocalAIText::serverNotRunning();
            done(outcome);
        });
        return nullptr;
    }
    QNetworkReply *reply = m_network->post(makeRequest(path, timeoutMs, true),
                                           QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [reply, done] {
        reply->deleteLater();
        HttpOutcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->property(LocalAIText::cancelledProperty).toBool()) {
            outcome.kind = HttpOutcome::Kind::cancelled;
        } else if (status.isValid() && status.toInt() != 200) {
            outcome.kind = HttpOutcome::Kind::answered;
            outcome.status = status.toInt();
        } else if (reply->error() != QNetworkReply::NoError || !status.isValid()) {
            outcome.kind = HttpOutcome::Kind::transportError;
            outcome.errorDescription = describeNetworkError(reply);
        } else {
            outcome.kind = HttpOutcome::Kind::answered;
            outcome.status = 200;
            outcome.body = reply->readAll();
        }
        done(outcome);
    });
    return reply;
}
