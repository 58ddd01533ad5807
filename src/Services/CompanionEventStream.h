#pragma once

#include "Foundation/StreamLineReader.h"

#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkReply;

// Context statistics that the server sends before an answer.
struct ContextStats {
    qint64 contextWindowTokens = 0;
    qint64 estimatedInputTokens = 0;
    qint64 activeDocumentChars = 0;
    qint64 attachedContextCount = 0;
    qint64 workspaceContextCount = 0;
    qint64 historyMessageCount = 0;
};

// One line of an answer stream, decoded.
struct ChatStreamEvent {
    enum class Kind { ignored, done, token, context, error } kind = Kind::ignored;
    QString text; // the token or the error text
    ContextStats stats;
};

// The answer stream of "/v1/chat/completions" read from a network reply, line by line. The one
// reader of "data:" lines on the client side; the two callers differ only in how strict it is:
// - chat: "data:" with or without a blank after it, every event, reads on after "[DONE]";
// - completion: "data: " with one blank, tokens and errors only, stops at "[DONE]".
// An answer is whole only when "[DONE]" came: a stream that ends without it finishes with an
// error, whatever the transport said (a server that dies mid-answer may look like a clean end).
class CompanionEventStream : public QObject {
    Q_OBJECT
public:
    enum class Mode { chat, completion };

    // Takes the reply over (it is deleted with the stream).
    CompanionEventStream(QNetworkReply *reply, Mode mode, QObject *parent = nullptr);
    ~CompanionEventStream() override;

    static ChatStreamEvent parseLine(QByteArrayView line, Mode mode);

    // Ends the request; no signal follows.
    void abort();

    // The answer's status: -1 until its head arrived (or when it is not HTTP).
    int status() const { return m_status; }
    bool sawDone() const { return m_sawDone; }
    bool sawErrorEvent() const { return m_sawErrorEvent; }
    // After finished(): empty for a whole answer; else what went wrong (the server's own error
    // message when it sent one).
    QString errorString() const { return m_error; }
    // After finished(): the failure was the transfer itself (not a missing "[DONE]").
    bool isTransportError() const { return m_transportError; }

signals:
    // The head arrived with a status other than 200; the body is not read and nothing follows.
    void refused(int status);
    void eventReceived(const ChatStreamEvent &event);
    // The stream ended; see errorString().
    void finished();

private:
    void onHead();
    void onReadyRead();
    void onFinished();
    bool handleLine(QByteArrayView line);
    void end(const QString &error, bool transport);

    QPointer<QNetworkReply> m_reply;
    Mode m_mode;
    StreamLineReader m_lines;
    int m_status = -1;
    bool m_headSeen = false;
    bool m_sawDone = false;
    bool m_sawErrorEvent = false;
    bool m_ended = false;
    bool m_transportError = false;
    QString m_error;
    QString m_serverError;
};
