/*
 * Sends chat prompts and one-shot completion prompts to the companion server's chat completions
 * endpoint, and turns its event stream into signals or a future. send starts one Generation
 * holding the answer id, the text so far, the first failure and a promise. Token events grow the
 * text, and answerChanged is emitted at most once per 50 ms. Refusal, stream end and cancel all
 * lead to finish, which emits the final text or failure and answerEnded and then resolves the
 * promise. complete runs apart from m_generation: it feeds tokens into a shared TokenAccumulator
 * and resolves its own future with an optional error.
 */
#include "ChatStreamer.h"

#include "CompanionClient.h"
#include "Foundation/TokenAccumulator.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QThread>

#include <cstdio>

namespace {
// Minimum gap between answerChanged emissions while tokens stream, so the bubble is not redrawn
// for every token.
constexpr auto kDisplayInterval = std::chrono::milliseconds(50);
const QString kCompletionsPath = QStringLiteral("/v1/chat/completions");
} // namespace

ChatStreamer::ChatStreamer(CompanionClient &client, QObject *parent)
    : QObject(parent), m_client(client)
{
    // Single-shot: a pending trailing update fires once and is started again only by a later
    // token.
    m_displayTimer.setSingleShot(true);
    connect(&m_displayTimer, &QTimer::timeout, this, &ChatStreamer::showAnswer);
}

void ChatStreamer::showAnswer()
{
    m_displayTimer.stop();
    // The timer can still fire after finish has taken the generation; then there is nothing to
    // show.
    if (!m_generation)
        return;
    emit answerChanged(m_generation->answerId, m_generation->answerText);
    // The time is recorded after emitting, so the next token measures its 50 ms from this display.
    m_generation->lastDisplayUpdate = std::chrono::steady_clock::now();
}

ChatStreamer::~ChatStreamer()
{
    // A generation still running at destruction resolves its future with true, so the future
    // returned by send finishes; no answer signals are emitted.
    if (m_generation && m_generation->done) {
        m_generation->done->addResult(true);
        m_generation->done->finish();
    }
}

QString ChatStreamer::connectionFailedText(const QString &error)
{
    // Qt's transfer errors ("Connection closed") end without the full stop of a sentence.
    QString sentence = error.trimmed();
    // Empty text gets no full stop; "Connection closed" becomes "Connection closed." before it
    // goes into the message.
    if (!sentence.isEmpty() && !sentence.endsWith(u'.') && !sentence.endsWith(u'!') && !sentence.endsWith(u'?'))
        sentence += u'.';
    return tr("Connection failed: %1\nMake sure the local server is built and running.").arg(sentence);
}

QJsonObject ChatStreamer::requestBody(const QString &prompt, const std::optional<QString> &fileContent,
                                      const QList<ContextItem> &contextItems,
                                      const QList<ContextItem> &workspaceContextItems, const QList<ChatMessage> &history,
                                      double temperature, double topP)
{
    const auto items = [](const QList<ContextItem> &list) {
        QJsonArray array;
        for (const ContextItem &item : list)
            array.append(item.toJson());
        return array;
    };
    // Only prompt, temperature and top_p are always present; each list key is added only when it
    // has entries, so the server sees no difference between an empty list and no list.
    QJsonObject body{{QStringLiteral("prompt"), prompt}};
    // A document that is present but empty is still sent as an empty file_content, unlike an
    // absent one.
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

QString ChatStreamer::contextLine(const ContextStats &stats)
{
    const QString where = stats.activeDocumentChars > 0 ? tr("document") : tr("no document");
    const qint64 sources = stats.attachedContextCount + stats.workspaceContextCount;
    QString tokens;
    // Below 1000 the count is shown as it is, for example "~842 tokens"; from 1000 on it is shown
    // in thousands with one decimal, so 12345 becomes "12.3K".
    if (stats.estimatedInputTokens < 1000) {
        tokens = QString::number(stats.estimatedInputTokens);
    } else {
        // C's printf, not QString::number: the two round ties differently.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1fK", double(stats.estimatedInputTokens) / 1000.0);
        tokens = QString::fromLatin1(buffer);
    }
    return tr("Using %1 + %2 sources \u00b7 ~%3 tokens").arg(where).arg(sources).arg(tokens);
}

std::optional<QUuid> ChatStreamer::answerId() const
{
    if (!m_generation)
        return std::nullopt;
    return m_generation->answerId;
}

// ---------------------------------------------------------------------------------------------
// Chat

QFuture<bool> ChatStreamer::send(const QUuid &answerId, const QString &prompt, const std::optional<QString> &fileContent,
                                 const QList<ContextItem> &contextItems, const QList<ContextItem> &workspaceContextItems,
                                 const QList<ChatMessage> &history)
{
    // Any earlier generation is replaced; signals from its stream are then dropped by the sender
    // checks in the slots.
    m_generation = std::make_unique<Generation>();
    // The promise is shared so that finish and the destructor can still resolve it after
    // m_generation has been moved out; it resolves with true in both places, and failures are
    // reported through answerMarked.
    auto done = std::make_shared<QPromise<bool>>();
    done->start();
    m_generation->done = done;
    m_generation->answerId = answerId;
    QFuture<bool> future = done->future();

    // Chat uses temperature 0.7 and top_p 0.9; complete uses 0.3 with the same top_p.
    const QJsonObject body = requestBody(prompt, fileContent, contextItems, workspaceContextItems, history, 0.7, 0.9);
    CompanionEventStream *stream = m_client.openEventStream(kCompletionsPath, body, CompanionClient::chatTimeoutMs,
                                                            CompanionEventStream::Mode::chat, this);
    // No stream: finish runs at once, so the returned future is already finished, and the bubble
    // shows the not-running text as an error.
    if (!stream) {
        m_generation->failure = connectionFailedText(CompanionClient::notRunningText());
        finish();
        return future;
    }
    m_generation->stream = stream;
    connect(stream, &CompanionEventStream::eventReceived, this, &ChatStreamer::onEvent);
    connect(stream, &CompanionEventStream::refused, this, &ChatStreamer::onRefused);
    connect(stream, &CompanionEventStream::finished, this, &ChatStreamer::onFinished);
    return future;
}

void ChatStreamer::onRefused(int status)
{
    // Signals from a stream that is no longer the current generation's are dropped by comparing
    // the sender with it.
    if (!m_generation || sender() != m_generation->stream)
        return;
    m_generation->stream->deleteLater();
    // If nothing had arrived yet, finish shows this text as an error bubble; otherwise it marks
    // the partial answer with it.
    m_generation->failure = tr("Server error: Status code %1").arg(status);
    finish();
}

void ChatStreamer::onEvent(const ChatStreamEvent &event)
{
    if (!m_generation || sender() != m_generation->stream)
        return;
    Generation &g = *m_generation;
    switch (event.kind) {
    case ChatStreamEvent::Kind::ignored:
    case ChatStreamEvent::Kind::done:
        return;
    case ChatStreamEvent::Kind::token: {
        // Text always accumulates; only the display is throttled. For tokens at 0, 20 and 30 ms,
        // the first is shown at once, the second starts a 30 ms timer, and the third finds the
        // timer running and is included when it fires at 50 ms.
        g.answerText += event.text;
        const auto now = std::chrono::steady_clock::now();
        if (!g.lastDisplayUpdate || now - *g.lastDisplayUpdate >= kDisplayInterval) {
            showAnswer();
        } else if (!m_displayTimer.isActive()) {
            const auto wait = kDisplayInterval - (now - *g.lastDisplayUpdate);
            // Rounded up to whole milliseconds, so the timer never fires before the full 50 ms
            // have passed.
            m_displayTimer.start(int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        }
        return;
    }
    case ChatStreamEvent::Kind::context:
        emit contextStatusChanged(contextLine(event.stats));
        return;
    case ChatStreamEvent::Kind::error:
        // Only the first error event is kept as the failure; every error event still updates the
        // status line.
        if (g.failure.isEmpty())
            g.failure = event.text;
        emit contextStatusChanged(tr("AI error: ") + event.text);
        return;
    }
}

void ChatStreamer::onFinished()
{
    if (!m_generation || sender() != m_generation->stream)
        return;
    CompanionEventStream *stream = m_generation->stream;
    // deleteLater rather than delete: the stream sent the signal being handled and is read again
    // just below.
    stream->deleteLater();
    // A transfer failure, or an end without "[DONE]" that the server did not explain with an
    // error event, means the answer is not known to be whole: what came stays, marked as cut off.
    if ((stream->isTransportError() || (!stream->sawDone() && !stream->sawErrorEvent())) && m_generation->failure.isEmpty())
        m_generation->failure = connectionFailedText(stream->errorString());
    finish();
}

void ChatStreamer::cancel()
{
    if (!m_generation)
        return;
    if (CompanionEventStream *stream = m_generation->stream) {
        stream->abort();
        stream->deleteLater();
    }
    emit contextStatusChanged(tr("Generation stopped"));
    // Stopped by the user: what came is the answer; with nothing yet, the bubble says so.
    if (m_generation->answerText.isEmpty() && m_generation->failure.isEmpty())
        m_generation->failure = tr("Generation stopped.");
    finish();
}

void ChatStreamer::finish()
{
    // Taken out first, so that an observer of isGeneratingChanged may start the next answer.
    const std::unique_ptr<Generation> g = std::move(m_generation);
    // A pending throttled update is dropped; the final text is emitted below instead.
    m_displayTimer.stop();
    // Failure with no text gives an error bubble carrying the failure text; text plus failure
    // emits the text and then marks it cut off with the failure as the reason; text alone just
    // emits it; with neither, only answerEnded follows.
    if (!g->failure.isEmpty() && g->answerText.isEmpty()) {
        // Nothing of the answer came: the bubble shows the failure itself.
        emit answerChanged(g->answerId, g->failure);
        emit answerMarked(g->answerId, QString(), true);
    } else {
        if (!g->answerText.isEmpty())
            emit answerChanged(g->answerId, g->answerText);
        if (!g->failure.isEmpty())
            emit answerMarked(g->answerId, g->failure, false);
    }
    // Emitted before the promise is resolved.
    emit answerEnded();
    if (g->done) {
        g->done->addResult(true);
        g->done->finish();
    }
}

// ---------------------------------------------------------------------------------------------
// One-shot completion

QFuture<CompletionResult> ChatStreamer::complete(const QString &prompt, const std::optional<QString> &fileContent,
                                                 const std::shared_ptr<TokenAccumulator> &accumulator)
{
    // Each completion gets its own promise and stream and never touches m_generation, so a
    // completion can run alongside a chat answer.
    auto promise = std::make_shared<QPromise<CompletionResult>>();
    promise->start();
    QFuture<CompletionResult> future = promise->future();
    // The network client lives on this object's thread; callers on other threads are queued.
    if (QThread::currentThread() == thread()) {
        // On the object's own thread, the request is opened before complete returns.
        startCompletion(prompt, fileContent, accumulator, promise);
    } else {
        QMetaObject::invokeMethod(
            this, [=, this] { startCompletion(prompt, fileContent, accumulator, promise); }, Qt::QueuedConnection);
    }
    return future;
}

void ChatStreamer::startCompletion(const QString &prompt, const std::optional<QString> &fileContent,
                                   const std::shared_ptr<TokenAccumulator> &accumulator,
                                   const std::shared_ptr<QPromise<CompletionResult>> &promise)
{
    const auto fail = [promise](const QString &domain, int code, const QString &description) {
        promise->addResult(CompletionResult{ServiceError{domain, code, description}});
        promise->finish();
    };
    // The caller may cancel before a queued start runs; then no request is opened.
    if (promise->isCanceled()) {
        fail(QStringLiteral("Network"), -999, QStringLiteral("The request was cancelled."));
        return;
    }
    // No attached items, workspace items or history: only the prompt and the optional document, at
    // the lower temperature of 0.3.
    const QJsonObject body = requestBody(prompt, fileContent, {}, {}, {}, 0.3, 0.9);
    CompanionEventStream *stream = m_client.openEventStream(kCompletionsPath, body, CompanionClient::chatTimeoutMs,
                                                            CompanionEventStream::Mode::completion, this);
    if (!stream) {
        fail(QStringLiteral("Network"), -1004, CompanionClient::notRunningText());
        return;
    }
    // ended lets finishWith act only once: refusal, stream end and cancellation can each call it,
    // and the promise takes exactly one result.
    auto ended = std::make_shared<bool>(false);
    const auto finishWith = [promise, stream, ended](std::optional<ServiceError> error) {
        if (*ended)
            return;
        *ended = true;
        stream->abort();
        stream->deleteLater();
        promise->addResult(CompletionResult{error});
        promise->finish();
    };
    connect(stream, &CompanionEventStream::eventReceived, this, [accumulator](const ChatStreamEvent &event) {
        if (event.kind == ChatStreamEvent::Kind::token)
            accumulator->append(event.text);
    });
    connect(stream, &CompanionEventStream::refused, this, [finishWith](int status) {
        finishWith(ServiceError{QStringLiteral("LocalAIService"), -2,
                                QStringLiteral("Server returned status code %1").arg(status)});
    });
    connect(stream, &CompanionEventStream::finished, this, [stream, finishWith] {
        // An empty error string counts as success; a non-empty one is a network error when the
        // transfer failed, and otherwise marks a stream that ended without completing.
        if (stream->errorString().isEmpty())
            finishWith(std::nullopt);
        else if (stream->isTransportError())
            finishWith(ServiceError{QStringLiteral("Network"), -1001, stream->errorString()});
        else
            // Without "[DONE]" the answer may be cut short; a partial rephrasing must not replace text.
            finishWith(ServiceError{QStringLiteral("LocalAIService"), -3, stream->errorString()});
    });

    // Cancelling the caller's future ends the request.
    auto *watcher = new QFutureWatcher<CompletionResult>(stream);
    // The watcher is parented to the stream and is deleted with it; cancelling the caller's future
    // finishes the request with a cancellation error, which ended ignores if a result has already
    // been added.
    connect(watcher, &QFutureWatcher<CompletionResult>::canceled, stream, [finishWith] {
        finishWith(ServiceError{QStringLiteral("Network"), -999, QStringLiteral("The request was cancelled.")});
    });
    // The future is set only after the slot is connected, so the canceled signal reaches it.
    watcher->setFuture(promise->future());
}
