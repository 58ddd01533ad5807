/*
 * Sends one HTTP/1.1 POST over a raw loopback socket and parses the answer as it arrives: socket
 * events append bytes to m_in, and process() runs a state machine from head through chunked, sized
 * or until-close framing to done or failed. Body bytes gather in m_body, are announced by
 * bodyReceived() and are drained by takeBody(). A single-shot idle timer restarts on every write
 * and read, so it fires only after a stretch without progress. complete() and setFailed() stop the
 * timer and close the socket, and their callers emit finished().
 */
#include "LoopbackHttpStream.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace {
// A head larger than this is not an answer of our server.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
} // namespace

LoopbackHttpStream::LoopbackHttpStream(QObject *parent) : QObject(parent)
{
    m_idle.setSingleShot(true);
    // The isFinished() check keeps a timeout that races with completion from emitting finished()
    // twice.
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (isFinished())
            return;
        setFailed(QStringLiteral("The request timed out."));
        emit finished();
    });
}

LoopbackHttpStream::~LoopbackHttpStream()
{
    closeSocket();
}

void LoopbackHttpStream::post(quint16 port, const QByteArray &path, const Headers &headers, const QByteArray &body,
                              int idleTimeoutMs)
{
    m_socket = new QTcpSocket(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QTcpSocket::readyRead, this, &LoopbackHttpStream::onReadyRead);
    // Writes restart the idle timer too, so a slow upload counts as progress.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { m_idle.start(); });
    connect(m_socket, &QTcpSocket::disconnected, this, &LoopbackHttpStream::onClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &LoopbackHttpStream::onClosed);

    QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;

    m_idle.setInterval(idleTimeoutMs);
    m_idle.start();
    // QTcpSocket buffers the write below until the connection is up.
    m_socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->write(request);
}

void LoopbackHttpStream::abort()
{
    // Lets process() and parseHead() stop once a signal handler has called abort().
    m_aborted = true;
    m_idle.stop();
    closeSocket();
    if (!isFinished())
        m_state = State::failed;
}

QByteArray LoopbackHttpStream::takeBody()
{
    QByteArray body;
    // Swapping empties m_body, so the next call returns only newer bytes.
    body.swap(m_body);
    return body;
}

void LoopbackHttpStream::closeSocket()
{
    if (!m_socket)
        return;
    // Disconnecting first keeps signals raised by abort() from re-entering onClosed();
    // deleteLater() is used because this may run inside a socket signal.
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void LoopbackHttpStream::onReadyRead()
{
    if (!m_socket || isFinished())
        return;
    m_idle.start();
    m_in += m_socket->readAll();
    process();
}

void LoopbackHttpStream::onClosed()
{
    if (!m_socket || isFinished())
        return;
    // Whatever arrived before the end still counts.
    m_in += m_socket->readAll();
    // The final bytes, such as a closing zero-size chunk, may complete the answer here.
    process();
    if (!m_socket || isFinished())
        return;
    // Only until-close framing ends normally on close; any other body state means a cut-off
    // answer.
    if (m_state == State::untilClose)
        complete();
    else if (m_state != State::head)
        setFailed(QStringLiteral("The connection closed before the answer was complete."));
    else if (m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        setFailed(QStringLiteral("The connection closed before the server answered."));
    else
        setFailed(m_socket->errorString());
    emit finished();
}

// Returns false both when bytes are still missing and on failure or abort; callers tell failure
// apart by m_state.
bool LoopbackHttpStream::parseHead()
{
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        // Without a blank line within kMaxHeadBytes the stream fails instead of buffering without
        // bound.
        if (m_in.size() > kMaxHeadBytes)
            setFailed(QStringLiteral("The server sent an invalid answer."));
        return false;
    }
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    m_in.remove(0, end + 4);

    // "HTTP/1.1 200 OK"
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    bool ok = false;
    // "HTTP/1.1 200 OK" gives status 200; a line not starting with HTTP/1. leaves ok false.
    if (statusLine.size() >= 2 && statusLine.first().startsWith("HTTP/1."))
        m_status = statusLine.at(1).toInt(&ok);
    if (!ok || m_status < 100 || m_status > 999) {
        m_status = -1;
        setFailed(QStringLiteral("The server sent an invalid answer."));
        return false;
    }
    bool chunked = false;
    qint64 length = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Chunked wins over Content-Length because it is checked first below; a repeated header
        // keeps its last value.
        if (name == "transfer-encoding")
            chunked = value.toLower().contains("chunked");
        else if (name == "content-length")
            length = value.toLongLong(&ok) >= 0 && ok ? value.toLongLong() : -1;
    }
    if (chunked) {
        m_state = State::chunkSize;
    } else if (length >= 0) {
        m_state = State::sized;
        m_remaining = length;
    } else {
        m_state = State::untilClose;
    }
    emit headReceived();
    return !m_aborted;
}

void LoopbackHttpStream::process()
{
    const qsizetype bodyBefore = m_body.size();
    if (m_state == State::head && !parseHead()) {
        if (m_state == State::failed)
            emit finished();
        return;
    }
    // pos counts the consumed bytes of m_in, which are removed in one step after the loop.
    qsizetype pos = 0;
    bool progress = true;
    // progress is set only on a state change, so the loop stops once more bytes are needed.
    while (progress && !isFinished()) {
        progress = false;
        switch (m_state) {
        case State::chunkSize: {
            const qsizetype lineEnd = m_in.indexOf("\r\n", pos);
            if (lineEnd < 0)
                break;
            QByteArray size = m_in.mid(pos, lineEnd - pos);
            if (const qsizetype semicolon = size.indexOf(';'); semicolon >= 0)
                size.truncate(semicolon);
            bool ok = false;
            // The size is hex, with extensions cut at ';': "1a;x=y" gives 26 bytes, and 0 leads to
            // the trailer.
            m_remaining = size.trimmed().toLongLong(&ok, 16);
            if (!ok || m_remaining < 0) {
                setFailed(QStringLiteral("The server sent an invalid answer."));
                break;
            }
            pos = lineEnd + 2;
            m_state = m_remaining == 0 ? State::trailer : State::chunkData;
            progress = true;
            break;
        }
        case State::chunkData:
        case State::sized: {
            // With 10 bytes remaining and 4 buffered, 4 are taken and 6 wait for the next read; a
            // Content-Length of 0 completes at once.
            const qint64 take = std::min<qint64>(m_remaining, m_in.size() - pos);
            if (take > 0) {
                m_body.append(m_in.constData() + pos, take);
                pos += take;
                m_remaining -= take;
            }
            if (m_remaining == 0) {
                if (m_state == State::sized) {
                    complete();
                    break;
                }
                m_state = State::chunkDataEnd;
                progress = true;
            }
            break;
        }
        case State::chunkDataEnd:
            if (m_in.size() - pos < 2)
                break;
            if (m_in.at(pos) != '\r' || m_in.at(pos + 1) != '\n') {
                setFailed(QStringLiteral("The server sent an invalid answer."));
                break;
            }
            pos += 2;
            m_state = State::chunkSize;
            progress = true;
            break;
        case State::trailer: {
            const qsizetype lineEnd = m_in.indexOf("\r\n", pos);
            if (lineEnd < 0)
                break;
            // Trailer fields are skipped; the empty line ends the answer.
            const bool last = lineEnd == pos;
            pos = lineEnd + 2;
            if (last)
                complete();
            else
                progress = true;
            break;
        }
        case State::untilClose:
            m_body.append(m_in.constData() + pos, m_in.size() - pos);
            pos = m_in.size();
            break;
        case State::head:
        case State::done:
        case State::failed:
            break;
        }
    }
    m_in.remove(0, pos);
    // Body bytes are announced before the end, so a reader sees everything before finished().
    if (m_body.size() > bodyBefore) {
        emit bodyReceived();
        if (m_aborted)
            return;
    }
    if (isFinished())
        emit finished();
}

void LoopbackHttpStream::complete()
{
    m_idle.stop();
    m_state = State::done;
    closeSocket();
}

void LoopbackHttpStream::setFailed(const QString &message)
{
    // The first outcome wins: nothing replaces done or an earlier message.
    if (isFinished())
        return;
    m_idle.stop();
    m_error = message;
    m_state = State::failed;
    closeSocket();
}
