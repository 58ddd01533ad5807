#pragma once

#include "ChatMessage.h"
#include "CompanionEventStream.h"
#include "ContextItem.h"

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

class CompanionClient;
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

// The chat answer being generated (at most one) and the one-shot completions. The answer grows
// in its own message of the conversation, which the service keeps: the streamer reports each
// display update of that one message by answerChanged, and its end by answerEnded.
class ChatStreamer : public QObject {
    Q_OBJECT
public:
    explicit ChatStreamer(CompanionClient &client, QObject *parent = nullptr);
    ~ChatStreamer() override;

    // Starts the answer that grows in the message answerId; history holds the earlier turns.
    // The caller has already checked that one may start. The future finishes once the answer
    // has ended.
    QFuture<bool> send(const QUuid &answerId, const QString &prompt, const std::optional<QString> &fileContent,
                       const QList<ContextItem> &contextItems, const QList<ContextItem> &workspaceContextItems,
                       const QList<ChatMessage> &history);
    bool isRunning() const { return m_generation != nullptr; }
    // The id of the message the running answer grows in.
    std::optional<QUuid> answerId() const;
    // Stops the running answer, keeping what arrived ("Generation stopped").
    void cancel();

    QFuture<CompletionResult> complete(const QString &prompt, const std::optional<QString> &fileContent,
                                       const std::shared_ptr<TokenAccumulator> &accumulator);

    static QJsonObject requestBody(const QString &prompt, const std::optional<QString> &fileContent,
                                   const QList<ContextItem> &contextItems,
                                   const QList<ContextItem> &workspaceContextItems,
                                   const QList<ChatMessage> &history, double temperature, double topP);
    static QString contextLine(const ContextStats &stats);
    static QString connectionFailedText(const QString &error);

signals:
    // The content the answer's message shows now: its text so far, or the failure in its place.
    void answerChanged(const QUuid &id, const QString &content);
    // The answer did not arrive whole: cut off after part of it (cutOffReason), or its content
    // is our failure text (isError).
    void answerMarked(const QUuid &id, const QString &cutOffReason, bool isError);
    // The line under the prompt: the server's context figures, an error, "Generation stopped".
    void contextStatusChanged(const QString &status);
    // The answer has ended, whole or not; isRunning() is false by now.
    void answerEnded();

private:
    struct Generation {
        QPointer<CompanionEventStream> stream;
        QUuid answerId;
        QString answerText;
        std::optional<std::chrono::steady_clock::time_point> lastDisplayUpdate;
        // Why the answer did not arrive whole; empty while all is well.
        QString failure;
        std::shared_ptr<QPromise<bool>> done;
    };

    void onEvent(const ChatStreamEvent &event);
    void onRefused(int status);
    void onFinished();
    void finish();
    void showAnswer();
    void startCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                         const std::shared_ptr<TokenAccumulator> &accumulator,
                         const std::shared_ptr<QPromise<CompletionResult>> &promise);

    CompanionClient &m_client;
    std::unique_ptr<Generation> m_generation;
    // The trailing display update: text that came within the interval after the last update
    // is shown when the interval ends, not only with the next token.
    QTimer m_displayTimer;
};
