/*
 * Checks that a NotificationCenter post made on a pool thread reaches receivers on the test's
 * thread with its name and payload. It also checks that Settings string lists survive a reload,
 * and that missing or single-string keys give no list. initTestCase first moves the home folder
 * into a temporary directory, so settings are written there.
 */
#include "Foundation/NotificationCenter.h"
#include "Foundation/Settings.h"
#include "support/TestHome.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

class TestNotificationCenter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    void postFromAnotherThreadArrivesOnMain()
    {
        QSignalSpy spy(&NotificationCenter::instance(), &NotificationCenter::notified);
        QThread *seen = nullptr;
        auto conn = connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
                            [&] { seen = QThread::currentThread(); });
        auto f = QtConcurrent::run([] {
            NotificationCenter::instance().post(Notifications::DocumentSaveFailed,
                                                {{Notifications::Key::Message, QStringLiteral("disk full")}});
        });
        // Waiting on the future only means post has returned. spy.wait then runs the event loop so
        // that delivery across threads can happen.
        f.waitForFinished();
        QVERIFY(spy.wait());
        QCOMPARE(spy.first().at(0).toString(), QStringLiteral("DocumentSaveFailed"));
        QCOMPARE(spy.first().at(1).toMap().value("message").toString(), QStringLiteral("disk full"));
        QCOMPARE(seen, thread());
        disconnect(conn);
    }

    void stringListsSurviveTheStore_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::newRow("empty") << QStringList{};
        // The comma and space must come back as part of one entry, not split into two.
        QTest::newRow("one") << QStringList{"/home/a, b"};
        QTest::newRow("two") << QStringList{"/x", "/y z"};
    }
    void stringListsSurviveTheStore()
    {
        QFETCH(QStringList, list);
        QSignalSpy spy(&Settings::shared(), &Settings::changed);
        Settings::shared().setStringList("k", list);
        // Each call to setStringList gives exactly one changed signal.
        QCOMPARE(spy.count(), 1);
        // The list is read back from the store, not from memory. The "missing" fallback tells an
        // absent list apart from an empty one.
        Settings::shared().reload();
        QCOMPARE(Settings::shared().stringList("k").value_or(QStringList{"missing"}), list);
    }

    void missingOrScalarIsNoList()
    {
        QVERIFY(!Settings::shared().stringList("absent").has_value());
        Settings::shared().setValue("scalar", QStringLiteral("/one/path"));
        // A single string is not read as a one-entry list.
        QVERIFY(!Settings::shared().stringList("scalar").has_value());
    }

private:
    QTemporaryDir m_home;
};

QTEST_MAIN(TestNotificationCenter)
#include "tst_notificationcenter.moc"
