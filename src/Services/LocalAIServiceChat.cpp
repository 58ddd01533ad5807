// Chat streaming and the one-shot completion of LocalAIService.
#include "LocalAIService.h"

#include "LocalAIServiceInternal.h"
#include "Foundation/StreamLineReader.h"
#include "Foundation/TokenAccumulator.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

void finishPromise(const std::shared_ptr<QPromise<bool>> &promise)
{
    // Resolves a sendMessage future with true. Every send that passed the refusal check ends this
    // way, whatever became of the answer.
    promise->addResult(true);
    promise->finish();
}

QString connectionFailedText(const QString &error)
{
    // Becomes the whole answer text when the connection fails or no token is known, replacing
    // anything streamed.
    return QStringLiteral("Connection failed: %1\nMake sure the local server is built and running.").arg(error);
}

// Throttle for streamed tokens: the displayed message is refreshed at most this often.
constexpr auto kDisplayInterval = std::chrono::milliseconds(50);

QByteArrayView trimBlanks(QByteArrayView bytes)
{
    qsizetype start = 0;
    qsizetype end = bytes.size();
    // Only spaces and tabs are stripped from both ends, so "data:  [DONE]\t" still matches; other
    // whitespace is kept.
    while (start < end && (bytes[start] == ' ' || bytes[start] == '\t'))
        ++start;
    while (end > start && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t'))
        --end;
    return bytes.sliced(start, end - start);
}

std::optional<qint64> integerMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // JSON numbers arrive as doubles. A fractional value such as 12.5 is refused, while 12.0
    // yields 12.
    if (std::trunc(number) != number)
        return std::nullopt;
    return qint64(number);
}

// The JSON after "data:", decoded as a token, then as context statistics, then as an error.
ChatStreamEvent decodeEvent(QByteArrayView json)
{
    ChatStreamEvent event;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    // On malformed JSON or a non-object, the event is returned as it was default-constructed.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return event;
    const QJsonObject object = document.object();

    const QJsonValue token = object.value(QStringLiteral("token"));
    // A string "token" wins even when the object also carries "context" or "error".
    if (token.isString()) {
        event.kind = ChatStreamEvent::Kind::token;
        event.text = token.toString();
        return event;
    }
    const QJsonValue context = object.value(QStringLiteral("context"));
    if (context.isObject()) {
        const QJsonObject stats = context.toObject();
        const auto window = integerMember(stats, QStringLiteral("context_window_tokens"));
        const auto input = integerMember(stats, QStringLiteral("estimated_input_tokens"));
        const auto chars = integerMember(stats, QStringLiteral("active_document_chars"));
        const auto attached = integerMember(stats, QStringLiteral("attached_context_count"));
        const auto workspace = integerMember(stats, QStringLiteral("workspace_context_count"));
        const auto history = integerMember(stats, QStringLiteral("history_message_count"));
        // Statistics count only when all six members are whole numbers. One missing or fractional
        // member falls through to the error check.
        if (window && input && chars && attached && workspace && history) {
            event.kind = ChatStreamEvent::Kind::context;
            event.stats = {*window, *input, *chars, *attached, *workspace, *history};
            return event;
        }
    }
    const QJsonValue message = object.value(QStringLiteral("error"));
    // If there is no token, no complete statistics and no string error, the default event comes
    // back.
    if (message.isString()) {
        event.kind = ChatStreamEvent::Kind::error;
        event.text = message.toString();
    }
    return event;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Wire format

QJsonObject LocalAIService::chatRequestBody(const QString &prompt, const std::optional<QString> &fileContent,
                                            const QList<ContextItem> &contextItems,
                                            const QList<ContextItem> &workspaceContextItems,
                                            const QList<ChatMessage> &history, double temperature, double topP)
{
    const auto items = [](const QList<ContextItem> &list) {
        QJsonArray array;
        for (const ContextItem &item : list)
            array.append(item.toJson());
        return array;
    };
    // Optional parts are omitted rather than sent empty. There is no "file_content" without a
    // document, and no item arrays or "history" for empty lists; the sampling values are always
    // sent.
    QJsonObject body{{QStringLiteral("prompt"), prompt}};
    if (fileContent)
        body.insert(QStringLiteral("file_content"), *fileContent);
    if (!contextItems.isEmpty())
        body.insert(QStringLiteral("context_items"), items(contextItems));
    if (!workspaceContextItems.isEmpty())
        body.insert(QStringLiteral("workspace_context_items"), items(workspaceContextItems));
    if (!history.isEmpty()) {
        QJsonArray array;
        for (const ChatMessage &message : history)
            array.append(QJsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.content}});
        body.insert(QStringLiteral("history"), array);
    }
    body.insert(QStringLiteral("temperature"), temperature);
    body.insert(QStringLiteral("top_p"), topP);
    return body;
}

ChatStreamEvent LocalAIService::parseChatLine(QByteArrayView line)
{
    // Accepts "data:" with or without a following space, and the JSON parser skips the space that
    // sliced(5) keeps. Any other line returns the default event.
    if (!line.startsWith("data:"))
        return {};
    // A padded marker such as "data: [DONE] " also ends the stream.
    if (trimBlanks(line.sliced(5)) == "[DONE]")
        return {ChatStreamEvent::Kind::done, {}, {}};
    return decodeEvent(line.sliced(5));
}

ChatStreamEvent LocalAIService::parseCompletionLine(QByteArrayView line)
{
    // Stricter than parseChatLine: the space after "data:" is required, so "data:{...}" is
    // dropped.
    if (!line.startsWith("data: "))
        return {};
    if (trimBlanks(line.sliced(6)) == "[DONE]")
        return {ChatStreamEvent::Kind::done, {}, {}};
    ChatStreamEvent event = decodeEvent(line.sliced(6));
    // Context and error events are dropped as well; only tokens reach a completion.
    if (event.kind != ChatStreamEvent::Kind::token)
        return {};
    return event;
}

QString LocalAIService::contextLine(const ContextStats &stats)
{
    // Example: 0 document chars, 2 attached and 1 workspace item, and 1340 estimated tokens give
    // "Using no document + 3 sources · ~1.3K tokens". 999 tokens stay "999".
    const QString where = stats.activeDocumentChars > 0 ? QStringLiteral("document") : QStringLiteral("no document");
    const qint64 sources = stats.attachedContextCount + stats.workspaceContextCount;
    QString tokens;
    if (stats.estimatedInputTokens < 1000) {
        tokens = QString::number(stats.estimatedInputTokens);
    } else {
        // C's printf, not QString::number: the two round ties differently.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1fK", double(stats.estimatedInputTokens) / 1000.0);
        tokens = QString::fromLatin1(buffer);
    }
    return QStringLiteral("Using %1 + %2 sources \u00b7 ~%3 tokens").arg(where).arg(sources).arg(tokens);
}

// ---------------------------------------------------------------------------------------------
// Chat

QFuture<bool> LocalAIService::sendMessage(const QString &prompt, const std::optional<QString> &fileContent,
                                          const QList<ContextItem> &contextItems,
                                          const QList<ContextItem> &workspaceContextItems)
{
    if (m_isGenerating || !m_isServerRunning)
        return QtFuture::makeReadyFuture(false);
    // The promise exists before streaming starts because streamChat may end the generation before
    // it returns.
    auto done = std::make_shared<QPromise<bool>>();
    done->start();
    QFuture<bool> future = done->future();
    setIsGenerating(true);
    streamChat(prompt, fileContent, contextItems, workspaceContextItems);
    // If streamChat already ended the generation (no token), m_generation is null and the future
    // resolves here. Otherwise finishGeneration resolves it later.
    if (m_generation)
        m_generation->done = done;
    else
        finishPromise(done);
    return future;
}

void LocalAIService::streamChat(const QString &prompt, const std::optional<QString> &fileContent,
                                const QList<ContextItem> &contextItems,
                                const QList<ContextItem> &workspaceContextItems)
{
    // Replaces any earlier Generation. Only sendMessage's isGenerating check keeps two from
    // overlapping.
    m_generation = std::make_unique<Generation>();

    QList<ChatMessage> messages = m_chatMessages;
    messages.append(ChatMessage::make(QStringLiteral("user"), prompt));
    setChatMessages(messages);
    if (m_activeFileURL)
        saveSession(*m_activeFileURL);

    const ChatMessage answer = ChatMessage::make(QStringLiteral("assistant"), QString());
    m_generation->answerId = answer.id;
    messages = m_chatMessages;
    messages.append(answer);
    setChatMessages(messages);

    // Everything but the last two messages: the new prompt (sent as "prompt") and the empty
    // answer. With 6 messages that is the first 4.
    const QList<ChatMessage> history = messages.mid(0, messages.size() - 2);
    const QJsonObject body = chatRequestBody(prompt, fileContent, contextItems, workspaceContextItems, history, 0.7, 0.9);

    // Without a token no request is made. The failure text becomes the answer, and the generation
    // ends before sendMessage stores its promise.
    if (m_token.isEmpty()) {
        m_generation->answerText = connectionFailedText(LocalAIText::serverNotRunning());
        finishGeneration();
        return;
    }
    auto *stream = new LoopbackHttpStream(this);
    m_generation->stream = stream;
    connect(stream, &LoopbackHttpStream::headReceived, this, &LocalAIService::onChatHead);
    connect(stream, &LoopbackHttpStream::bodyReceived, this, &LocalAIService::onChatData);
    connect(stream, &LoopbackHttpStream::finished, this, &LocalAIService::onChatFinished);
    stream->post(m_config.serverPort, "/v1/chat/completions", streamHeaders(),
                 QJsonDocument(body).toJson(QJsonDocument::Compact), LocalAIText::chatTimeoutMs);
}

LoopbackHttpStream::Headers LocalAIService::streamHeaders() const
{
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + m_token.toLatin1()}};
}

void LocalAIService::onChatHead()
{
    // Signals from a stream other than the current generation's, such as one already cancelled,
    // are ignored.
    if (!m_generation || sender() != m_generation->stream)
        return;
    const int status = m_generation->stream->status();
    if (status == 200)
        return;
    // A refusal: its body is not read.
    m_generation->stream->abort();
    m_generation->stream->deleteLater();
    // Written straight into the message while answerText stays empty, so finishGeneration leaves
    // this text in place.
    updateMessage(m_generation->answerId, QStringLiteral("Server error: Status code %1").arg(status));
    finishGeneration();
}

void LocalAIService::onChatData()
{
    if (!m_generation || sender() != m_generation->stream)
        return;
    // takeBody drains the bytes received so far. Lines are handled as they complete, and an
    // unfinished line waits for the next chunk or for finish.
    m_generation->lines.feed(m_generation->stream->takeBody(), [this](QByteArrayView line) {
        handleStreamEvent(line);
        return true;
    });
}

void LocalAIService::onChatFinished()
{
    if (!m_generation || sender() != m_generation->stream)
        return;
    LoopbackHttpStream *stream = m_generation->stream;
    stream->deleteLater();
    if (!stream->errorString().isEmpty()) {
        // A broken connection replaces whatever arrived: the answer is not known to be whole.
        m_generation->answerText = connectionFailedText(stream->errorString());
    } else {
        // The last line counts even without a line end.
        m_generation->lines.finish([this](QByteArrayView line) {
            handleStreamEvent(line);
            return true;
        });
    }
    // Reached on both paths, so the final text is written and the sendMessage future resolved.
    finishGeneration();
}

void LocalAIService::handleStreamEvent(QByteArrayView line)
{
    const ChatStreamEvent event = parseChatLine(line);
    Generation &g = *m_generation;
    switch (event.kind) {
    case ChatStreamEvent::Kind::ignored:
    // "[DONE]" ends nothing here; the generation ends only when the stream finishes.
    case ChatStreamEvent::Kind::done:
        return;
    case ChatStreamEvent::Kind::token: {
        g.answerText += event.text;
        const auto now = std::chrono::steady_clock::now();
        // The first token shows at once and later ones at most every 50 ms. Tokens at 0, 20, 40
        // and 60 ms refresh the message at 0 and 60 ms; text in between shows at the next refresh
        // or in finishGeneration.
        if (!g.lastDisplayUpdate || now - *g.lastDisplayUpdate >= kDisplayInterval) {
            updateMessage(g.answerId, g.answerText);
            g.lastDisplayUpdate = now;
        }
        return;
    }
    case ChatStreamEvent::Kind::context:
        setContextStatus(contextLine(event.stats));
        return;
    case ChatStreamEvent::Kind::error:
        // An error becomes the answer only when no tokens came. Otherwise the partial answer is
        // kept, and the error shows only in the status line.
        if (g.answerText.isEmpty())
            g.answerText = event.text;
        setContextStatus(QStringLiteral("AI error: ") + event.text);
        return;
    }
}

void LocalAIService::cancelGeneration()
{
    if (!m_generation)
        return;
    // Checked because the generation exists before its stream is created.
    if (LoopbackHttpStream *stream = m_generation->stream) {
        stream->abort();
        stream->deleteLater();
    }
    setContextStatus(QStringLiteral("Generation stopped"));
    // Arrived text is kept; the placeholder is used only when nothing came.
    if (m_generation->answerText.isEmpty())
        m_generation->answerText = QStringLiteral("Generation stopped.");
    finishGeneration();
}

void LocalAIService::finishGeneration()
{
    // Taken out first, so that an observer of isGeneratingChanged may start the next answer.
    const std::unique_ptr<Generation> g = std::move(m_generation);
    // Requires a running generation. The final write carries every token, including those held
    // back by the throttle. An empty answerText leaves the message as it is, for example a
    // server-error text.
    if (!g->answerText.isEmpty())
        updateMessage(g->answerId, g->answerText);
    setIsGenerating(false);
    if (m_activeFileURL)
        saveSession(*m_activeFileURL);
    // The sendMessage future resolves last, after the session save has been queued.
    if (g->done)
        finishPromise(g->done);
}

void LocalAIService::updateMessage(const QUuid &id, const QString &content)
{
    for (qsizetype i = 0; i < m_chatMessages.size(); ++i) {
        if (m_chatMessages.at(i).id == id) {
            // A copy is edited and published through setChatMessages, so both chatMessagesChanged
            // and messageContentChanged fire. An unknown id changes nothing.
            QList<ChatMessage> messages = m_chatMessages;
            messages[i].content = content;
            setChatMessages(messages);
            emit messageContentChanged(id, content);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One-shot completion

QFuture<CompletionResult> LocalAIService::streamCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                                                           const std::shared_ptr<TokenAccumulator> &accumulator)
{
    auto promise = std::make_shared<QPromise<CompletionResult>>();
    promise->start();
    QFuture<CompletionResult> future = promise->future();
    // Streams are made as children of the service, so a call from another thread is queued onto
    // the service's thread with the arguments captured by value.
    if (QThread::currentThread() == thread()) {
        startCompletion(prompt, fileContent, accumulator, promise);
    } else {
        QMetaObject::invokeMethod(
            this, [=, this] { startCompletion(prompt, fileContent, accumulator, promise); }, Qt::QueuedConnection);
    }
    return future;
}

void LocalAIService::startCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                                     const std::shared_ptr<TokenAccumulator> &accumulator,
                                     const std::shared_ptr<QPromise<CompletionResult>> &promise)
{
    const auto fail = [promise](const QString &domain, int code, const QString &description) {
        promise->addResult(CompletionResult{ServiceError{domain, code, description}});
        promise->finish();
    };
    // The caller may cancel before the queued start runs; the future then ends with a -999 error
    // and no request is made.
    if (promise->isCanceled()) {
        fail(QStringLiteral("Network"), -999, QStringLiteral("The request was cancelled."));
        return;
    }
    if (m_token.isEmpty()) {
        fail(QStringLiteral("Network"), -1004, LocalAIText::serverNotRunning());
        return;
    }
    // Sent without context items or history, at temperature 0.3.
    const QJsonObject body = chatRequestBody(prompt, fileContent, {}, {}, {}, 0.3, 0.9);
    auto *stream = new LoopbackHttpStream(this);
    auto lines = std::make_shared<StreamLineReader>();
    // lines, done and ended are shared by the handlers below, which outlive this call.
    auto done = std::make_shared<bool>(false);

    auto ended = std::make_shared<bool>(false);
    const auto finishWith = [promise, stream, ended](std::optional<ServiceError> error) {
        // The first outcome (bad status, completion, failure or cancel) fixes the result, and
        // later calls do nothing. It aborts the stream and schedules its deletion, which also
        // removes the watcher parented to it.
        if (*ended)
            return;
        *ended = true;
        stream->abort();
        stream->deleteLater();
        promise->addResult(CompletionResult{error});
        promise->finish();
    };
    // Only "data: " lines with tokens count, up to "[DONE]". False once "[DONE]" was read.
    const auto readLine = [accumulator, done](QByteArrayView line) {
        const ChatStreamEvent event = parseCompletionLine(line);
        if (event.kind == ChatStreamEvent::Kind::done) {
            *done = true;
            return false;
        }
        if (event.kind == ChatStreamEvent::Kind::token)
            accumulator->append(event.text);
        return true;
    };

    connect(stream, &LoopbackHttpStream::headReceived, this, [stream, finishWith] {
        // A non-200 status ends the request before its body is read; the error carries the code.
        if (stream->status() != 200)
            finishWith(ServiceError{QStringLiteral("LocalAIService"), -2,
                                    QStringLiteral("Server returned status code %1").arg(stream->status())});
    });
    connect(stream, &LoopbackHttpStream::bodyReceived, this, [stream, lines, done, readLine, finishWith] {
        lines->feed(stream->takeBody(), readLine);
        // Success is reported as soon as "[DONE]" arrives, without waiting for the connection to
        // close.
        if (*done)
            finishWith(std::nullopt);
    });
    connect(stream, &LoopbackHttpStream::finished, this, [stream, lines, done, readLine, finishWith] {
        // A transport error wins. Otherwise the buffered last line is read, and only a "[DONE]"
        // counts as complete.
        if (!stream->errorString().isEmpty()) {
            finishWith(ServiceError{QStringLiteral("Network"), -1001, stream->errorString()});
            return;
        }
        lines->finish(readLine);
        if (*done) {
            finishWith(std::nullopt);
            return;
        }
        // Without "[DONE]" the answer may be cut short; a partial rephrasing must not replace text.
        finishWith(ServiceError{QStringLiteral("LocalAIService"), -3,
                                QStringLiteral("The answer ended before it was complete.")});
    });
    stream->post(m_config.serverPort, "/v1/chat/completions", streamHeaders(),
                 QJsonDocument(body).toJson(QJsonDocument::Compact), LocalAIText::chatTimeoutMs);

    // Cancelling the caller's future ends the request.
    auto *watcher = new QFutureWatcher<CompletionResult>(stream);
    // A cancel after the result was set finds ended true and changes nothing.
    connect(watcher, &QFutureWatcher<CompletionResult>::canceled, stream, [finishWith] {
        finishWith(ServiceError{QStringLiteral("Network"), -999, QStringLiteral("The request was cancelled.")});
    });
    watcher->setFuture(promise->future());
}
