#include "Documents/DocumentStore.h"
#include "Foundation/NotificationCenter.h"
#include "support/TestHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename T>
T await(QFuture<T> future)
{
    // The event loop keeps running while the store works; a store that never answers is fatal.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 10000))
        qFatal("the document store did not answer");
    return future.result();
}

bool pending(const QUrl &url)
{
    return await(DocumentStore::shared().hasPending(url));
}

QList<QVariantMap> saveFailures(const QSignalSpy &spy)
{
    QList<QVariantMap> result;
    for (const auto &args : spy)
        if (args.at(0).toString() == Notifications::DocumentSaveFailed)
            result.append(args.at(1).toMap());
    return result;
}

// Saves text while the process may write files of at most 1 KiB: a write that runs out of room.
QList<DocumentSaveFailure> saveWithSmallFileLimit(const QString &text, const QUrl &url)
{
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0)
        qFatal("getrlimit failed");
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
        qFatal("setrlimit failed");
    DocumentStore::shared().scheduleSave(text, url);
    const QList<DocumentSaveFailure> failures = await(DocumentStore::shared().saveNow(url));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    return failures;
}

// Every way a load can decode: with each decoder this processor has, in one stream and in pieces on
// several threads small enough that cuts fall inside characters and inside faults; and in pieces
// too small for any vector loop.
struct DecodingMode {
    QString name;
    DocumentStore::Decoding decoding;
};

QList<DecodingMode> decodingModes()
{
    const std::pair<Utf8Decoder::Path, const char *> paths[] = {
        {Utf8Decoder::Path::avx512, "AVX-512"}, {Utf8Decoder::Path::avx2, "AVX2"}, {Utf8Decoder::Path::scalar, "scalar"}};
    QList<DecodingMode> modes;
    for (const auto &[path, name] : paths) {
        if (!Utf8Decoder::has(path)) {
            qInfo("This processor has no %s: its decoder is not tested here.", name);
            continue;
        }
        modes.append({QStringLiteral("%1, one stream").arg(name), {std::numeric_limits<qsizetype>::max(), 0, path}});
        modes.append({QStringLiteral("%1, pieces of 100 bytes").arg(name), {0, 100, path}});
    }
    modes.append({QStringLiteral("pieces of 5 bytes"), {0, 5, Utf8Decoder::Path::avx512}});
    return modes;
}

// Random UTF-8 of characters of every length and the edge values of each, with ASCII runs; some
// with a byte-order mark in front, a third with four-byte characters (which the vector loops leave
// to the character loop).
QByteArray randomUtf8(QRandomGenerator &random)
{
    static const char32_t edges[] = {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFEFF, 0xFFFF, 0x10000, 0x10FFFF};
    const bool fourByte = random.bounded(3) == 0;
    const int length = random.bounded(700);
    QByteArray bytes = random.bounded(8) == 0 ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    while (bytes.size() < length) {
        const int kind = random.bounded(fourByte ? 10 : 9);
        char32_t c;
        if (kind < 3) {
            for (int run = random.bounded(1, 40); run > 0; --run)
                bytes += char(random.bounded(2) ? random.bounded(0x20, 0x7F) : random.bounded(0x80));
            continue;
        } else if (kind < 5) {
            c = char32_t(random.bounded(0x80, 0x800));
        } else if (kind < 7) {
            do
                c = char32_t(random.bounded(0x800, 0x10000));
            while (c >= 0xD800 && c < 0xE000);
        } else if (kind < 9) {
            c = edges[random.bounded(int(std::size(edges)))];
            if (c > 0xFFFF && !fourByte)
                continue;
        } else {
            c = char32_t(random.bounded(0x10000, 0x110000));
        }
        bytes += QString::fromUcs4(&c, 1).toUtf8();
    }
    return bytes;
}

// One to three faults, or not quite: a byte replaced, removed or inserted (often one that starts or
// continues a character), or the text cut anywhere.
void spoil(QByteArray &bytes, QRandomGenerator &random)
{
    static const char telling[] = "\x80\xBF\xC0\xC1\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF";
    for (int n = random.bounded(1, 4); n > 0; --n) {
        const qsizetype at = bytes.isEmpty() ? 0 : random.bounded(bytes.size());
        const char byte = random.bounded(2) ? telling[random.bounded(int(sizeof telling - 1))] : char(random.bounded(256));
        switch (random.bounded(4)) {
        case 0:
            if (!bytes.isEmpty())
                bytes[at] = byte;
            break;
        case 1:
            bytes.remove(at, 1);
            break;
        case 2:
            bytes.insert(at, byte);
            break;
        default:
            bytes.truncate(at);
            break;
        }
    }
}

// One decode straight into a buffer of room units, with a guard after it that must stay untouched.
struct Decoded {
    qsizetype used = 0;
    Utf8Decoder::Stop stop = Utf8Decoder::Stop::end;
    std::u16string units;
    bool guardKept = true;
    bool operator==(const Decoded &) const = default;
};

Decoded decodeWith(Utf8Decoder::Path path, const QByteArray &bytes, qsizetype room)
{
    Utf8Decoder::setWidest(path);
    std::u16string buffer(size_t(room) + 64, u'\xFFFE');
    char16_t *out = buffer.data();
    Decoded result;
    result.used = Utf8Decoder::decode(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), out,
                                      buffer.data() + room, result.stop);
    result.units.assign(buffer.data(), out);
    result.guardKept = buffer.find_first_not_of(u'\xFFFE', size_t(room)) == std::u16string::npos;
    Utf8Decoder::setWidest(Utf8Decoder::Path::avx512);
    return result;
}

QByteArray describe(const char *what, const QByteArray &bytes, const Decoded &got, const Decoded &expected)
{
    return QStringLiteral("%1: used %2 (expected %3), stop %4 (%5), %6 units (%7): %8")
        .arg(QLatin1String(what))
        .arg(got.used)
        .arg(expected.used)
        .arg(int(got.stop))
        .arg(int(expected.stop))
        .arg(got.units.size())
        .arg(expected.units.size())
        .arg(QString::fromLatin1(bytes.toHex(' ')))
        .toLocal8Bit();
}

} // namespace

class TestDocumentStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
        DocumentStore::shared();
    }

    void init()
    {
        DocumentStore::setDecodingForTesting({});
        QVERIFY(m_dir.emplace().isValid());
        DocumentStore::shared().setAutosaveDelayForTesting(300);
    }

    void debounceWritesOnlyTheNewestText()
    {
        const QString path = m_dir->filePath("note.md");
        QVERIFY(writeFile(path, "old"));
        const QUrl url = QUrl::fromLocalFile(path);
        QElapsedTimer clock;
        clock.start();
        qint64 secondAt = -1;
        DocumentStore::shared().scheduleSave("first", url);
        QTimer::singleShot(100, this, [&] {
            secondAt = clock.elapsed();
            DocumentStore::shared().scheduleSave("second", url);
        });
        QSet<QByteArray> seen;
        QVERIFY(QTest::qWaitFor([&] {
            seen.insert(readAllOf(path));
            return seen.contains("second");
        }, 5000));
        const qint64 writtenBy = clock.elapsed();
        QVERIFY(!seen.contains("first"));
        QVERIFY2(secondAt >= 100, qPrintable(QString::number(secondAt)));
        QVERIFY2(writtenBy - secondAt >= 300, qPrintable(QString::number(writtenBy - secondAt)));
        QVERIFY(!pending(url));
    }

    void differentFilesAreWrittenIndependently()
    {
        DocumentStore::shared().setAutosaveDelayForTesting(20);
        const QString a = m_dir->filePath("a.md");
        const QString b = m_dir->filePath("b.txt");
        DocumentStore::shared().scheduleSave("alpha", QUrl::fromLocalFile(a));
        DocumentStore::shared().scheduleSave("beta \u00E9", QUrl::fromLocalFile(b));
        QTRY_COMPARE(readAllOf(a), QByteArray("alpha"));
        QTRY_COMPARE(readAllOf(b), QByteArray("beta \xC3\xA9"));
    }

    void saveNowWithNothingPendingTouchesNothing()
    {
        const QString path = m_dir->filePath("untouched.md");
        QCOMPARE(await(DocumentStore::shared().saveNow(QUrl::fromLocalFile(path))).size(), 0);
        QVERIFY(!QFileInfo::exists(path));
    }

    void saveNowWritesAtOnceAndCancelsTheAutosave()
    {
        DocumentStore::shared().setAutosaveDelayForTesting(200);
        const QString path = m_dir->filePath("now.md");
        const QUrl url = QUrl::fromLocalFile(path);
        DocumentStore::shared().scheduleSave("typed", url);
        QCOMPARE(await(DocumentStore::shared().saveNow(url)).size(), 0);
        QCOMPARE(readAllOf(path), QByteArray("typed"));
        // Someone else changes the file. A later autosave of another file (same delay, started
        // later) fires after the cancelled one would have: by then nothing may have touched it.
        QVERIFY(writeFile(path, "external"));
        const QString other = m_dir->filePath("other.md");
        DocumentStore::shared().scheduleSave("x", QUrl::fromLocalFile(other));
        QTRY_COMPARE(readAllOf(other), QByteArray("x"));
        QCOMPARE(readAllOf(path), QByteArray("external"));
    }

    void loadSeesTheDiskNotPendingText()
    {
        DocumentStore::shared().setAutosaveDelayForTesting(60000);
        const QString path = m_dir->filePath("doc.md");
        QVERIFY(writeFile(path, "on disk"));
        const QUrl url = QUrl::fromLocalFile(path);
        DocumentStore::shared().scheduleSave("pending", url);
        DocumentLoadResult loaded = await(DocumentStore::load(url));
        QVERIFY(loaded.ok);
        QCOMPARE(loaded.text, QString("on disk"));
        QCOMPARE(await(DocumentStore::shared().saveNow(url)).size(), 0);
        loaded = await(DocumentStore::load(url));
        QCOMPARE(loaded.text, QString("pending"));
    }

    void failedAutosaveIsReportedAndRetried_data()
    {
        QTest::addColumn<QString>("retry");
        QTest::newRow("next change") << "scheduleSave";
        QTest::newRow("save now") << "saveNow";
        QTest::newRow("flush") << "flushAll";
    }
    void failedAutosaveIsReportedAndRetried()
    {
        QFETCH(QString, retry);
        DocumentStore::shared().setAutosaveDelayForTesting(20);
        const QString path = m_dir->filePath("blocked.md");
        const QUrl url = QUrl::fromLocalFile(path);
        QVERIFY(QDir(m_dir->path()).mkdir("blocked.md")); // a folder where the file should be
        QSignalSpy spy(&NotificationCenter::instance(), &NotificationCenter::notified);
        QThread *postedOn = nullptr;
        auto connection = connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
                                  [&] { postedOn = QThread::currentThread(); });
        DocumentStore::shared().scheduleSave("keep me", url);
        QTRY_COMPARE(saveFailures(spy).size(), 1);
        disconnect(connection);
        const QVariantMap info = saveFailures(spy).first();
        QCOMPARE(info.value("url").value<QUrl>(), url);
        QVERIFY(!info.value("message").toString().isEmpty());
        QCOMPARE(postedOn, QThread::currentThread());
        QVERIFY(pending(url));
        QVERIFY(QFileInfo(path).isDir());

        QVERIFY(QDir(path).removeRecursively());
        if (retry == "scheduleSave") {
            DocumentStore::shared().scheduleSave("keep me, edited", url);
            QTRY_COMPARE(readAllOf(path), QByteArray("keep me, edited"));
        } else {
            auto future = retry == "saveNow" ? DocumentStore::shared().saveNow(url) : DocumentStore::shared().flushAll();
            QCOMPARE(await(future).size(), 0);
            QCOMPARE(readAllOf(path), QByteArray("keep me"));
        }
        QVERIFY(!pending(url));
        QCOMPARE(saveFailures(spy).size(), 1);
    }

    void saveNowIntoMissingFolderReportsTheFailure()
    {
        const QString path = m_dir->filePath("gone/new.md");
        const QUrl url = QUrl::fromLocalFile(path);
        QSignalSpy spy(&NotificationCenter::instance(), &NotificationCenter::notified);
        DocumentStore::shared().setAutosaveDelayForTesting(60000);
        DocumentStore::shared().scheduleSave("draft", url);
        const QList<DocumentSaveFailure> failures = await(DocumentStore::shared().saveNow(url));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first().url, url);
        QVERIFY(!failures.first().message.isEmpty());
        QTRY_COMPARE(saveFailures(spy).size(), 1);
        QCOMPARE(saveFailures(spy).first().value("message").toString(), failures.first().message);
        QVERIFY(pending(url));
        QVERIFY(!QFileInfo::exists(m_dir->filePath("gone")));
        QVERIFY(QDir(m_dir->path()).mkdir("gone"));
        QCOMPARE(await(DocumentStore::shared().saveNow(url)).size(), 0);
        QCOMPARE(readAllOf(path), QByteArray("draft"));
    }

    void flushAllWritesWhatItCanAndReportsTheRest()
    {
        DocumentStore::shared().setAutosaveDelayForTesting(60000);
        const QUrl first = QUrl::fromLocalFile(m_dir->filePath("1.md"));
        const QUrl second = QUrl::fromLocalFile(m_dir->filePath("missing/2.md"));
        const QUrl third = QUrl::fromLocalFile(m_dir->filePath("3.md"));
        DocumentStore::shared().scheduleSave("one", first);
        DocumentStore::shared().scheduleSave("two", second);
        DocumentStore::shared().scheduleSave("three", third);
        QSignalSpy spy(&NotificationCenter::instance(), &NotificationCenter::notified);
        const QList<DocumentSaveFailure> failures = await(DocumentStore::shared().flushAll());
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first().url, second);
        QCOMPARE(readAllOf(first.toLocalFile()), QByteArray("one"));
        QCOMPARE(readAllOf(third.toLocalFile()), QByteArray("three"));
        QTRY_COMPARE(saveFailures(spy).size(), 1);
        QCOMPARE(saveFailures(spy).first().value("url").value<QUrl>(), second);
        QVERIFY(!pending(first));
        QVERIFY(pending(second));
        QVERIFY(!pending(third));
        // Leave the store clean for the tests that follow.
        QVERIFY(QDir(m_dir->path()).mkdir("missing"));
        QCOMPARE(await(DocumentStore::shared().flushAll()).size(), 0);
    }

    void writesUtf8AndKeepsAByteOrderMark()
    {
        const QString fresh = m_dir->filePath("fresh.md");
        const QString marked = m_dir->filePath("marked.md");
        QVERIFY(writeFile(marked, "\xEF\xBB\xBFold"));
        const QString text = QString::fromUtf8("na\xC3\xAFve \xE2\x80\x94 \xF0\x9F\x98\x80\r\n");
        DocumentStore::shared().scheduleSave(text, QUrl::fromLocalFile(fresh));
        DocumentStore::shared().scheduleSave(text, QUrl::fromLocalFile(marked));
        QCOMPARE(await(DocumentStore::shared().flushAll()).size(), 0);
        QCOMPARE(readAllOf(fresh), text.toUtf8());
        QCOMPARE(readAllOf(marked), "\xEF\xBB\xBF" + text.toUtf8());
        const DocumentLoadResult loaded = await(DocumentStore::load(QUrl::fromLocalFile(marked)));
        QVERIFY(loaded.ok);
        QCOMPARE(loaded.text, text);
    }

    void savingThroughASymbolicLinkKeepsTheLink()
    {
        const QString target = m_dir->filePath("real.md");
        const QString link = m_dir->filePath("link.md");
        QVERIFY(writeFile(target, "old"));
        QVERIFY(QFile::link(target, link));
        DocumentStore::shared().scheduleSave("new", QUrl::fromLocalFile(link));
        QCOMPARE(await(DocumentStore::shared().saveNow(QUrl::fromLocalFile(link))).size(), 0);
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readAllOf(target), QByteArray("new"));
    }

    // A killed save leaves a hidden temporary file beside the document; the next load or save of
    // that document removes it, and nothing that only looks like it.
    void leftoverTemporaryFilesAreRemoved()
    {
        const QDir dir(m_dir->path());
        const QStringList others{"loaded.md.XYFnbK", ".loaded.md.inkwright-save-abc", ".loaded.md",
                                 ".other.md.inkwright-save-Ab3xYz", ".loaded.md.inkwright-save-Ab3xY!"};
        for (const QString &name : others)
            QVERIFY(writeFile(dir.filePath(name), "keep"));
        for (const QString &document : {QStringLiteral("loaded.md"), QStringLiteral("saved.md")}) {
            QVERIFY(writeFile(dir.filePath(document), "text"));
            for (const char *random : {"Ab3xYz", "000000"})
                QVERIFY(writeFile(dir.filePath("." + document + ".inkwright-save-" + random), "stale"));
        }
        QVERIFY(await(DocumentStore::load(QUrl::fromLocalFile(dir.filePath("loaded.md")))).ok);
        DocumentStore::shared().scheduleSave("new", QUrl::fromLocalFile(dir.filePath("saved.md")));
        QCOMPARE(await(DocumentStore::shared().saveNow(QUrl::fromLocalFile(dir.filePath("saved.md")))).size(), 0);
        QStringList expected = others + QStringList{"loaded.md", "saved.md"};
        expected.sort();
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
    }

    // A rewrite keeps the file's permissions, and a write that fails half-way (here: over the
    // file-size limit) keeps the old text and leaves no temporary file behind.
    void writingLeavesNothingBesideTheFile()
    {
        const QDir dir(m_dir->path());
        const QString path = dir.filePath("private.md");
        const QByteArray encoded = QFile::encodeName(path);
        QVERIFY(writeFile(path, "old"));
        QCOMPARE(::chmod(encoded.constData(), 0640), 0);
        const QUrl url = QUrl::fromLocalFile(path);
        DocumentStore::shared().scheduleSave("new", url);
        QCOMPARE(await(DocumentStore::shared().saveNow(url)).size(), 0);
        struct stat info {};
        QCOMPARE(::stat(encoded.constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));

        const QList<DocumentSaveFailure> failures = saveWithSmallFileLimit(QString(4096, u'x'), url);
        QCOMPARE(failures.size(), 1);
        QVERIFY(!failures.first().message.isEmpty());
        QCOMPARE(readAllOf(path), QByteArray("new"));
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden), QStringList{"private.md"});
        QCOMPARE(await(DocumentStore::shared().flushAll()).size(), 0);
        QCOMPARE(readAllOf(path).size(), 4096);
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden), QStringList{"private.md"});
    }

    // A rewrite by another user (root here) keeps the file's owner, group and mode.
    void rewriteKeepsOwnerAndGroup()
    {
        if (::geteuid() != 0)
            QSKIP("only root may give a file to another user");
        const QString path = m_dir->filePath("shared.md");
        const QByteArray encoded = QFile::encodeName(path);
        QVERIFY(writeFile(path, "old"));
        QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(encoded.constData(), 02664), 0);
        const QUrl url = QUrl::fromLocalFile(path);
        DocumentStore::shared().scheduleSave("new", url);
        QCOMPARE(await(DocumentStore::shared().saveNow(url)).size(), 0);
        QCOMPARE(readAllOf(path), QByteArray("new"));
        struct stat info {};
        QCOMPARE(::stat(encoded.constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(65534));
        QCOMPARE(info.st_gid, gid_t(65534));
        QCOMPARE(info.st_mode & 07777, mode_t(02664));
    }

    // A file with two names is written in place: both names see the new text, and the copy of the
    // old text made first is gone afterwards. A write that cannot be done changes neither name.
    void hardLinkedFileStaysOneFile()
    {
        const QDir dir(m_dir->path());
        const QString path = dir.filePath("a.md");
        const QString other = dir.filePath("b.md");
        QVERIFY(writeFile(path, "old text"));
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0);
        const QUrl url = QUrl::fromLocalFile(path);
        for (const QByteArray &text : {QByteArray("new, longer text"), QByteArray("short")}) {
            DocumentStore::shared().scheduleSave(QString::fromUtf8(text), url);
            QCOMPARE(await(DocumentStore::shared().saveNow(url)).size(), 0);
            QCOMPARE(readAllOf(path), text);
            QCOMPARE(readAllOf(other), text);
        }
        struct stat a {}, b {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &a), 0);
        QCOMPARE(::stat(QFile::encodeName(other).constData(), &b), 0);
        QCOMPARE(a.st_ino, b.st_ino);
        QCOMPARE(a.st_nlink, nlink_t(2));
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"a.md", "b.md"}));

        const QList<DocumentSaveFailure> failures = saveWithSmallFileLimit(QString(4096, u'x'), url);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(readAllOf(path), QByteArray("short"));
        QCOMPARE(readAllOf(other), QByteArray("short"));
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"a.md", "b.md"}));
        QCOMPARE(await(DocumentStore::shared().flushAll()).size(), 0);
        QCOMPARE(readAllOf(other).size(), 4096);
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray("") << true << QString("");
        QTest::newRow("UTF-8 with CR LF") << QByteArray("caf\xC3\xA9\r\nline") << true << QString("caf\u00E9\r\nline");
        QTest::newRow("NUL is valid UTF-8") << QByteArray("a\0b", 3) << true << QString::fromUtf16(u"a\0b", 3);
        QTest::newRow("byte-order mark dropped") << QByteArray("\xEF\xBB\xBFhi") << true << QString("hi");
        QTest::newRow("Latin-1 byte") << QByteArray("caf\xE9") << false << QString();
        QTest::newRow("truncated at the end") << QByteArray("ok \xE2\x82") << false << QString();
        QTest::newRow("overlong encoding") << QByteArray("\xC0\xAF") << false << QString();
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << false << QString();
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false << QString();
        QTest::newRow("stray continuation byte") << QByteArray("ab\x80") << false << QString();
        QTest::newRow("only part of a byte-order mark") << QByteArray("\xEF\xBB") << false << QString();
        QTest::newRow("only a byte-order mark") << QByteArray("\xEF\xBB\xBF") << true << QString("");
        QTest::newRow("emoji") << QByteArray("\xF0\x9F\x98\x80!") << true << QString("\U0001F600!");
        const QByteArray longAscii(300000, 'a');
        QTest::newRow("bad byte after a long ASCII run") << longAscii + "\xFF" << false << QString();
        // Large files are read in pieces; characters that span two pieces must survive.
        for (qsizetype cut : {qsizetype(1) << 16, qsizetype(1) << 18, qsizetype(1) << 20}) {
            for (qsizetype back : {1, 2, 3}) {
                const QByteArray bytes = QByteArray(cut - back, 'a') + "\xF0\x9F\x98\x80" + QByteArray(5, 'z');
                QTest::addRow("4-byte character %lld bytes before %lld", qlonglong(back), qlonglong(cut))
                    << bytes << true << QString::fromUtf8(bytes);
            }
        }
    }
    void load()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        const QString path = m_dir->filePath("in.txt");
        QVERIFY(writeFile(path, bytes));
        const DocumentLoadResult result = await(DocumentStore::load(QUrl::fromLocalFile(path)));
        QCOMPARE(result.ok, ok);
        if (ok) {
            QCOMPARE(result.text, text);
        } else {
            QVERIFY(!result.errorMessage.isEmpty());
            QVERIFY(result.text.isEmpty());
        }
        QCOMPARE(readAllOf(path), bytes);
    }

    // Text where characters of one to four bytes alternate, read through the store with a flaw
    // placed at every offset of a stretch wider than any block the reader takes at once: only a
    // valid file loads, always with the one message, and what loads is every character read.
    void loadChecksEveryByteOfMixedText_data()
    {
        QTest::addColumn<QByteArray>("flaw"); // empty: nothing inserted
        QTest::addColumn<int>("faultAt");     // the first bad byte of the flaw; -1: valid
        QTest::newRow("nothing inserted") << QByteArray() << -1;
        QTest::newRow("smallest two-byte character") << QByteArray("\xC2\x80") << -1;
        QTest::newRow("largest two-byte character") << QByteArray("\xDF\xBF") << -1;
        QTest::newRow("smallest three-byte character") << QByteArray("\xE0\xA0\x80") << -1;
        QTest::newRow("last character before the surrogates") << QByteArray("\xED\x9F\xBF") << -1;
        QTest::newRow("first character after the surrogates") << QByteArray("\xEE\x80\x80") << -1;
        QTest::newRow("U+FFFF") << QByteArray("\xEF\xBF\xBF") << -1;
        QTest::newRow("byte-order mark inside the text") << QByteArray("\xEF\xBB\xBF") << -1;
        QTest::newRow("largest character") << QByteArray("\xF4\x8F\xBF\xBF") << -1;
        QTest::newRow("CR LF") << QByteArray("\r\n") << -1;
        QTest::newRow("stray continuation byte") << QByteArray("\x80") << 0;
        QTest::newRow("two continuation bytes after a character") << QByteArray("\xC3\xA9\x80\x80") << 2;
        QTest::newRow("two-byte lead before ASCII") << QByteArray("\xC3" "a") << 0;
        QTest::newRow("three-byte character cut short") << QByteArray("\xE2\x80" "a") << 0;
        QTest::newRow("three-byte lead before a lead") << QByteArray("\xE2\xC3\xA9") << 0;
        QTest::newRow("four-byte character cut short") << QByteArray("\xF0\x9F\x98") << 0;
        QTest::newRow("overlong two-byte form") << QByteArray("\xC1\xBF") << 0;
        QTest::newRow("overlong three-byte form") << QByteArray("\xE0\x9F\xBF") << 0;
        QTest::newRow("overlong four-byte form") << QByteArray("\xF0\x8F\xBF\xBF") << 0;
        QTest::newRow("high surrogate") << QByteArray("\xED\xA0\x80") << 0;
        QTest::newRow("low surrogate") << QByteArray("\xED\xBF\xBF") << 0;
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << 0;
        QTest::newRow("F5") << QByteArray("\xF5\x80\x80\x80") << 0;
        QTest::newRow("FF") << QByteArray("\xFF") << 0;
        QTest::newRow("Latin-1 after an ASCII run") << QByteArray("caf\xE9 au lait") << 3;
        QTest::newRow("two faults far apart") << QByteArray("\xFF" + QByteArray(150, 'x') + "\xC3") << 0;
    }
    void loadChecksEveryByteOfMixedText()
    {
        QFETCH(QByteArray, flaw);
        QFETCH(int, faultAt);
        // Prose without and with four-byte characters (those take another way through the
        // reader), and long ASCII runs.
        QByteArray prose, emoji, ascii;
        while (prose.size() < 600) {
            prose += "The \xE2\x80\x9Cquick\xE2\x80\x9D fox \xE2\x80\x94 na\xC3\xAFve caf\xC3\xA9.\r\n";
            emoji += "The \xE2\x80\x9Cquick\xE2\x80\x9D fox \xF0\x9F\x98\x80 na\xC3\xAFve caf\xC3\xA9.\r\n";
            ascii += "A line of plain text, longer than sixty-four bytes and then some more, caf\xC3\xA9.\n";
        }
        const QString path = m_dir->filePath("mixed.md");
        const QString invalid = QStringLiteral("The file is not valid UTF-8 text.");
        for (const DecodingMode &mode : decodingModes()) {
            DocumentStore::setDecodingForTesting(mode.decoding);
            // Every offset of two blocks of 64 bytes and more, characters of every length around the
            // flaw; in pieces, every third (still every place relative to a cut of the 5-byte pieces).
            const qsizetype step = mode.decoding.parallelFrom == 0 ? 3 : 1;
            for (qsizetype at = 0; at < 420; at += step) {
                const QByteArray &mixed = at < 140 ? prose : at < 280 ? emoji : ascii;
                qsizetype cut = at % 140;
                while (cut < mixed.size() && (uchar(mixed[cut]) & 0xC0) == 0x80)
                    ++cut; // between characters
                // The flaw inside the text; in the prose, also the flaw as the end of the text, the
                // file's length running over every place in a window (with a byte-order mark in front
                // at odd places).
                QList<QByteArray> marks{QByteArray()};
                if (at < 140)
                    marks.append(at % 2 ? QByteArray("\xEF\xBB\xBF") : QByteArray());
                for (int k = 0; k < marks.size(); ++k) {
                    const QByteArray &mark = marks[k];
                    const QByteArray bytes = mark + mixed.left(cut) + flaw + (k == 0 ? mixed.mid(cut) : QByteArray());
                    QVERIFY(writeFile(path, bytes));
                    // Waits without the event loop's polling: the load needs nothing from this thread.
                    const DocumentLoadResult result = DocumentStore::load(QUrl::fromLocalFile(path)).result();
                    const QString where = QStringLiteral("%1, flaw at byte %2%3")
                                              .arg(mode.name)
                                              .arg(cut)
                                              .arg(k == 0 ? "" : mark.isEmpty() ? " ending the text" : " ending the text after a byte-order mark");
                    QVERIFY2(result.ok == (faultAt < 0), qPrintable(where));
                    if (result.ok) {
                        QVERIFY2(result.text == QString::fromUtf8(bytes.mid(mark.size())), qPrintable(where));
                    } else {
                        QCOMPARE(result.errorMessage, invalid);
                        QVERIFY2(result.invalidAt == mark.size() + cut + faultAt,
                                 qPrintable(where + QStringLiteral(": reported at %1").arg(result.invalidAt)));
                    }
                }
            }
        }
    }

    // Random text, valid and spoilt, read every way: a valid file gives what Qt's own decoder
    // gives; for any other the load fails with the one message at the first bad byte, where
    // everything before it is valid and no character starts.
    void loadAgreesWithQtOnRandomText()
    {
        const auto valid = [](const QByteArray &bytes) {
            QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            const QString text = decoder(bytes); // decodes only when made a string
            return !decoder.hasError();
        };
        const QList<DecodingMode> modes = decodingModes();
        const QString path = m_dir->filePath("random.md");
        QRandomGenerator random(20261215);
        for (int n = 0; n < 2000; ++n) {
            QByteArray bytes = randomUtf8(random);
            if (n % 2)
                spoil(bytes, random);
            QVERIFY(writeFile(path, bytes));
            QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            const QString expected = decoder(bytes);
            const bool ok = !decoder.hasError();
            for (const DecodingMode &mode : modes) {
                DocumentStore::setDecodingForTesting(mode.decoding);
                const DocumentLoadResult result = DocumentStore::loadSync(QUrl::fromLocalFile(path));
                const auto where = [&] {
                    return QStringLiteral("%1, text %2 (%3 bytes, invalid at %4): %5")
                        .arg(mode.name)
                        .arg(n)
                        .arg(bytes.size())
                        .arg(result.invalidAt)
                        .arg(QString::fromLatin1(bytes.toHex(' ')))
                        .toLocal8Bit();
                };
                QVERIFY2(result.ok == ok, where().constData());
                if (ok) {
                    QVERIFY2(result.text == expected, where().constData());
                    continue;
                }
                QCOMPARE(result.errorMessage, QStringLiteral("The file is not valid UTF-8 text."));
                const qsizetype at = result.invalidAt;
                QVERIFY2(at >= 0 && at < bytes.size() && valid(bytes.left(at)), where().constData());
                for (qsizetype length = 1; length <= 4 && at + length <= bytes.size(); ++length)
                    QVERIFY2(!valid(bytes.mid(at, length)), where().constData());
            }
        }
    }

    // Large files are read in pieces (of 256 KiB in one stream): a character or a flaw across the
    // cut between two pieces is judged as anywhere else.
    void loadAcrossThePieces_data()
    {
        QTest::addColumn<QByteArray>("around");
        QTest::addColumn<bool>("ok");
        QTest::newRow("two-byte character") << QByteArray("\xC3\xA9") << true;
        QTest::newRow("three-byte character") << QByteArray("\xE2\x80\x94") << true;
        QTest::newRow("four-byte character") << QByteArray("\xF0\x9F\x98\x80") << true;
        QTest::newRow("three-byte character cut short") << QByteArray("\xE2\x80") << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xB0\x80") << false;
        QTest::newRow("overlong three-byte form") << QByteArray("\xE0\x80\xAF") << false;
        QTest::newRow("byte-order mark and a continuation byte") << QByteArray("\xEF\xBB\xBF\x80") << false;
    }
    void loadAcrossThePieces()
    {
        QFETCH(QByteArray, around);
        QFETCH(bool, ok);
        QByteArray mixed;
        while (mixed.size() < (qsizetype(1) << 18) + 300)
            mixed += "na\xC3\xAFve \xE2\x80\x9C" "caf\xC3\xA9\xE2\x80\x9D ";
        const QString path = m_dir->filePath("large.md");
        for (const DecodingMode &mode : decodingModes()) {
            DocumentStore::setDecodingForTesting(mode.decoding);
            for (qsizetype back = 0; back <= 4; ++back) {
                qsizetype cut = (qsizetype(1) << 18) - back;
                while ((uchar(mixed[cut]) & 0xC0) == 0x80)
                    --cut;
                // With a byte-order mark in front, the same text is read once more.
                for (const QByteArray &mark : {QByteArray(), QByteArray("\xEF\xBB\xBF")}) {
                    const QByteArray bytes = mark + mixed.left(cut) + around + mixed.mid(cut);
                    QVERIFY(writeFile(path, bytes));
                    // Waits without the event loop's polling: the load needs nothing from this thread.
                    const DocumentLoadResult result = DocumentStore::load(QUrl::fromLocalFile(path)).result();
                    const QString where = QStringLiteral("%1, at byte %2").arg(mode.name).arg(cut);
                    QVERIFY2(result.ok == ok, qPrintable(where));
                    if (ok) {
                        QVERIFY2(result.text == QString::fromUtf8(bytes.mid(mark.size())), qPrintable(where));
                    } else {
                        QCOMPARE(result.errorMessage, QStringLiteral("The file is not valid UTF-8 text."));
                        const qsizetype expected = mark.size() + cut + (around.startsWith("\xEF") ? 3 : 0);
                        QVERIFY2(result.invalidAt == expected,
                                 qPrintable(where + QStringLiteral(": reported at %1").arg(result.invalidAt)));
                    }
                }
            }
        }
    }

    // Large files are cut into pieces by the counts of UTF-16 units; a wrong count only makes the
    // load read the file again in one stream, so it is checked here: every decoder counts as a
    // byte-by-byte count does, on random bytes longer and shorter than any vector step.
    void everyDecoderCountsUnitsAlike()
    {
        QRandomGenerator random(7);
        for (int n = 0; n < 300; ++n) {
            QByteArray bytes(random.bounded(n < 20 ? 20000 : 300), Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(random.bounded(256));
            qsizetype expected = 0;
            for (const char byte : bytes)
                expected += (uchar(byte) & 0xC0) != 0x80 ? (uchar(byte) >= 0xF0 ? 2 : 1) : 0;
            for (const Utf8Decoder::Path path : {Utf8Decoder::Path::avx512, Utf8Decoder::Path::avx2, Utf8Decoder::Path::scalar}) {
                Utf8Decoder::setWidest(path);
                QCOMPARE(Utf8Decoder::countUnits(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size()), expected);
            }
        }
        Utf8Decoder::setWidest(Utf8Decoder::Path::avx512);
    }

    // Each vector loop gives exactly what the character loop gives: the same units, the same stop
    // and the same byte, also for the units before a fault and when the room runs out. Every pair
    // of bytes is tried across the edges of the 32- and 64-byte windows, in text of one- to
    // three-byte characters and in text with four-byte ones; then random text, valid and spoilt.
    void everyDecoderStopsWhereTheCharacterLoopStops()
    {
        QList<Utf8Decoder::Path> paths;
        for (const Utf8Decoder::Path path : {Utf8Decoder::Path::avx512, Utf8Decoder::Path::avx2}) {
            if (Utf8Decoder::has(path))
                paths.append(path);
        }
        if (paths.isEmpty())
            QSKIP("This processor has no vector decoder.");
        // a, e acute, em dash; and with an emoji, which takes the 32-byte loop's four-byte way.
        for (const char *repeated : {"a\xC3\xA9\xE2\x80\x94", "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\x94"}) {
            QByteArray text;
            while (text.size() < 200)
                text += repeated;
            // The loops start three bytes in: windows end before bytes 35, 67 and 99.
            for (const qsizetype at : {33, 34, 35, 36, 65, 66, 67, 68, 98}) {
                for (int pair = 0; pair < 0x10000; ++pair) {
                    QByteArray bytes = text;
                    bytes[at] = char(pair >> 8);
                    bytes[at + 1] = char(pair & 0xFF);
                    const Decoded expected = decodeWith(Utf8Decoder::Path::scalar, bytes, bytes.size());
                    for (const Utf8Decoder::Path path : paths) {
                        const Decoded got = decodeWith(path, bytes, bytes.size());
                        if (got != expected)
                            QFAIL(describe(path == Utf8Decoder::Path::avx2 ? "AVX2" : "AVX-512", bytes, got, expected).constData());
                    }
                }
            }
        }
        QRandomGenerator random(31);
        for (int n = 0; n < 4000; ++n) {
            QByteArray bytes = randomUtf8(random);
            if (n % 2)
                spoil(bytes, random);
            const qsizetype room = n % 3 ? bytes.size() : random.bounded(bytes.size() + 1);
            const Decoded expected = decodeWith(Utf8Decoder::Path::scalar, bytes, room);
            QVERIFY(expected.guardKept);
            for (const Utf8Decoder::Path path : paths) {
                const Decoded got = decodeWith(path, bytes, room);
                if (got != expected)
                    QFAIL(describe(path == Utf8Decoder::Path::avx2 ? "AVX2" : "AVX-512", bytes, got, expected).constData());
            }
        }
    }

    void loadRejectsWhatIsNotARegularFile()
    {
        const QString fifo = m_dir->filePath("pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QDir(m_dir->path()).mkdir("folder"));
        const QStringList paths{m_dir->filePath("absent.md"), m_dir->filePath("folder"), fifo};
        for (const QString &path : paths) {
            // A FIFO without a writer would block a plain open; the load must fail instead.
            const DocumentLoadResult result = await(DocumentStore::load(QUrl::fromLocalFile(path)));
            QVERIFY2(!result.ok, qPrintable(path));
            QVERIFY2(!result.errorMessage.isEmpty(), qPrintable(path));
        }
        QVERIFY(!DocumentStore::loadSync(QUrl("https://example.com/a.md")).ok);
    }

private:
    QTemporaryDir m_home;
    std::optional<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestDocumentStore)
#include "tst_documentstore.moc"
