#pragma once

#include "AIModelOption.h"
#include "ChatMessage.h"
#include "ConceptCard.h"
#include "ContextItem.h"
#include "ChatStreamer.h"
#include "LocalAIServiceConfig.h"
#include "SessionStore.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class CompanionClient;
class QNetworkReply;
class ServerSupervisor;
class TokenAccumulator;

// The assistant service: the companion server process, the per-document sessions, the chat and
// the context services. One instance (shared()) lives on the main thread for the whole run; tests
// make their own with a Config. Every published property has a getter, a setter that emits its
// ...Changed signal on every assignment, and that signal.
class LocalAIService : public QObject {
    Q_OBJECT
public:
    using Config = LocalAIServiceConfig;

    static LocalAIService &shared();
    explicit LocalAIService(const Config &config = Config(), QObject *parent = nullptr);
    ~LocalAIService() override;

    // Published state.
    bool isServerRunning() const { return m_isServerRunning; }
    void setIsServerRunning(bool value);
    bool isGenerating() const { return m_isGenerating; }
    void setIsGenerating(bool value);
    QString serverStatus() const { return m_serverStatus; }
    void setServerStatus(const QString &value);
    QList<ChatMessage> chatMessages() const { return m_chatMessages; }
    void setChatMessages(const QList<ChatMessage> &value);
    QList<ContextItem> attachedContexts() const { return m_attachedContexts; }
    void setAttachedContexts(const QList<ContextItem> &value);
    QStringList suggestedContexts() const { return m_suggestedContexts; }
    void setSuggestedContexts(const QStringList &value);
    QHash<QString, QString> suggestionStates() const { return m_suggestionStates; }
    void setSuggestionStates(const QHash<QString, QString> &value);
    QString contextStatus() const { return m_contextStatus; }
    void setContextStatus(const QString &value);
    AIModelOption activeModel() const { return m_activeModel; }
    void setActiveModel(const AIModelOption &value);

    std::optional<QUrl> activeFileURL() const { return m_activeFileURL; }
    // The port the server listens on: the configured one, or the free port taken at the last
    // launch when another program held it.
    quint16 serverPort() const;

    // --- Server lifecycle ---
    // Starts the companion server unless a process of ours is running.
    void startServer();
    // Stops the poll, the suggestions request and the answer being generated, then the process:
    // SIGTERM, at most 5 s of waiting, then SIGKILL. Returns after the process has exited; it
    // blocks, so it is for application exit. Windows use stopServerAsync() or restartServer().
    void stopServer();
    // The same stop without waiting: serverStatus reads "Stopping…" until the process has
    // exited, then "Stopped"; the future finishes then. A startServer() during the stop runs
    // once it is done.
    QFuture<void> stopServerAsync();
    // Stop, then start (which re-reads the model selection), without blocking.
    void restartServer();
    bool hasServerProcess() const;
    // The process id of our server, 0 when none runs.
    qint64 serverProcessId() const;
    // The paths looked at for the server executable, in order.
    QStringList executableCandidates() const;

    // --- Sessions ---
    // Makes url the document the assistant works on: saves the outgoing session, loads the
    // incoming one and asks for context suggestions. When the document changes, an answer being
    // generated is stopped first (its text stays in the outgoing document's session); handed the
    // document that is already active, the answer goes on.
    void setActiveFile(const std::optional<QUrl> &url);
    // Queues a write of the session files (on the session store's thread, in order); the
    // future finishes once they are written.
    QFuture<void> saveSession(const QUrl &url);
    // Reads the session off the main thread, after the writes of it still queued; the lists are
    // empty until it is read (sessionLoaded), and what is added meanwhile is kept after it.
    void loadSession(const QUrl &url);
    bool isLoadingSession() const;
    // Finishes once every session write asked for so far has run.
    QFuture<void> sessionWritesDone();

    // --- Context services ---
    // Sets suggestedContexts from the server's answer while fileURL is still the active document.
    QFuture<void> fetchSuggestions(const QString &content, const std::optional<QUrl> &fileURL);
    QFuture<std::optional<ConceptExpansionResponse>> expandConcept(const QString &conceptName);
    QFuture<std::optional<QString>> digestFile(const QString &filename, const QString &content);

    // --- Chat ---
    // Appends the prompt and an answer to the conversation and streams the answer in. Refused
    // (nothing changes) while an answer is generated or while the server is not running. The
    // future finishes when the answer's task has ended: false for a refused send, else true.
    QFuture<bool> sendMessage(const QString &prompt, const std::optional<QString> &fileContent,
                     const QList<ContextItem> &contextItems, const QList<ContextItem> &workspaceContextItems);
    bool hasGenerationTask() const;
    // The id of the message the running answer grows in; none while idle.
    std::optional<QUuid> streamingMessageId() const;
    // Stops the running answer, keeping what arrived ("Generation stopped").
    void cancelGeneration();
    // Replaces one message's content: emits messageContentChanged only (the list is the same).
    // The running answer grows this way.
    void updateMessage(const QUuid &id, const QString &content);
    // Marks an answer that did not arrive whole: cut off after part of it (cutOffReason), or its
    // content replaced by our failure text (isError). Emits chatMessagesChanged.
    void markMessage(const QUuid &id, const QString &cutOffReason, bool isError);
    // One-shot completion: appends the answer's tokens to the accumulator; the result tells
    // whether the answer arrived whole. May be called from any thread.
    QFuture<CompletionResult> streamCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                                               const std::shared_ptr<TokenAccumulator> &accumulator);

signals:
    void isServerRunningChanged();
    void isGeneratingChanged();
    void serverStatusChanged();
    void chatMessagesChanged();
    void attachedContextsChanged();
    void suggestedContextsChanged();
    void suggestionStatesChanged();
    void contextStatusChanged();
    void activeModelChanged();
    // The content of one message changed (a streamed answer growing); the list itself did not.
    void messageContentChanged(const QUuid &id, const QString &content);
    // The active document's session files have been read and their content published.
    void sessionLoaded();

private:
    void connectParts();
    void answerEnded();
    void cancelSuggestionsTask();
    void startSuggestionsTask(const QUrl &url);
    // body: the request's JSON (see suggestionsBody); empty for a blank document.
    QNetworkReply *requestSuggestions(const QByteArray &body, const std::optional<QUrl> &fileURL,
                                      std::function<void()> done);
    // Any thread: the JSON that asks for the suggestions of content, empty when it is blank.
    static QByteArray suggestionsBody(const QString &content);
    void fetchSuggestionsForActiveFile();

    Config m_config;
    CompanionClient *m_client = nullptr;
    ServerSupervisor *m_supervisor = nullptr;
    ChatStreamer *m_chat = nullptr;
    std::unique_ptr<SessionStore> m_sessions;
    // The read of the active session while it runs; a newer generation drops an older read.
    SessionStore::Read m_sessionLoad;
    bool m_sessionLoading = false;
    quint64 m_sessionGeneration = 0;

    bool m_isServerRunning = false;
    bool m_isGenerating = false;
    QString m_serverStatus;
    QList<ChatMessage> m_chatMessages;
    QList<ContextItem> m_attachedContexts;
    QStringList m_suggestedContexts;
    QHash<QString, QString> m_suggestionStates;
    QString m_contextStatus;
    AIModelOption m_activeModel;

    std::optional<QUrl> m_activeFileURL;
    quint64 m_nextTaskId = 0;
    quint64 m_suggestionsTaskId = 0; // 0: no suggestions task
    QPointer<QNetworkReply> m_suggestionsReply;
};
