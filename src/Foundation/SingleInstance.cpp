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
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A request is one line of JSON; anything longer is not ours.
constexpr qint64 kMaxRequestBytes = 1 << 20;
// A connection that has not sent its whole request by then is dropped.
constexpr int kRequestTimeoutMs = 10000;
// How often a launch looks again for an instance that holds the lock but did not answer yet.
constexpr qint64 kRetryMs = 200;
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

namespace {

// Wakes a launch that waits for the instance when something changes in the folder that holds
// the lock and the socket: the socket appears, or the lock goes away.
class FolderWatch {
public:
    explicit FolderWatch(const QString &folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0
            && ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // False when the deadline passed first, or when there is nothing to watch with.
    bool waitForChange(const QDeadlineTimer &deadline)
    {
        // Without a watch, the wait is the deadline alone.
        pollfd ready{m_fd, POLLIN, 0};
        int n;
        do
            n = ::poll(&ready, m_fd < 0 ? 0 : 1, int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX)));
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        char events[4096];
        while (::read(m_fd, events, sizeof events) > 0) {
        }
        return true;
    }

private:
    int m_fd;
};

// A lock file that no living process holds: its holder ended without removing it. A living
// instance keeps an exclusive flock on it (QLockFile takes one), whatever the file says.
bool isAbandoned(const QString &lockPath)
{
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return abandoned;
}

// Removes an abandoned lock file unless, meanwhile, another launch took it or replaced it.
bool removeAbandoned(const QString &lockPath)
{
    const QByteArray path = QFile::encodeName(lockPath);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat held{};
    struct stat named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0
        && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        removed = ::unlink(path.constData()) == 0;
    ::close(fd);
    return removed;
}

} // namespace

SingleInstance::Role SingleInstance::start(const QStringList &files, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Watching starts before the first look, so that no change between a look and the wait is missed.
    FolderWatch watch(m_folder);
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
        // Left by an instance that crashed, but not recognised as such by QLockFile (its process
        // id now belongs to another program, it names another host, it is empty): take it over.
        if (isAbandoned(lockPath())) {
            if (removeAbandoned(lockPath()))
                continue;
        } else if (handOver(files, deadline)) {
            return Role::Secondary;
        }
        // A living instance that is not listening yet (or another launch taking over a stale
        // lock): wait until the folder changes. Its socket file appears at bind(), before it
        // listens, so a connection refused just then is tried again after a short while too.
        if (deadline.hasExpired()) {
            m_error = tr("Inkwright is already running but does not answer.");
            return Role::Failed;
        }
        watch.waitForChange(QDeadlineTimer(std::min<qint64>(deadline.remainingTime(), kRetryMs)));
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
