/*
 * Serves chat completions on a loopback port the OS picks, answering as server-sent events with a
 * script chosen by a word in the prompt. The constructor starts listening and connects each
 * accepted socket to handle(). handle() buffers bytes per socket until a whole request has
 * arrived, then answers it. GET requests get a one-model list and are closed; every other request
 * is recorded in chatRequests before its script runs. The destructor aborts every socket still
 * alive, and that is what ends the PAUSE stream.
 */
#pragma once

// An OpenAI-compatible model server on loopback whose answer the prompt picks, for driving the
// chat through the real companion server: a word in the last user turn chooses the script.
//   "PAUSE": eight words at once, then nothing until the server is destroyed;
//   "FAIL":  three words, then an error event, then the end of the stream;
//   "REFUSE": an error event before any word;
//   "CUT":   three words, then the connection drops;
//   otherwise the answer `answer`, whole.

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class ScriptedModelServer {
public:
    // Sent as a single delta event followed by "data: [DONE]" when no script word matches, so a
    // test can compare the final message with it.
    QString answer = QStringLiteral("A whole answer.");
    // Body of every non-GET request, in arrival order; tests clear it before a prompt to count
    // exactly the requests that prompt caused.
    QList<QJsonObject> chatRequests;

    ScriptedModelServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // Loops because several connections can be pending by the time the signal is handled.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_sockets.append(socket);
                // readyRead can fire with only part of a request, so handle() may run several
                // times for one request.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { handle(socket); });
            }
        });
        // Port 0 lets the OS choose a free port; url() reads it back.
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    ~ScriptedModelServer()
    {
        // A QPointer turns null once its socket is deleted, so only live sockets are aborted.
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_sockets))
            if (socket)
                socket->abort();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // Numbered from 1, each with a trailing space: words(3) gives "word1 ", "word2 ", "word3 ", so
    // tests can look for "word3" or "word8".
    static QStringList words(int count)
    {
        QStringList result;
        for (int i = 1; i <= count; ++i)
            result << QStringLiteral("word%1 ").arg(i);
        return result;
    }

private:
    static QByteArray token(const QString &text)
    {
        // One OpenAI-style streaming chunk with the text as delta content and no finish reason,
        // framed as "data: <compact JSON>" and a blank line.
        const QJsonObject event{{QStringLiteral("choices"),
                                 QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                        {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}},
                                                        {QStringLiteral("finish_reason"), QJsonValue::Null}}}}};
        return "data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n";
    }

    static QByteArray tokens(const QStringList &texts)
    {
        QByteArray body;
        for (const QString &text : texts)
            body += token(text);
        return body;
    }

    void handle(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Lines keep their trailing CR, and "content-length:" is 15 characters long. So
        // "Content-Length: 42\r" yields " 42\r", which trims to 42. A request without the header
        // counts as having no body.
        qsizetype length = 0;
        for (const QByteArray &line : buffer.left(headerEnd).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        // The body is not all here yet: keep the buffer and wait for the next readyRead.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        const bool get = buffer.startsWith("GET");
        const QJsonObject body = QJsonDocument::fromJson(buffer.mid(headerEnd + 4, length)).object();
        // Cleared so another request on the same socket is parsed from its own start.
        buffer.clear();
        if (get) {
            const QByteArray list = R"({"object":"list","data":[{"id":"scripted","object":"model"}]})";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(list.size()) + "\r\nConnection: close\r\n\r\n" + list);
            socket->disconnectFromHost();
            return;
        }
        chatRequests.append(body);
        const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
        // A request with no messages gets an empty prompt, and so the default script.
        const QString prompt = messages.isEmpty() ? QString() : messages.last().toObject().value(QStringLiteral("content")).toString();
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        // Checked in this order, so a prompt holding several script words follows the first of
        // PAUSE, REFUSE, FAIL, CUT that it contains.
        if (prompt.contains(QLatin1String("PAUSE"))) {
            socket->write(head + tokens(words(8)));
            // Flushed but left open: the stream never ends until the destructor aborts the socket.
            socket->flush();
        } else if (prompt.contains(QLatin1String("REFUSE"))) {
            socket->write(head + R"(data: {"error":{"message":"model is overloaded"}})" + "\n\n");
            socket->disconnectFromHost();
        } else if (prompt.contains(QLatin1String("FAIL"))) {
            socket->write(head + tokens(words(3)) + R"(data: {"error":{"message":"model ran out of memory"}})" + "\n\n");
            socket->disconnectFromHost();
        } else if (prompt.contains(QLatin1String("CUT"))) {
            socket->write(head + tokens(words(3)));
            socket->flush();
            // abort() drops unwritten data, so the flush must come first for the three words to
            // reach the client.
            socket->abort();
        } else {
            socket->write(head + tokens({answer}) + "data: [DONE]\n\n");
            // disconnectFromHost closes only after the pending data has been written.
            socket->disconnectFromHost();
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_sockets;
};
