/*
 * Reads a streamed answer reply line by line, decodes each "data:" line into a ChatStreamEvent and
 * decides how and with what error the stream ends. The reply's metaDataChanged, readyRead and
 * finished signals drive onHead, onReadyRead and onFinished; the bytes go through the
 * StreamLineReader, whose callback handleLine returns false to stop feeding. m_ended is the shared
 * guard: abort(), end() and a refusal set it, and every handler checks it after each step that can
 * emit, since a connected slot may itself abort the stream.
 */
#include "CompanionEventStream.h"

#include "CompanionReply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QTimer>

#include <cmath>
#include <optional>

namespace {

QByteArrayView trimBlanks(QByteArrayView bytes)
{
    qsizetype start = 0;
    qsizetype end = bytes.size();
    // Only spaces and tabs are trimmed, so "data: [DONE] " still counts as the end marker.
    while (start < end && (bytes[start] == ' ' || bytes[start] == '\t'))
        ++start;
    while (end > start && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t'))
        --end;
    return bytes.sliced(start, end - start);
}

// JSON numbers arrive as doubles; only whole values pass, so 4096 and 4096.0 give 4096, while
// 4096.5, a string or a missing key give nullopt.
std::optional<qint64> integerMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::trunc(number) != number)
        return std::nullopt;
    return qint64(number);
}

// The JSON after the prefix, decoded as a token, then as context statistics, then as an error.
ChatStreamEvent decodeEvent(QByteArrayView json)
{
    ChatStreamEvent event;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    // Malformed JSON or a non-object decodes as an ignored event rather than an error.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return event;
    const QJsonObject object = document.object();

    // The token key is checked first, so an object holding both token and error reads as a token.
    const QJsonValue token = object.value(QStringLiteral("token"));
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
        // All six figures must be whole numbers; a context object short of one falls through to
        // the error check and is otherwise ignored.
        if (window && input && chars && attached && workspace && history) {
            event.kind = ChatStreamEvent::Kind::context;
            event.stats = {*window, *input, *chars, *attached, *workspace, *history};
            return event;
        }
    }
    const QJsonValue message = object.value(QStringLiteral("error"));
    if (message.isString()) {
        event.kind = ChatStreamEvent::Kind::error;
        event.text = message.toString();
    }
    return event;
}

} // namespace

CompanionEventStream::CompanionEventStream(QNetworkReply *reply, Mode mode, QObject *parent)
    : QObject(parent), m_reply(reply), m_mode(mode)
{
    reply->setParent(this);
    connect(reply, &QNetworkReply::metaDataChanged, this, &CompanionEventStream::onHead);
    connect(reply, &QIODevice::readyRead, this, &CompanionEventStream::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &CompanionEventStream::onFinished);
}

CompanionEventStream::~CompanionEventStream()
{
    abort();
}

ChatStreamEvent CompanionEventStream::parseLine(QByteArrayView line, Mode mode)
{
    // In chat mode both "data:{...}" and "data: {...}" pass, since the JSON parser skips the
    // leading blank; completion mode ignores the first form.
    const QByteArrayView prefix = mode == Mode::chat ? QByteArrayView("data:") : QByteArrayView("data: ");
    if (!line.startsWith(prefix))
        return {};
    const QByteArrayView rest = line.sliced(prefix.size());
    if (trimBlanks(rest) == "[DONE]")
        return {ChatStreamEvent::Kind::done, {}, {}};
    ChatStreamEvent event = decodeEvent(rest);
    // The one-shot reader keeps errors too: the server's reason for not answering is what the user
    // needs to see.
    if (mode == Mode::completion && event.kind == ChatStreamEvent::Kind::context)
        return {};
    return event;
}

void CompanionEventStream::abort()
{
    // m_ended is set first so handlers still queued do nothing; the disconnect keeps the reply's
    // own finished from reaching onFinished, and cancel() marks the reply so its error reads as
    // cancelled.
    m_ended = true;
    if (QNetworkReply *reply = m_reply) {
        reply->disconnect(this);
        CompanionReply::cancel(reply);
        reply->deleteLater();
        m_reply = nullptr;
    }
}

void CompanionEventStream::onHead()
{
    // onHead also runs from onReadyRead and onFinished; m_headSeen makes the repeat calls
    // harmless.
    if (m_headSeen || !m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status yet nothing is recorded, so a later call tries again.
    if (!status.isValid())
        return;
    m_headSeen = true;
    m_status = status.toInt();
    if (m_status != 200) {
        // A refusal: its body is not read. The reply is ended once its own signal is done:
        // aborting it from inside metaDataChanged makes it report a second error.
        m_ended = true;
        QNetworkReply *reply = m_reply;
        reply->disconnect(this);
        m_reply = nullptr;
        // The reply is the timer's context, so if it is deleted first (it is a child of this
        // stream) the deferred cancel is simply dropped.
        QTimer::singleShot(0, reply, [reply] {
            CompanionReply::cancel(reply);
            reply->deleteLater();
        });
        // Emitted only after the stream is marked ended and has let go of the reply, so a slot
        // sees it finished.
        emit refused(m_status);
    }
}

bool CompanionEventStream::handleLine(QByteArrayView line)
{
    const ChatStreamEvent event = parseLine(line, m_mode);
    switch (event.kind) {
    case ChatStreamEvent::Kind::ignored:
        return true;
    case ChatStreamEvent::Kind::done:
        // In completion mode returning false stops the reader, and onReadyRead then ends the
        // stream with no error.
        m_sawDone = true;
        // The one-shot reader stops here; the chat reads on to the end of the body.
        return m_mode == Mode::chat;
    case ChatStreamEvent::Kind::error:
        // The last error text is kept to explain a stream that ends without "[DONE]".
        m_sawErrorEvent = true;
        m_serverError = event.text;
        break;
    case ChatStreamEvent::Kind::token:
    case ChatStreamEvent::Kind::context:
        break;
    }
    emit eventReceived(event);
    // A slot of eventReceived may have called abort(); returning false then stops feeding the rest
    // of the bytes.
    return !m_ended;
}

void CompanionEventStream::onReadyRead()
{
    if (m_ended || !m_reply)
        return;
    // The head is checked before any bytes are read, so a refusal's body is never parsed.
    onHead();
    if (m_ended)
        return;
    const QByteArray bytes = m_reply->readAll();
    const bool goOn = m_lines.feed(bytes, [this](QByteArrayView line) { return handleLine(line); });
    if (m_ended)
        return;
    // In chat mode handleLine never returns false on "[DONE]", so this clean end only happens in
    // completion mode.
    if (!goOn && m_sawDone)
        end(QString(), false);
}

void CompanionEventStream::onFinished()
{
    if (m_ended || !m_reply)
        return;
    onHead();
    if (m_ended)
        return;
    QNetworkReply *reply = m_reply;
    // Bytes still buffered are read before the outcome is judged, so a late "[DONE]" counts.
    if (reply->bytesAvailable() > 0)
        onReadyRead();
    if (m_ended)
        return;
    // A transfer error wins even after "[DONE]" in chat mode, and is flagged as transport.
    if (reply->error() != QNetworkReply::NoError) {
        end(CompanionReply::describeError(reply), true);
        return;
    }
    // The transfer finished without error but gave no HTTP status.
    if (!m_headSeen) {
        end(QStringLiteral("The server sent no answer."), true);
        return;
    }
    // The last line counts even without a line end.
    m_lines.finish([this](QByteArrayView line) { return handleLine(line); });
    if (m_ended)
        return;
    // A chat stream of tokens that closes without "[DONE]" ends with the server's last error text,
    // or else with the incomplete-answer text, and is not a transport error.
    if (m_sawDone)
        end(QString(), false);
    else
        end(m_serverError.isEmpty() ? QStringLiteral("The answer ended before it was complete.") : m_serverError, false);
}

void CompanionEventStream::end(const QString &error, bool transport)
{
    m_error = error;
    m_transportError = transport;
    // The reply is let go of before finished is emitted, so slots see the stream fully ended.
    abort();
    emit finished();
}
