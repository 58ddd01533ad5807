#include "LocalAIService.h"

#include "ChatStreamer.h"
#include "CompanionClient.h"
#include "ServerSupervisor.h"
#include "SessionStore.h"
#include "Documents/DocumentStore.h"
#include "Foundation/Settings.h"

#include <QCoreApplication>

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
      m_sessions(std::make_unique<SessionStore>()),
      m_serverStatus(tr("Stopped")),
      m_activeModel(AIModelOption::resolveStoredSelection(Settings::shared()))
{
    m_client = new CompanionClient(m_config.serverPort, this);
    m_supervisor = new ServerSupervisor(*this, *m_client, m_config);
    m_chat = new ChatStreamer(*this, *m_client);
    connect(m_supervisor, &ServerSupervisor::ready, this, &LocalAIService::fetchSuggestionsForActiveFile);
}

LocalAIService::~LocalAIService()
{
    if (m_chat->isRunning())
        cancelGeneration();
    delete m_supervisor; // stops a server of ours, with the bounded wait
    m_supervisor = nullptr;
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

// ---------------------------------------------------------------------------------------------
// Server lifecycle

void LocalAIService::startServer()
{
    m_supervisor->start();
}

void LocalAIService::stopServer()
{
    m_supervisor->cancelStartup();
    cancelSuggestionsTask();
    if (m_chat->isRunning())
        cancelGeneration();
    m_supervisor->stop();
}

QFuture<void> LocalAIService::stopServerAsync()
{
    m_supervisor->cancelStartup();
    cancelSuggestionsTask();
    if (m_chat->isRunning())
        cancelGeneration();
    return m_supervisor->stopAsync();
}

void LocalAIService::restartServer()
{
    stopServerAsync();
    startServer();
}

quint16 LocalAIService::serverPort() const
{
    return m_client->port();
}

bool LocalAIService::hasServerProcess() const
{
    return m_supervisor->hasProcess();
}

qint64 LocalAIService::serverProcessId() const
{
    return m_supervisor->processId();
}

QStringList LocalAIService::executableCandidates() const
{
    return m_supervisor->executableCandidates();
}

QStringList LocalAIService::defaultExecutableCandidates()
{
    return ServerSupervisor::defaultExecutableCandidates();
}

int LocalAIService::serverThreadCount(int processors)
{
    return ServerSupervisor::serverThreadCount(processors);
}

QProcessEnvironment LocalAIService::serverEnvironment(const QProcessEnvironment &base, const AIModelOption &model,
                                                      int processors, quint16 port, const QString &token)
{
    return ServerSupervisor::serverEnvironment(base, model, processors, port, token);
}

QString LocalAIService::dataDirectory()
{
    return SessionStore::dataDirectory();
}

QString LocalAIService::serverLogPath()
{
    return ServerSupervisor::serverLogPath();
}

void LocalAIService::appendServerLog(const QString &line)
{
    ServerSupervisor::appendServerLog(line);
}

std::optional<QString> LocalAIService::decodeServerOutput(const QByteArray &chunk)
{
    return ServerSupervisor::decodeServerOutput(chunk);
}

void LocalAIService::fetchSuggestionsForActiveFile()
{
    if (const auto url = m_activeFileURL) {
        // Encoded off this thread, as at every change of the active file.
        DocumentStore::load(*url)
            .then(QtFuture::Launch::Async,
                  [](const DocumentLoadResult &result) {
                      return result.ok ? std::optional<QByteArray>(suggestionsBody(result.text)) : std::nullopt;
                  })
            .then(this, [this, url](const std::optional<QByteArray> &body) {
                if (body)
                    requestSuggestions(*body, url, [] {});
            });
    }
}

// ---------------------------------------------------------------------------------------------
// Chat

QFuture<bool> LocalAIService::sendMessage(const QString &prompt, const std::optional<QString> &fileContent,
                                          const QList<ContextItem> &contextItems,
                                          const QList<ContextItem> &workspaceContextItems)
{
    if (m_isGenerating || !m_isServerRunning)
        return QtFuture::makeReadyFuture(false);
    setIsGenerating(true);
    return m_chat->send(prompt, fileContent, contextItems, workspaceContextItems);
}

bool LocalAIService::hasGenerationTask() const
{
    return m_chat->isRunning();
}

std::optional<QUuid> LocalAIService::streamingMessageId() const
{
    return m_chat->answerId();
}

void LocalAIService::cancelGeneration()
{
    m_chat->cancel();
}

void LocalAIService::updateMessage(const QUuid &id, const QString &content)
{
    for (ChatMessage &message : m_chatMessages) {
        if (message.id == id) {
            message.content = content;
            emit messageContentChanged(id, content);
            return;
        }
    }
}

void LocalAIService::markMessage(const QUuid &id, const QString &cutOffReason, bool isError)
{
    for (ChatMessage &message : m_chatMessages) {
        if (message.id == id) {
            message.cutOffReason = cutOffReason;
            message.isError = isError;
            emit chatMessagesChanged();
            return;
        }
    }
}

QFuture<CompletionResult> LocalAIService::streamCompletion(const QString &prompt,
                                                           const std::optional<QString> &fileContent,
                                                           const std::shared_ptr<TokenAccumulator> &accumulator)
{
    return m_chat->complete(prompt, fileContent, accumulator);
}

QJsonObject LocalAIService::chatRequestBody(const QString &prompt, const std::optional<QString> &fileContent,
                                            const QList<ContextItem> &contextItems,
                                            const QList<ContextItem> &workspaceContextItems,
                                            const QList<ChatMessage> &history, double temperature, double topP)
{
    return ChatStreamer::requestBody(prompt, fileContent, contextItems, workspaceContextItems, history, temperature,
                                     topP);
}

ChatStreamEvent LocalAIService::parseChatLine(QByteArrayView line)
{
    return CompanionEventStream::parseLine(line, CompanionEventStream::Mode::chat);
}

ChatStreamEvent LocalAIService::parseCompletionLine(QByteArrayView line)
{
    return CompanionEventStream::parseLine(line, CompanionEventStream::Mode::completion);
}

QString LocalAIService::contextLine(const ContextStats &stats)
{
    return ChatStreamer::contextLine(stats);
}
