/*
 * Checks that RegularFile opens only regular files, with symbolic links followed or refused as
 * asked. Checking before the open or on the listing gives the same verdict. initTestCase fills a
 * temporary directory with a 12-byte text file, a link to it, a folder and a FIFO. Each test opens
 * these by name and compares isOpen, entryFound, error and errorString.
 */
#include "Foundation/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

// Registering the enums lets them serve as QTest data columns.
Q_DECLARE_METATYPE(RegularFile::Links)
Q_DECLARE_METATYPE(RegularFile::Check)

class TestRegularFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile file(path("text.md"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello, world");
        file.close();
        QVERIFY(QFile::link(path("text.md"), path("link.md")));
        QVERIFY(QDir().mkpath(path("folder")));
        // A FIFO with no writer would block a plain read-only open. This lets the tests show that
        // none of the checks waits on one.
        QCOMPARE(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    }

    // Nothing here may block: a FIFO without a writer is never waited for, whichever check runs
    // first.
    void opensOnlyRegularFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<RegularFile::Links>("links");
        QTest::addColumn<RegularFile::Check>("check");
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("error");
        const auto follow = RegularFile::Links::follow;
        const auto refuse = RegularFile::Links::refuse;
        const auto before = RegularFile::Check::beforeOpen;
        const auto listing = RegularFile::Check::listing;
        QTest::newRow("file") << "text.md" << refuse << before << true << true << 0;
        QTest::newRow("link followed") << "link.md" << follow << before << true << true << 0;
        // The link is found but not opened, and error stays 0. Error is set only when the entry is
        // missing, as with ENOENT below.
        QTest::newRow("link refused") << "link.md" << refuse << before << false << true << 0;
        QTest::newRow("link refused at the open") << "link.md" << refuse << listing << false << true << 0;
        QTest::newRow("folder") << "folder" << follow << before << false << true << 0;
        QTest::newRow("fifo") << "fifo" << follow << before << false << true << 0;
        QTest::newRow("fifo checked on the descriptor") << "fifo" << refuse << listing << false << true << 0;
        QTest::newRow("missing") << "missing.md" << follow << before << false << false << ENOENT;
        QTest::newRow("missing at the open") << "missing.md" << refuse << listing << false << false << ENOENT;
    }
    void opensOnlyRegularFiles()
    {
        QFETCH(QString, name);
        QFETCH(RegularFile::Links, links);
        QFETCH(RegularFile::Check, check);
        QFETCH(bool, open);
        QFETCH(bool, found);
        QFETCH(int, error);
        RegularFile file(QFile::encodeName(path(name)), links, check);
        QCOMPARE(file.isOpen(), open);
        QCOMPARE(file.entryFound(), found);
        QCOMPARE(file.error(), error);
        // The error text is empty exactly when the file is open.
        QCOMPARE(file.errorString().isEmpty(), open);
    }

    void describesWhatItCannotRead()
    {
        // A folder gets the system text for EISDIR, while a FIFO gets RegularFile's own message.
        QCOMPARE(RegularFile(path("folder")).errorString(), qt_error_string(EISDIR));
        QCOMPARE(RegularFile(path("fifo")).errorString(), QStringLiteral("The file is not a regular file."));
        QCOMPARE(RegularFile(path("missing.md")).errorString(), qt_error_string(ENOENT));
    }

    void readsUpToALimit()
    {
        RegularFile file(path("text.md"));
        QCOMPARE(file.size(), 12);
        // readAll(5) reads at most 5 bytes. The next readAll carries on from there and gives the
        // other 7 of the 12.
        QCOMPARE(file.readAll(5), std::optional<QByteArray>("hello"));
        QCOMPARE(file.readAll(), std::optional<QByteArray>(", world"));
        QCOMPARE(RegularFile(path("link.md")).readAll(), std::optional<QByteArray>("hello, world"));
        // A file that could not be opened gives nullopt, not an empty array.
        QCOMPARE(RegularFile(path("missing.md")).readAll(), std::nullopt);
    }

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regularfile.moc"
