#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QDeadlineTimer;
class QLocalServer;
class QLocalSocket;
class QLockFile;

// One instance per user. The first instance holds a lock file in the runtime folder and listens
// on a local socket beside it; a later launch hands its file arguments to that instance over the
// socket and then ends. A lock left by an instance that crashed is stale and taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // this process is the instance; it listens for later launches
        Secondary, // another instance took the files; this process should exit with status 0
        Failed,    // another instance holds the lock but did not answer; see errorString()
    };

    // folder: where the lock and the socket live (the user's runtime folder when empty).
    explicit SingleInstance(const QString &folder = QString(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance, or hands files (absolute paths) to the one that runs. Blocks for at
    // most timeoutMs while an instance that is starting up begins to listen.
    Role start(const QStringList &files, int timeoutMs = 20000);

    QString errorString() const { return m_error; }
    QString lockPath() const;
    QString socketPath() const;

    // The user's runtime folder, made if missing (private to the user).
    static QString defaultFolder();

signals:
    // A later launch asked to be brought forward and to open these files (possibly none).
    void activationRequested(const QStringList &files);

private:
    bool listen();
    bool handOver(const QStringList &files, const QDeadlineTimer &deadline);
    void readRequest(QLocalSocket *socket);

    QString m_folder;
    QString m_error;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
