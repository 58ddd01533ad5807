/*
 * Checks how DocumentTypes maps a file URL to an optional document kind, and how it converts kinds
 * to and from their raw names. Each detect row pairs a file name with content written into a
 * temporary folder. A null content leaves the file absent, so a result that comes from the name
 * alone can be told apart from one that needs the bytes. A second test gives detection a folder, a
 * non-file URL, a symbolic link and a FIFO. The FIFO check runs on a worker thread, so a blocked
 * read shows up as a timeout rather than a hung run.
 */
#include "Documents/DocumentType.h"
#include "support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <sys/stat.h>

// Registers the optional kind with the meta-type system so it can be a QTest data column read back
// with QFETCH.
Q_DECLARE_METATYPE(std::optional<DocumentType>)

namespace {
const std::optional<DocumentType> none;
const std::optional<DocumentType> markdown = DocumentType::markdown;
const std::optional<DocumentType> plainText = DocumentType::plainText;

// Comparisons go through this name, so a failure prints 'markdown', 'plainText' or 'none' instead
// of an unreadable optional.
QString name(const std::optional<DocumentType> &type)
{
    return type ? DocumentTypes::rawValue(*type) : QStringLiteral("none");
}
} // namespace

class TestDocumentType : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
    }

    void rawValues()
    {
        QCOMPARE(DocumentTypes::rawValue(DocumentType::markdown), QString("markdown"));
        QCOMPARE(DocumentTypes::rawValue(DocumentType::plainText), QString("plainText"));
        QCOMPARE(DocumentTypes::fromRawValue("plainText"), plainText);
        // Raw names match case-sensitively: 'Markdown' with a capital letter gives no kind at all.
        QCOMPARE(DocumentTypes::fromRawValue("Markdown"), none);
    }

    // A null content means the file is not created: the kind must come without any I/O.
    void detect_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<std::optional<DocumentType>>("expected");
        const QByteArray missing;
        // A run of 8191 single bytes followed by a multi-byte character whose first byte sits at
        // index 8191, so a prefix of 8192 bytes stops partway through that character.
        const QByteArray longText = QByteArray(8191, 'a') + "\xC3\xA9 and more";
        QTest::newRow("upper-case md") << "NOTES.MD" << missing << markdown;
        QTest::newRow("mixed-case markdown") << "essay.Markdown" << missing << markdown;
        QTest::newRow("only the last extension counts") << "archive.md.zip" << QByteArray("PK\x03\x04\0\0", 6) << none;
        QTest::newRow("txt needs no content") << "notes.txt" << missing << plainText;
        QTest::newRow("registry knows C source as text") << "main.c" << missing << plainText;
        QTest::newRow("no extension, UTF-8 text") << "README" << QByteArray("caf\xC3\xA9\n") << plainText;
        QTest::newRow("hidden file has no extension") << ".profile" << QByteArray("export A=1\n") << plainText;
        QTest::newRow("unknown extension, text") << "notes.zzqq" << QByteArray("plain words") << plainText;
        // Empty content with an unknown extension gives no kind, while non-empty words under the
        // same extension give plainText.
        QTest::newRow("unknown extension, empty") << "empty.zzqq" << QByteArray("") << none;
        QTest::newRow("NUL in the first 8192 bytes") << "blob" << QByteArray("text\0more", 9) << none;
        // The NUL sits at index 8192, one past the first 8192 bytes, so the file still counts as
        // text.
        QTest::newRow("NUL after 8192 bytes") << "late" << QByteArray(8192, 'x') + QByteArray(1, '\0') << plainText;
        QTest::newRow("prefix ends inside a character") << "cut" << longText << none;
        QTest::newRow("invalid UTF-8") << "latin1" << QByteArray("caf\xE9") << none;
        QTest::newRow("binary extension, missing file") << "image.png" << missing << none;
    }
    void detect()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(std::optional<DocumentType>, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        // Only a non-null array creates the file; QByteArray("") is empty but not null, so the
        // empty row still writes a zero-length file.
        if (!content.isNull()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QCOMPARE(name(DocumentTypes::detect(QUrl::fromLocalFile(path))), name(expected));
    }

    void specialFilesAreNotText()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        QCOMPARE(name(DocumentTypes::detect(QUrl::fromLocalFile(dir.filePath("folder")))), name(none));
        // A URL that is not a local file gives no kind.
        QCOMPARE(name(DocumentTypes::detect(QUrl("https://example.com/readme"))), name(none));

        QFile target(dir.filePath("target"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("linked text");
        target.close();
        // The link has no extension and points at plain words, so the plainText result shows that
        // detection reads the target's content through the link.
        QVERIFY(QFile::link(target.fileName(), dir.filePath("link")));
        QCOMPARE(name(DocumentTypes::detect(QUrl::fromLocalFile(dir.filePath("link")))), name(plainText));

        // A FIFO without a writer would block a plain open for reading forever.
        const QString fifo = dir.filePath("pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Detection runs on a worker thread so that, if it blocked on the FIFO, the 5-second wait
        // below would fail instead of hanging the whole run.
        QFuture<std::optional<DocumentType>> future =
            QtConcurrent::run([fifo] { return DocumentTypes::detect(QUrl::fromLocalFile(fifo)); });
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 5000);
        QCOMPARE(name(future.result()), name(none));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestDocumentType)
#include "tst_documenttype.moc"
