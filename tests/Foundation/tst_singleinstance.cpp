#include "Foundation/SingleInstance.h"

#include <QLocalSocket>
#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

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

private:
    std::optional<QTemporaryDir> m_folder;
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
