/*
 * Checks how Settings::reload deals with a settings file it cannot use. A damaged, non-regular or
 * oversized file is moved aside under a ".corrupt" name with a warning, the defaults start over,
 * and the next change writes a fresh file. initTestCase moves home into a temporary directory and
 * writes a probe value so the native settings file exists, then records its path. init empties
 * that file's folder before each test.
 */
#include "Foundation/Settings.h"
#include "support/TestHome.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
        Settings::shared().setValue("probe", 1);
        m_path = QSettings(QSettings::NativeFormat, QSettings::UserScope, "Inkwright", "Inkwright").fileName();
        // Proves the file is under the temporary home, so no test touches the user's real
        // settings.
        QVERIFY(m_path.startsWith(m_home.path()));
        QVERIFY2(QFileInfo::exists(m_path), qPrintable(m_path));
    }

    void init()
    {
        // Only entries listed as files are removed here, so tests that leave a folder or FIFO
        // behind clean it up themselves.
        QDir folder(QFileInfo(m_path).path());
        for (const QString &name : folder.entryList(QDir::Files))
            QVERIFY(folder.remove(name));
    }

    // A file that does not read as settings is moved aside untouched and the defaults start over;
    // one that does is left as it is.
    void damagedFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("damaged");
        const QByteArray valid = "[General]\nappTheme=dark\nlastRootFolderURL=file:///home/a/notes\n";
        QTest::newRow("valid") << valid << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("garbage text") << QByteArray("this is no settings file\nat all\n") << true;
        // This cuts the file inside the key: it ends with "lastRo", with no "=" and no newline.
        QTest::newRow("truncated in a key") << valid.left(valid.indexOf("lastRoot") + 6) << true;
        QTest::newRow("truncated in a section") << QByteArray("[General]\nappTheme=dark\n[Gen") << true;
        QByteArray binary(4096, Qt::Uninitialized);
        // A fixed seed gives the same 4096 bytes on every run.
        QRandomGenerator rng(15);
        for (char &c : binary)
            c = char(rng.bounded(256));
        QTest::newRow("binary") << binary << true;
    }
    void damagedFileIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, damaged);
        QVERIFY(writeFile(m_path, bytes));
        if (damaged)
            QTest::ignoreMessage(QtWarningMsg, qPrintable("Settings file could not be read and was moved to " + m_path
                                                          + ".corrupt"));
        Settings::shared().reload();
        QCOMPARE(QFileInfo::exists(m_path + ".corrupt"), damaged);
        if (!damaged) {
            // Valid and empty files stay byte for byte as written.
            QCOMPARE(readAllOf(m_path), bytes);
            return;
        }
        QCOMPARE(readAllOf(m_path + ".corrupt"), bytes);
        QVERIFY(!QFileInfo::exists(m_path));
        QVERIFY(!Settings::shared().contains("appTheme"));
        // The first change writes a clean file that holds only that change.
        Settings::shared().setValue("appTheme", QStringLiteral("light"));
        // The new file holds only the change: nothing from the damaged file and not the earlier
        // probe.
        QCOMPARE(readAllOf(m_path), QByteArray("[General]\nappTheme=light\n"));
        QCOMPARE(readAllOf(m_path + ".corrupt"), bytes);
        Settings::shared().reload();
        QCOMPARE(Settings::shared().string("appTheme"), QStringLiteral("light"));
    }

    // Nothing that could block or stall the start is read: a FIFO, a folder or an oversized file
    // is moved aside like a damaged one.
    void unreadableKindsAreMovedAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("valid but oversized") << "oversized";
    }
    void unreadableKindsAreMovedAside()
    {
        QFETCH(QString, kind);
        const QByteArray path = QFile::encodeName(m_path);
        QString why;
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
            why = "is not a regular file";
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(m_path));
            why = "is not a regular file";
        } else {
            QByteArray big = "[General]\nappTheme=dark\nfiller=";
            // The header makes the file a few bytes larger than MaximumFileSize, even though its
            // content is valid.
            big.append(QByteArray(Settings::MaximumFileSize, 'x')).append('\n');
            QVERIFY(writeFile(m_path, big));
            // The limit is shown in MB by shifting right 20 bits: a limit of 8388608 bytes would
            // show as 8.
            why = QStringLiteral("is larger than %1 MB").arg(Settings::MaximumFileSize >> 20);
        }
        // A reader stuck on the FIFO is let go after a while, so a regression fails instead of hanging.
        std::atomic<bool> done{false};
        // On a FIFO, a nonblocking write-only open succeeds only while a reader has it open. So if
        // reload got stuck opening it for reading, this open lets it go. The thread gives up after
        // 100 tries 50 ms apart, or once done is set.
        std::thread unblocker([&] {
            for (int i = 0; i < 100 && !done; ++i) {
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Settings file " + why + " and was moved to " + m_path + ".corrupt"));
        Settings::shared().reload();
        // Set before the join so that a thread still retrying stops at its next check.
        done = true;
        unblocker.join();
        QFileInfo aside(m_path + ".corrupt");
        QVERIFY(aside.exists());
        // Only the oversized file was a regular file. The FIFO and the folder keep their kind when
        // moved aside.
        QCOMPARE(aside.isFile(), kind == "oversized");
        QVERIFY(!QFileInfo::exists(m_path));
        QVERIFY(!Settings::shared().contains("appTheme"));
        Settings::shared().setValue("appTheme", QStringLiteral("light"));
        QCOMPARE(readAllOf(m_path), QByteArray("[General]\nappTheme=light\n"));
        // Removes the entry kept aside so the next row finds the ".corrupt" name free.
        if (kind == "folder")
            QVERIFY(QDir(m_path + ".corrupt").removeRecursively());
        else
            QCOMPARE(::unlink(QFile::encodeName(m_path + ".corrupt").constData()), 0);
    }

    // A second damaged file does not replace the first one kept aside.
    void earlierCopiesAreKept()
    {
        // The ".corrupt" name is already taken, so the damaged "second" file must go to the next
        // free name and leave "first" as it is.
        QVERIFY(writeFile(m_path + ".corrupt", "first"));
        QVERIFY(writeFile(m_path, "second"));
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Settings file could not be read and was moved to " + m_path
                                                      + ".2.corrupt"));
        Settings::shared().reload();
        QCOMPARE(readAllOf(m_path + ".corrupt"), QByteArray("first"));
        QCOMPARE(readAllOf(m_path + ".2.corrupt"), QByteArray("second"));
    }

private:
    QTemporaryDir m_home;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
