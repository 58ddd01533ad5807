#include "Foundation/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSysInfo>
#include <QTimer>
#include <QtConcurrent>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(m_folder.emplace().isValid()); }

    // A later launch (here on another thread, as it would block the instance's event loop) hands
    // its files over and is told to end; junk on the socket is dropped without harm.
    void laterLaunchHandsItsFilesOver()
    {
        SingleInstance first(m_folder->path());
        QCOMPARE(first.start({}), SingleInstance::Role::Primary);
        QVERIFY2(first.errorString().isEmpty(), qPrintable(first.errorString()));
        QSignalSpy activated(&first, &SingleInstance::activationRequested);

        QLocalSocket junk;
        junk.connectToServer(first.socketPath());
        QVERIFY(junk.waitForConnected(5000));
        junk.write("{not json\n");
        QTRY_COMPARE(junk.state(), QLocalSocket::UnconnectedState);

        const QString folder = m_folder->path();
        QFuture<SingleInstance::Role> second = QtConcurrent::run([folder] {
            return SingleInstance(folder).start({"/home/a/notes.md", "relative.md", "/home/a/b c.txt"}, 30000);
        });
        QVERIFY(activated.wait(30000));
        QTRY_VERIFY(second.isFinished());
        QCOMPARE(second.result(), SingleInstance::Role::Secondary);
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated.first().first().toStringList(), (QStringList{"/home/a/notes.md", "/home/a/b c.txt"}));
    }

    // An instance that holds the lock but never answers is reported, not waited for forever.
    void silentHolderIsAnError()
    {
        SingleInstance probe(m_folder->path());
        QLockFile holder(probe.lockPath());
        QVERIFY(holder.tryLock(0));
        QCOMPARE(probe.start({}, 300), SingleInstance::Role::Failed);
        QVERIFY(!probe.errorString().isEmpty());
        holder.unlock();
        // Once the lock is free, the next start is the instance.
        SingleInstance next(m_folder->path());
        QCOMPARE(next.start({}), SingleInstance::Role::Primary);
    }

    // A lock and a socket left by an instance that crashed, in forms that QLockFile does not take
    // for stale, are taken over at once: the launch becomes the instance, and a later launch
    // reaches it.
    void abandonedLockIsTakenOver_data()
    {
        QTest::addColumn<QByteArray>("lockText");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("another host") << QByteArray("12345\ninkwright\nelsewhere\n");
        // A process id that now belongs to a running program of the same name.
        QTest::newRow("process id reused")
            << QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                   + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n';
    }

    void abandonedLockIsTakenOver()
    {
        QFETCH(QByteArray, lockText);
        SingleInstance instance(m_folder->path());
        QFile lock(instance.lockPath());
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(lockText);
        lock.close();
        // A socket file that nobody listens on any more.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(instance.socketPath());
        QVERIFY(size_t(socketPath.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        QVERIFY(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
        ::close(fd);

        QCOMPARE(instance.start({}, 3000), SingleInstance::Role::Primary);
        QVERIFY2(instance.errorString().isEmpty(), qPrintable(instance.errorString()));
        QSignalSpy activated(&instance, &SingleInstance::activationRequested);
        const QString folder = m_folder->path();
        QFuture<SingleInstance::Role> later = QtConcurrent::run([folder] {
            return SingleInstance(folder).start({"/home/a/notes.md"}, 30000);
        });
        QVERIFY(activated.wait(30000));
        QTRY_VERIFY(later.isFinished());
        QCOMPARE(later.result(), SingleInstance::Role::Secondary);
    }

    // An instance that holds the lock and starts listening a little later is waited for.
    void instanceThatListensLateIsReached()
    {
        SingleInstance probe(m_folder->path());
        QLockFile holder(probe.lockPath());
        QVERIFY(holder.tryLock(0));
        const QString folder = m_folder->path();
        QFuture<SingleInstance::Role> later = QtConcurrent::run([folder] {
            return SingleInstance(folder).start({"/home/a/notes.md"}, 60000);
        });
        // Listening as the instance does: bound elsewhere and moved into place once it listens.
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        QByteArray request;
        connect(&server, &QLocalServer::newConnection, this, [&] {
            QLocalSocket *socket = server.nextPendingConnection();
            connect(socket, &QLocalSocket::readyRead, socket, [&, socket] {
                request += socket->readAll();
                if (request.endsWith('\n'))
                    socket->write("ok\n");
            });
        });
        // Whether the launch looks before or after this, it must end up handing its files over.
        QTimer::singleShot(100, this, [&] { QVERIFY(server.listen(probe.socketPath())); });
        QTRY_VERIFY_WITH_TIMEOUT(later.isFinished(), 60000);
        QCOMPARE(later.result(), SingleInstance::Role::Secondary);
        QCOMPARE(request, QByteArray("{\"files\":[\"/home/a/notes.md\"]}\n"));
    }

    // The socket file appears when the instance binds, a moment before it listens: a launch
    // refused in that moment tries again, though the folder changes no more.
    void instanceBoundButNotYetListeningIsReached()
    {
        SingleInstance probe(m_folder->path());
        QLockFile holder(probe.lockPath());
        QVERIFY(holder.tryLock(0));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(probe.socketPath());
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const QString folder = m_folder->path();
        QFuture<SingleInstance::Role> later = QtConcurrent::run([folder] {
            return SingleInstance(folder).start({"/home/a/notes.md"}, 60000);
        });
        // Refused until the instance listens, some time after the launch looked.
        QThread::msleep(500);
        QCOMPARE(::listen(fd, 4), 0);
        pollfd connecting{fd, POLLIN, 0};
        QVERIFY2(::poll(&connecting, 1, 30000) == 1, "the launch did not try again");
        const int client = ::accept(fd, nullptr, nullptr);
        QVERIFY(client >= 0);
        QByteArray request;
        char buffer[256];
        while (!request.endsWith('\n')) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            QVERIFY(n > 0);
            request.append(buffer, n);
        }
        QCOMPARE(::write(client, "ok\n", 3), ssize_t(3));
        QTRY_VERIFY_WITH_TIMEOUT(later.isFinished(), 60000);
        ::close(client);
        ::close(fd);
        QCOMPARE(later.result(), SingleInstance::Role::Secondary);
        QCOMPARE(request, QByteArray("{\"files\":[\"/home/a/notes.md\"]}\n"));
    }

private:
    std::optional<QTemporaryDir> m_folder;
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
