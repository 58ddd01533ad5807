#include "Foundation/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <unistd.h>

namespace {

// A request is one line of JSON; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 1 << 20;
// A connection that has not sent its whole request by then is dropped.
constexpr int kRequestTimeoutMs = 10000;
const QByteArray kAccepted = QByteArrayLiteral("ok\n");

QString baseName()
{
    return QStringLiteral("inkwright-%1").arg(::getuid());
}

} // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder.isEmpty() ? defaultFolder() : folder)
    , m_lock(std::make_unique<QLockFile>(lockPath()))
{
    // Only a lock whose process is gone is stale, however long the instance has been running.
    m_lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultFolder()
{
    // Qt makes the folder (mode 0700) when XDG_RUNTIME_DIR is not set.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

QString SingleInstance::lockPath() const
{
    return m_folder + QLatin1Char('/') + baseName() + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const
{
    return m_folder + QLatin1Char('/') + baseName() + QStringLiteral(".socket");
}

SingleInstance::Role SingleInstance::start(const QStringList &files, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (m_lock->tryLock(0)) {
            if (!listen())
                m_error = tr("Later launches cannot reach this instance: %1").arg(m_server->errorString());
            return Role::Primary;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            // No lock can be made here at all: run, as a lone instance, rather than not at all.
            m_error = tr("Cannot create the lock file %1").arg(lockPath());
            return Role::Primary;
        }
        // Someone holds the lock; it may still be starting up and not listening yet.
        if (handOver(files, deadline))
            return Role::Secondary;
        if (deadline.hasExpired()) {
            m_error = tr("Inkwright is already running but does not answer.");
            return Role::Failed;
        }
        QThread::msleep(50);
    }
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    // Only the user who runs the instance may reach it.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock means that a socket left at the path belongs to an instance that is gone.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath()))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
            QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
            readRequest(socket);
        }
    });
    return true;
}

void SingleInstance::readRequest(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequestBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequestBytes);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    const QJsonValue list = document.object().value(QLatin1String("files"));
    if (error.error != QJsonParseError::NoError || !list.isArray()) {
        socket->abort();
        return;
    }
    QStringList files;
    for (const QJsonValue &file : list.toArray()) {
        if (file.isString() && QDir::isAbsolutePath(file.toString()))
            files.append(file.toString());
    }
    socket->write(kAccepted);
    socket->disconnectFromServer();
    emit activationRequested(files);
}

bool SingleInstance::handOver(const QStringList &files, const QDeadlineTimer &deadline)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(int(std::clamp<qint64>(deadline.remainingTime(), 1, 500))))
        return false;
    QJsonObject request;
    request.insert(QLatin1String("files"), QJsonArray::fromStringList(files));
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // The instance answers once it has taken the request, which may wait until it has started up.
    QByteArray reply;
    while (!reply.contains('\n')) {
        const int remaining = int(std::max<qint64>(deadline.remainingTime(), 1));
        if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(remaining))
            return false;
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(remaining))
            return false;
        reply += socket.readAll();
    }
    return reply == kAccepted;
}
