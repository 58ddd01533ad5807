#pragma once

#include "AIModelOption.h"
#include "ChatMessage.h"
#include "ConceptCard.h"
#include "ContextItem.h"
#include "LoopbackHttpStream.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QProcess;
class TokenAccumulator;

// An error of a service call: its domain ("LocalAIService" for the service's own errors,
// "Network" for transfer errors), a code and the text shown to the user.
struct ServiceError {
    QString domain;
    int code = 0;
    QString description;
    friend bool operator==(const ServiceError &, const ServiceError &) = default;
};

// The outcome of a one-shot completion: no error means the answer arrived complete.
struct CompletionResult {
    std::optional<ServiceError> error;
    bool ok() const { return !error.has_value(); }
};

// Context statistics that the server sends before an answer.
struct ContextStats {
    qint64 contextWindowTokens = 0;
    qint64 estimatedInputTokens = 0;
    qint64 activeDocumentChars = 0;
    qint64 attachedContextCount = 0;
    qint64 workspaceContextCount = 0;
    qint64 historyMessageCount = 0;
};

// One line of the chat's answer stream, decoded.
struct ChatStreamEvent {
    enum class Kind { ignored, done, token, context, error } kind = Kind::ignored;
    QString text; // the token or the error text
    ContextStats stats;
};

// What tests may change about the service: the port, where the executable is looked for, and the
// start-up time limit.
struct LocalAIServiceConfig {
    static constexpr quint16 defaultServerPort = 23949;
    quint16 serverPort = defaultServerPort;
    // Replaces the search for the server executable when set.
    std::optional<QStringList> executableCandidates;
    // How long start-up may take before the status reads "Local AI startup timed out".
    int startupTimeLimitSeconds = 600;
};

// The assistant service: the companion server process, the per-document sessions, the chat and
// the context services. One instance (shared()) lives on the main thread for the whole run; tests
// make their own with a Config. Every published property has a getter, a setter that emits its
// ...Changed signal on every assignment, and that signal.
class LocalAIService : public QObject {
    Q_OBJECT
public:
    using ConceptCard = ::ConceptCard;
    using ConceptExpansionResponse = ::ConceptExpansionResponse;

    static constexpr quint16 defaultServerPort = LocalAIServiceConfig::defaultServerPort;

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
    quint16 serverPort() const { return m_config.serverPort; }

    // --- Server lifecycle ---
    // Starts the companion server unless a process of ours is running.
    void startServer();
    // Stops the poll, the suggestions request and the answer being generated, then the process:
    // SIGTERM, at most 5 s of waiting, then SIGKILL. Returns after the process has exited.
    void stopServer();
    bool hasServerProcess() const { return m_serverProcess != nullptr; }
    // The process id of our server, 0 when none runs.
    qint64 serverProcessId() const;
    // The paths looked at for the server executable, in order.
    QStringList executableCandidates() const;
    static QStringList defaultExecutableCandidates();
    // Active processors minus 2, kept within 4..8.
    static int serverThreadCount(int processors);
    // The environment the server is launched with.
    static QProcessEnvironment serverEnvironment(const QProcessEnvironment &base, const AIModelOption &model,
                                                 int processors, quint16 port, const QString &token);
    // The folder holding "sessions" and "server.log"; empty when the platform names none.
    static QString dataDirectory();
    static QString serverLogPath();
    // Appends "[yyyy-MM-dd HH:mm:ss] line\n" to the server log.
    static void appendServerLog(const QString &line);
    // One chunk of the server's output as it is printed and logged: nothing for an empty chunk
    // or one that is not valid UTF-8, else the text trimmed.
    static std::optional<QString> decodeServerOutput(const QByteArray &chunk);

    // --- Sessions ---
    // Makes url the document the assistant works on: stops an answer being generated (its text
    // stays in the outgoing document's session), saves the outgoing session, loads the incoming
    // one and asks for context suggestions.
    void setActiveFile(const std::optional<QUrl> &url);
    void saveSession(const QUrl &url);
    void loadSession(const QUrl &url);
    static std::optional<QString> sessionDirectory(const QUrl &url);
    static quint64 hashPath(quint64 initial, const QString &text);
    // The path with symbolic links resolved; for a file that does not exist yet, the links of
    // its existing ancestors are resolved and the rest is kept.
    static QString resolvingSymlinks(const QString &path);
    // "lastModified" as written: the shortest digits that read back as the value, with ".0" for
    // a whole number.
    static QString formatTimestamp(double secondsSince1970);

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
    bool hasGenerationTask() const { return m_generation != nullptr; }
    // Stops the running answer, keeping what arrived ("Generation stopped").
    void cancelGeneration();
    void updateMessage(const QUuid &id, const QString &content);
    // One-shot completion: appends the answer's tokens to the accumulator; the result tells
    // whether the answer arrived whole. May be called from any thread.
    QFuture<CompletionResult> streamCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                                               const std::shared_ptr<TokenAccumulator> &accumulator);

    // The request body of a chat or one-shot request; absent and empty optional lists are left out.
    static QJsonObject chatRequestBody(const QString &prompt, const std::optional<QString> &fileContent,
                                       const QList<ContextItem> &contextItems,
                                       const QList<ContextItem> &workspaceContextItems,
                                       const QList<ChatMessage> &history, double temperature, double topP);
    static ChatStreamEvent parseChatLine(QByteArrayView line);
    // A one-shot stream line: the token, "[DONE]" as done, or nothing.
    static ChatStreamEvent parseCompletionLine(QByteArrayView line);
    // "Using document + 5 sources · ~12.3K tokens".
    static QString contextLine(const ContextStats &stats);

    // Writes one line to standard output.
    static void printLine(const QString &line);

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

private:
    struct HttpOutcome {
        enum class Kind { transportError, answered, cancelled } kind = Kind::transportError;
        int status = -1;
        QByteArray body;
        QString errorDescription;
    };
    struct Generation;

    QNetworkRequest makeRequest(const QString &path, int timeoutMs, bool json) const;
    QNetworkReply *postJson(const QString &path, const QJsonObject &body, int timeoutMs,
                            std::function<void(const HttpOutcome &)> done);
    static void cancelRequest(QNetworkReply *reply);
    static QString describeNetworkError(QNetworkReply *reply);

    // Server
    void launchServerProcess();
    void spawnServerProcess(const QString &executable, quint64 taskId);
    void pollServerHealth(quint64 taskId, QPointer<QProcess> process, qint64 deadlineMs);
    void checkServerHealth(std::function<void(bool)> done);
    void handleServerOutput(const QByteArray &chunk);
    void handleServerExit(QProcess *process, int exitCode);
    void cancelStartupTask();
    void forgetServerProcess();

    // Sessions
    void cancelSuggestionsTask();
    void startSuggestionsTask(const QUrl &url);
    QNetworkReply *requestSuggestions(const QString &content, const std::optional<QUrl> &fileURL,
                                      std::function<void()> done);
    void protectSessionFile(const QString &path, bool (*isValid)(const QByteArray &));

    // Chat
    void streamChat(const QString &prompt, const std::optional<QString> &fileContent,
                    const QList<ContextItem> &contextItems, const QList<ContextItem> &workspaceContextItems);
    LoopbackHttpStream::Headers streamHeaders() const;
    void onChatHead();
    void onChatData();
    void onChatFinished();
    void handleStreamEvent(QByteArrayView line);
    void finishGeneration();
    void startCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                         const std::shared_ptr<TokenAccumulator> &accumulator,
                         const std::shared_ptr<QPromise<CompletionResult>> &promise);

    Config m_config;
    QNetworkAccessManager *m_network = nullptr;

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
    QProcess *m_serverProcess = nullptr;
    // The bearer token of the server we launched; empty while none of ours runs, and then no
    // request leaves the service (whatever answers on the port is not ours).
    QString m_token;
    quint64 m_nextTaskId = 0;
    quint64 m_startupTaskId = 0;     // 0: no start-up poll
    quint64 m_suggestionsTaskId = 0; // 0: no suggestions task
    QPointer<QNetworkReply> m_suggestionsReply;
    std::unique_ptr<Generation> m_generation;
    // Session files this process read or wrote whole; others are checked before overwriting.
    QSet<QString> m_trustedSessionFiles;
};
