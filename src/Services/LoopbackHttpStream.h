#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <utility>

class QTcpSocket;

// One HTTP/1.1 POST to a server on 127.0.0.1 whose answer is read as a stream of body bytes.
//
// QNetworkAccessManager cannot be used for the answer streams: when a chunked answer is cut off
// (the server dies mid-answer) and the last bytes arrive together with the end of the
// connection, Qt 6.4 reports a normal end, and a broken answer would pass for a whole one.
// Here the chunked framing is checked, so a cut-off answer is always an error.
class LoopbackHttpStream : public QObject {
    Q_OBJECT
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    explicit LoopbackHttpStream(QObject *parent = nullptr);
    ~LoopbackHttpStream() override;

    // Sends the request; the connection ends after the answer. The timeout counts time without
    // any progress, as QNetworkRequest's transfer timeout does.
    void post(quint16 port, const QByteArray &path, const Headers &headers, const QByteArray &body, int idleTimeoutMs);
    // Closes the connection; no signal follows.
    void abort();

    // The answer's status, -1 until its head has arrived.
    int status() const { return m_status; }
    // The body bytes that arrived since the last call, without the transfer framing.
    QByteArray takeBody();
    bool isFinished() const { return m_state == State::done || m_state == State::failed; }
    // Empty unless the request failed.
    QString errorString() const { return m_error; }

signals:
    void headReceived();
    void bodyReceived();
    void finished();

private:
    enum class State { head, chunkSize, chunkData, chunkDataEnd, trailer, sized, untilClose, done, failed };

    void onReadyRead();
    void onClosed();
    void process();
    bool parseHead();
    void complete();
    void setFailed(const QString &message);
    void closeSocket();

    QTcpSocket *m_socket = nullptr;
    QTimer m_idle;
    QByteArray m_in;
    QByteArray m_body;
    State m_state = State::head;
    qint64 m_remaining = 0;
    int m_status = -1;
    QString m_error;
    bool m_aborted = false;
};
