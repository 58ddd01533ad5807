/*
 * Runs a loopback HTTP server that keeps each socket's bytes until a whole request (headers plus a
 * Content-Length body) has arrived, records it in received, then answers. GET requests get a
 * one-model list, or 503 when modelsReady is false. Any other method is answered according to
 * mode, mostly as server-sent "data:" events ended by closing the connection. The test sets the
 * public fields before or between requests and reads received and the stream counters afterwards.
 * listen() must succeed before port() and url() mean anything.
 */
#pragma once

// A small OpenAI-compatible model server on loopback for the upstream-engine tests. It records what it is
// asked and answers in the way a test picks: a normal stream, a refusal, a stream cut off, silence, ...

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class FakeModelServer
{
public:
    // Stream: a full answer. Refuse: an error status. CutOff: a chunked stream that breaks. Hang:
    // no answer. ErrorEvent: a token, then an error event. Plain: one JSON answer. EndsEarly: a
    // token, then close. Slow: an endless trickle.
    enum class Mode { Stream, Refuse, CutOff, Hang, ErrorEvent, Plain, EndsEarly, Slow };

    struct Received
    {
        QByteArray method;
        QByteArray path;
        QJsonObject body;
    };

    Mode mode = Mode::Stream;
    // The modes that send a single token use index 0, and Slow also uses index 1; value() yields
    // an empty string if the list is shorter.
    QStringList tokens{QStringLiteral("Hello"), QStringLiteral(" world"), QStringLiteral("!")};
    int refuseStatus = 500;
    // Used only in Refuse mode, together with refuseStatus.
    QByteArray refuseBody = R"({"error":{"message":"model exploded","type":"server_error"}})";
    // When false, the model list answers 503 with an empty object.
    bool modelsReady = true;
    // Every complete request, GETs included, in the order it arrived.
    QList<Received> received;
    // Slow mode: chat streams under way, and how many of them the client closed.
    int openStreams = 0;
    int closedStreams = 0;

    FakeModelServer()
    {
        // Takes every pending connection each time the signal fires. The per-socket lambdas use
        // the socket as their context, so they are disconnected when it is deleted.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Bytes pile up per socket, because a request can come in over several reads;
                    // handle only acts once it is whole.
                    m_buffers[socket] += socket->readAll();
                    handle(socket, m_buffers[socket]);
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    // Only Slow mode sets this property, so the counters track slow streams alone.
                    if (socket->property("slowStream").toBool()) {
                        --openStreams;
                        ++closedStreams;
                    }
                    m_buffers.remove(socket);
                    // deleteLater, because this runs inside the socket's own signal.
                    socket->deleteLater();
                });
            }
        });
    }

    // Port 0 lets the system pick a free port; the server binds to loopback only.
    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path = QString()) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
    }

    // The chat requests are the POSTs; GETs for the model list are left out.
    QList<Received> chatRequests() const
    {
        QList<Received> result;
        for (const Received &r : received) {
            if (r.method == "POST")
                result.append(r);
        }
        return result;
    }

private:
    // One server-sent event holding a single choice at index 0 with the given delta and
    // finish_reason, which is null unless set, written as compact JSON and ended by a blank line.
    static QByteArray chunk(const QJsonObject &delta, const QJsonValue &finish = QJsonValue::Null)
    {
        const QJsonObject event{{QStringLiteral("id"), QStringLiteral("chatcmpl-1")},
                                {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                                {QStringLiteral("choices"),
                                 QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                        {QStringLiteral("delta"), delta},
                                                        {QStringLiteral("finish_reason"), finish}}}}};
        return "data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n";
    }

    static QByteArray tokenChunk(const QString &token)
    {
        return chunk({{QStringLiteral("content"), token}});
    }

    void handle(QTcpSocket *socket, QByteArray &buffer)
    {
        // Headers end at the first blank line; without one, the request is incomplete and more
        // bytes are awaited.
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        qsizetype length = 0;
        for (const QByteArray &line : lines) {
            // The header name is matched ignoring case; mid(15) skips the 15 characters of
            // "content-length:".
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // With headerEnd 100 and length 20, 124 bytes must be buffered before the request is
        // handled.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        Received r;
        r.method = requestLine.value(0);
        r.path = requestLine.value(1);
        // A body that is missing or not a JSON object gives an empty object.
        r.body = QJsonDocument::fromJson(buffer.mid(headerEnd + 4, length)).object();
        // Drops the handled request, so any bytes left over start the next one.
        buffer.remove(0, headerEnd + 4 + length);
        received.append(r);

        if (r.method == "GET") {
            const QByteArray body = R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})";
            reply(socket, modelsReady ? 200 : 503, "application/json", modelsReady ? body : QByteArray("{}"));
            return;
        }
        switch (mode) {
        case Mode::Stream: {
            // A role chunk first, then one chunk per token, then an empty delta with finish_reason
            // "stop", then the [DONE] marker.
            QByteArray body = chunk({{QStringLiteral("role"), QStringLiteral("assistant")}});
            for (const QString &t : std::as_const(tokens))
                body += tokenChunk(t);
            body += chunk({}, QStringLiteral("stop")) + "data: [DONE]\n\n";
            streamClosed(socket, body);
            break;
        }
        case Mode::EndsEarly:
            // Only the first token, then the connection closes with no finish reason and no
            // [DONE].
            streamClosed(socket, tokenChunk(tokens.value(0)));
            break;
        case Mode::ErrorEvent:
            // The first token, then an event carrying an error object in place of choices, then
            // close.
            streamClosed(socket, tokenChunk(tokens.value(0)) + R"(data: {"error":{"message":"out of memory"}})" + "\n\n");
            break;
        case Mode::Refuse:
            reply(socket, refuseStatus, "application/json", refuseBody);
            break;
        case Mode::Plain:
            reply(socket, 200, "application/json",
                  R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Whole answer."},"finish_reason":"stop"}]})");
            break;
        case Mode::CutOff: {
            // A chunked stream that stops in the middle, as when the model server dies.
            const QByteArray data = tokenChunk(tokens.value(0));
            // The chunk size is written in hex, then the data; the zero-length chunk that would
            // end the body is never sent.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                          + QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
            socket->flush();
            // The guard lets the timer skip the abort if the socket has already gone.
            QPointer<QTcpSocket> guard(socket);
            QTimer::singleShot(100, socket, [guard] {
                if (guard)
                    guard->abort();
            });
            break;
        }
        case Mode::Hang:
            // The request is recorded, but nothing is written and the connection stays open.
            break;
        case Mode::Slow: {
            // A model that thinks for a long while between tokens, and never ends by itself.
            socket->setProperty("slowStream", true);
            // Counted here and undone in the disconnect handler, so a test can see whether the
            // client closed the stream.
            ++openStreams;
            const QByteArray header = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
            socket->write(header + tokenChunk(tokens.value(0)));
            auto *timer = new QTimer(socket);
            // Every 20 seconds the second token is sent; the timer is a child of the socket and
            // dies with it.
            QObject::connect(timer, &QTimer::timeout, socket, [this, socket] { socket->write(tokenChunk(tokens.value(1))); });
            timer->start(20000);
            break;
        }
        }
    }

    static void reply(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body)
    {
        // The reason phrase is always "Status" whatever the code; Content-Length is set and the
        // server closes after writing.
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: " + type
                      + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    // An event stream whose end is the end of the connection.
    static void streamClosed(QTcpSocket *socket, const QByteArray &body)
    {
        // No Content-Length is sent, so the body ends only when the server closes the connection.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket *, QByteArray> m_buffers; // before m_server: sockets may still signal while it goes
    QTcpServer m_server;
};
