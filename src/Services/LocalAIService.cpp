/*
 * Builds the assistant service from three parts: a companion client, a server supervisor and a
 * chat streamer. It wires their signals to its setters and slots and republishes what they report
 * as properties. The supervisor's running, status and model reports land in the matching setters,
 * and its ready signal starts a suggestions request for the active file. A sent message adds the
 * user turn and an empty assistant turn, saves the session and passes the earlier history to the
 * chat streamer. The streamer's text then comes back through updateMessage and markMessage until
 * answerEnded clears isGenerating.
 */
#include "LocalAIService.h"

#include "ChatStreamer.h"
#include "CompanionClient.h"
#include "ServerSupervisor.h"
#include "SessionStore.h"
#include "Documents/DocumentStore.h"
#include "Foundation/Settings.h"

#include <QCoreApplication>


LocalAIService &LocalAIService::shared()
{
    // Never destroyed: the service outlives every window and is torn down with the process.
    static LocalAIService *service = [] {
        // Created on the first call only, since a function-local static is initialised once. It is
        // moved to the application's thread so its events run there whatever thread called first;
        // without an application object it stays where it was made.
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
    // The client is created first because the supervisor and the chat streamer both take it by
    // reference. connectParts needs all three parts.
    m_client = new CompanionClient(m_config.serverPort, this);
    m_supervisor = new ServerSupervisor(*m_client, m_config, this);
    m_chat = new ChatStreamer(*m_client, this);
    connectParts();
}

// The parts report; the service publishes what they report.
void LocalAIService::connectParts()
{
    connect(m_supervisor, &ServerSupervisor::modelChosen, this, &LocalAIService::setActiveModel);
    connect(m_supervisor, &ServerSupervisor::runningChanged, this, &LocalAIService::setIsServerRunning);
    connect(m_supervisor, &ServerSupervisor::statusChanged, this, &LocalAIService::setServerStatus);
    connect(m_supervisor, &ServerSupervisor::ready, this, &LocalAIService::fetchSuggestionsForActiveFile);
    connect(m_chat, &ChatStreamer::answerChanged, this, &LocalAIService::updateMessage);
    connect(m_chat, &ChatStreamer::answerMarked, this, &LocalAIService::markMessage);
    connect(m_chat, &ChatStreamer::contextStatusChanged, this, &LocalAIService::setContextStatus);
    connect(m_chat, &ChatStreamer::answerEnded, this, &LocalAIService::answerEnded);
}

LocalAIService::~LocalAIService()
{
    // A streaming answer is cancelled while the chat streamer and the client still exist.
    if (m_chat->isRunning())
        cancelGeneration();
    // Deleted here, before QObject destroys its children in creation order, so the supervisor goes
    // while the client it references is still alive.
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

// ---------------------------------------------------------------------------------------------
// Server lifecycle

void LocalAIService::startServer()
{
    m_supervisor->start();
}

void LocalAIService::stopServer()
{
    // Startup is cancelled first so that it cannot launch a process after the stop. The
    // suggestions request and the answer end before the process they talk to goes away.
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
    // The stop's future is not awaited. The start that follows is held until the stop is done, so
    // the two calls can run back to back.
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

void LocalAIService::fetchSuggestionsForActiveFile()
{
    // The URL is captured by the continuation, so the request names the document that was active
    // when the load began.
    if (const auto url = m_activeFileURL) {
        // Encoded off this thread, as at every change of the active file.
        DocumentStore::load(*url)
            .then(QtFuture::Launch::Async,
                  [](const DocumentLoadResult &result) {
                      // A failed load yields no body, and then nothing is requested.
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
    // A refused send leaves the conversation untouched and resolves false at once.
    if (m_isGenerating || !m_isServerRunning)
        return QtFuture::makeReadyFuture(false);
    setIsGenerating(true);
    QList<ChatMessage> messages = m_chatMessages;
    messages.append(ChatMessage::make(QStringLiteral("user"), prompt));
    setChatMessages(messages);
    if (m_activeFileURL)
        saveSession(*m_activeFileURL);

    const ChatMessage answer = ChatMessage::make(QStringLiteral("assistant"), QString());
    messages = m_chatMessages;
    messages.append(answer);
    setChatMessages(messages);

    // Our own failure texts are not the model's turns.
    QList<ChatMessage> history;
    // Stops two short of the end, so the new prompt (sent on its own) and the empty answer are
    // left out. For example, with 5 messages only indices 0 to 2 are taken, minus any marked
    // isError.
    for (qsizetype i = 0; i + 2 < messages.size(); ++i)
        if (!messages.at(i).isError)
            history.append(messages.at(i));
    return m_chat->send(answer.id, prompt, fileContent, contextItems, workspaceContextItems, history);
}

void LocalAIService::answerEnded()
{
    setIsGenerating(false);
    // Saved again so the finished answer is stored with the session.
    if (m_activeFileURL)
        saveSession(*m_activeFileURL);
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
    // Edits the first message with this id in place; an unknown id changes nothing and emits
    // nothing.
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
            // The list signal is emitted because these flags are not carried by
            // messageContentChanged.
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
