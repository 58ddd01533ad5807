/*
 * Tests how LocalAIService and SessionStore keep one chat session per document on disk, with no
 * server reachable and the home folder redirected to a temporary one. The tests cover the session
 * folder's name, built from a djb2 hash of the resolved path, and round trips of chat and cards.
 * They also check the metadata and timestamp text, the order of queued writes, and how unreadable,
 * irregular, oversized or linked session files are moved aside. Switching the active document is
 * covered too. initTestCase redirects home once, init builds a fresh documents folder and service
 * for each test, and cleanup deletes every session folder. Loads run off the main thread, so the
 * load and activate helpers poll isLoadingSession for up to ten seconds.
 */
#include "Services/LocalAIService.h"
#include "Services/SessionStore.h"
#include "tst_serviceharness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

namespace {
// The second member is always the same text and the last is nullopt, so two cards built from the
// same name and content compare equal before a save and after a load.
ContextItem card(const QString &name, const QString &content)
{
    return ContextItem{name, QStringLiteral("Custom Context"), content, std::nullopt};
}
} // namespace

// Qt Test runs these private slots in the order they are declared, and calls init before each test
// and cleanup after it.
class TestLocalAISessions : public QObject {
    Q_OBJECT
private slots:
    // isolateHome must run before the first dataDirectory call, so that the data directory
    // resolves inside the temporary home; the checks stop the run before any test could write into
    // the real user data.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
        QVERIFY(!SessionStore::dataDirectory().isEmpty());
        QVERIFY(SessionStore::dataDirectory().startsWith(m_home.path()));
    }

    void init()
    {
        // A new folder for each test lets several tests create entries named "real" and "link"
        // without QFile::link failing on a name that is already taken.
        m_docs = std::make_unique<QTemporaryDir>();
        QVERIFY(m_docs->isValid());
        // No server: nothing a test does here may reach the network.
        LocalAIService::Config config;
        config.serverPort = 9; // never contacted: no server of ours runs
        // With an empty candidate list the service has no executable to try.
        config.executableCandidates = QStringList{};
        m_service = std::make_unique<LocalAIService>(config);
    }

    void cleanup()
    {
        // The service is destroyed first, and then the folder it writes into, so the next test
        // starts with no session folders at all.
        m_service.reset();
        QDir(SessionStore::dataDirectory()).removeRecursively();
    }

    void hashPathIsDjb2OverUtf8_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint64>("hash");
        // With no bytes the loop never runs, so the hash is the seed itself.
        QTest::newRow("empty") << "" << quint64(5381);
        // Worked: 5381*33+97 = 177670, *33+98 = 5863208, *33+99 = 193485963.
        QTest::newRow("abc") << "abc" << quint64(193485963);
        // 5381*33 + 0xC3, *33 + 0xA9: the UTF-8 bytes of é, not its UTF-16 unit.
        QTest::newRow("é") << "é" << quint64((5381ull * 33 + 0xC3) * 33 + 0xA9);
        // A long path wraps around 2^64 instead of saturating.
        quint64 h = 5381;
        // 'z' is 122 and each step multiplies by 33, so 64 steps pass 2^64 long before the end;
        // quint64 arithmetic wraps modulo 2^64, which gives the expected value.
        for (int i = 0; i < 64; ++i)
            h = h * 33 + 'z';
        QTest::newRow("wraps") << QString(64, u'z') << h;
    }
    void hashPathIsDjb2OverUtf8()
    {
        QFETCH(QString, text);
        QFETCH(quint64, hash);
        // The seed is passed explicitly, so the same value appears in every expected hash.
        QCOMPARE(SessionStore::hashPath(5381, text), hash);
    }

    void sessionFolderIsNamedByTheResolvedPath()
    {
        // A real folder and a symlink to it give two spellings of one document path.
        const QString real = m_docs->path() + "/real";
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, m_docs->path() + "/link"));
        // The folder is made canonical rather than the file, because canonicalFilePath returns an
        // empty string for a file that does not exist. This also resolves any link inside the
        // temporary path itself.
        const QString realFile = QFileInfo(real).canonicalFilePath() + "/notes.md"; // does not exist yet
        const auto folder = SessionStore::sessionDirectory(QUrl::fromLocalFile(m_docs->path() + "/link/notes.md"));
        QVERIFY(folder.has_value());
        // The expected name is the hash written as 16 lowercase hex digits, padded on the left
        // with zeros.
        const QString expectedName =
            QStringLiteral("%1").arg(SessionStore::hashPath(5381, realFile), 16, 16, QLatin1Char('0'));
        QCOMPARE(*folder, SessionStore::dataDirectory() + "/sessions/" + expectedName);
        QVERIFY(QFileInfo(*folder).isDir()); // created by the call
        // Asking through the real path must give the same folder as asking through the link.
        QCOMPARE(SessionStore::sessionDirectory(QUrl::fromLocalFile(realFile)), folder);

        // "/abc" does not exist, so its name is hashed from the path as written.
        const auto abc = SessionStore::sessionDirectory(QUrl::fromLocalFile("/abc"));
        QCOMPARE(QFileInfo(*abc).fileName(), QStringLiteral("%1").arg(SessionStore::hashPath(5381, "/abc"), 16, 16, QLatin1Char('0')));
        // Worked: 193485963 is 0xb885c8b, seven digits, padded with nine zeros to 16; this pins
        // both the padding and the lowercase hex.
        QCOMPARE(QStringLiteral("%1").arg(SessionStore::hashPath(5381, "abc"), 16, 16, QLatin1Char('0')),
                 QStringLiteral("000000000b885c8b"));
    }

    void sessionRoundTripsThroughItsFiles()
    {
        const QUrl doc = document("a.md");
        // Quotes, a newline and a non-ASCII character exercise JSON escaping and UTF-8 on the way
        // through the file.
        const QList<ChatMessage> chat{ChatMessage::make("user", "Hi \"there\"\n"), ChatMessage::make("assistant", "Hello ✓")};
        // The second card has its second member unset and its last one set, the reverse of card(),
        // so both optional members are shown to survive.
        const QList<ContextItem> cards{card("One", "first"), ContextItem{"Two", std::nullopt, "second", "digest"}};
        m_service->setChatMessages(chat);
        m_service->setAttachedContexts(cards);
        // saveSession returns a future and the write happens later; waiting on it makes the files
        // readable below.
        m_service->saveSession(doc).waitForFinished();

        const QString folder = *SessionStore::sessionDirectory(doc);
        const QByteArray history = readAllOf(folder + "/chat_history.json");
        // Four spaces of indentation before each object in the array, as QJsonDocument's indented
        // format writes it.
        QVERIFY(history.contains("\n    {\n        \"")); // pretty-printed
        QVERIFY(history.contains(chat.first().idString().toUtf8()));
        // Message ids are stored in uppercase.
        QCOMPARE(chat.first().idString(), chat.first().idString().toUpper());

        // Both lists are emptied before the load, so the equality below can only come from the
        // files.
        m_service->setChatMessages({});
        m_service->setAttachedContexts({});
        load(doc);
        QCOMPARE(m_service->chatMessages(), chat);
        QCOMPARE(m_service->attachedContexts(), cards);
    }

    void metadataHoldsThePathGivenAndTheSaveTime()
    {
        QVERIFY(QDir().mkpath(m_docs->path() + "/real"));
        QVERIFY(QFile::link(m_docs->path() + "/real", m_docs->path() + "/link"));
        const QUrl viaLink = QUrl::fromLocalFile(m_docs->path() + "/link/n.md");
        // Seconds with a fractional part, taken from the millisecond clock, in the same unit the
        // metadata stores.
        const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        m_service->saveSession(viaLink).waitForFinished();
        const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;

        const QByteArray bytes = readAllOf(*SessionStore::sessionDirectory(viaLink) + "/metadata.json");
        const QJsonObject metadata = QJsonDocument::fromJson(bytes).object();
        // Exactly two keys, filePath and lastModified.
        QCOMPARE(metadata.size(), 2);
        // The path is stored as given, through the link, while the folder name is built from the
        // resolved path.
        QCOMPARE(metadata.value("filePath").toString(), viaLink.toLocalFile());
        QVERIFY(metadata.value("lastModified").isString());
        const double saved = metadata.value("lastModified").toString().toDouble();
        // One millisecond of slack on each side allows for rounding when the time is written as
        // text.
        QVERIFY(saved >= before - 0.001 && saved <= after + 0.001);
        // The value must be a JSON string of digits with a decimal point, followed directly by a
        // newline. With no comma after it, it is the last key; QJsonDocument sorts keys, and
        // lastModified sorts after filePath.
        const QRegularExpression number(R"re("lastModified": "(\d+\.\d+)"\n)re");
        QVERIFY2(number.match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
    }

    void timestampsAreShortestDecimalsWithAPoint_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // A whole number still gets ".0", so the text always has a decimal point.
        QTest::newRow("whole") << 1700000000.0 << "1700000000.0";
        QTest::newRow("fraction") << 1700000000.25 << "1700000000.25";
        // The shortest decimal that reads back as the same double, with no long binary tail.
        QTest::newRow("milliseconds") << 1700000000.123 << "1700000000.123";
        QTest::newRow("zero") << 0.0 << "0.0";
    }
    void timestampsAreShortestDecimalsWithAPoint()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(SessionStore::formatTimestamp(seconds), text);
    }

    void metadataReadsTextAndEarlierNumbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariant>("seconds"); // invalid: not readable
        QTest::newRow("text") << QByteArray(R"({"filePath":"/a.md","lastModified":"1700000000.25"})")
                              << QVariant(1700000000.25);
        // Metadata that stores the time as a JSON number is still accepted.
        QTest::newRow("number, earlier builds") << QByteArray(R"({"filePath":"/a.md","lastModified":1700000000.25})")
                                                << QVariant(1700000000.25);
        // A text that does not parse as a number makes the whole metadata unreadable, not just its
        // time.
        QTest::newRow("text that is no number") << QByteArray(R"({"filePath":"/a.md","lastModified":"soon"})")
                                                << QVariant();
        QTest::newRow("missing") << QByteArray(R"({"filePath":"/a.md"})") << QVariant();
    }
    void metadataReadsTextAndEarlierNumbers()
    {
        QFETCH(QByteArray, json);
        QFETCH(QVariant, seconds);
        const auto metadata = SessionStore::parseMetadata(json);
        // The metadata is readable exactly when the row gives a valid time.
        QCOMPARE(metadata.has_value(), seconds.isValid());
        if (metadata) {
            QCOMPARE(metadata->filePath, QStringLiteral("/a.md"));
            QCOMPARE(metadata->lastModified, seconds.toDouble());
        }
    }

    void queuedWritesKeepTheirOrder()
    {
        // Saves return at once; the store writes them one after another, and a load waits for
        // the document's queued writes.
        const QUrl doc = document("order.md");
        QList<ChatMessage> chat;
        // Forty saves are queued without waiting, each holding one more message than the last. If
        // two writes were reordered, a shorter list could land last and the comparison below would
        // fail.
        for (int i = 0; i < 40; ++i) {
            chat.append(ChatMessage::make("user", QString::number(i)));
            m_service->setChatMessages(chat);
            m_service->saveSession(doc);
        }
        m_service->setChatMessages({});
        // No waitForFinished here: the load itself has to wait for the writes already queued for
        // this document.
        load(doc);
        QCOMPARE(m_service->chatMessages(), chat);
        const auto metadata =
            SessionStore::parseMetadata(readAllOf(*SessionStore::sessionDirectory(doc) + "/metadata.json"));
        QVERIFY(metadata.has_value());
        // The metadata file is written by the same queued saves.
        QCOMPARE(metadata->filePath, doc.toLocalFile());
    }

    void missingChatFileStillLoadsTheCards()
    {
        const QUrl doc = document("b.md");
        m_service->setAttachedContexts({card("Kept", "x")});
        m_service->setChatMessages({ChatMessage::make("user", "gone")});
        m_service->saveSession(doc).waitForFinished();
        // Only the chat file is taken away; the cards file stays.
        QVERIFY(QFile::remove(*SessionStore::sessionDirectory(doc) + "/chat_history.json"));
        m_service->setAttachedContexts({});
        load(doc);
        // Each file is read on its own, so a missing chat file gives an empty chat while the cards
        // still load.
        QVERIFY(m_service->chatMessages().isEmpty());
        QCOMPARE(m_service->attachedContexts(), QList<ContextItem>{card("Kept", "x")});
    }

    void undecodableSessionFileIsMovedAsideNotOverwritten_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("chat: not JSON") << "chat_history.json" << QByteArray("[{\"id\": ");
        QTest::newRow("chat: object, not list") << "chat_history.json" << QByteArray("{}");
        // The id is well formed, so the missing role is the only fault in this row.
        QTest::newRow("chat: missing role")
            << "chat_history.json" << QByteArray(R"([{"id":"0E3D2A5C-6B1F-4A8E-9C77-2D1E5F6A7B8C","content":"x"}])");
        QTest::newRow("chat: id not a UUID") << "chat_history.json"
                                             << QByteArray(R"([{"id":"nope","role":"user","content":"x"}])");
        QTest::newRow("cards: missing content") << "contexts.json" << QByteArray(R"([{"name":"n"}])");
        // An empty file counts as undecodable, not as an empty list.
        QTest::newRow("cards: empty file") << "contexts.json" << QByteArray("");
        QTest::newRow("decisions: list, not object") << "suggestion_states.json" << QByteArray("[]");
        // A state value must be text; a number makes the file undecodable.
        QTest::newRow("decisions: state not text") << "suggestion_states.json" << QByteArray(R"({"A_0": 1})");
    }
    void undecodableSessionFileIsMovedAsideNotOverwritten()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        const QUrl doc = document("c.md");
        const QString folder = *SessionStore::sessionDirectory(doc);
        // sessionDirectory has already created the folder, so the bad file can be placed before
        // any save.
        QVERIFY(writeFile(folder + u'/' + file, content));

        // The load is expected to print the path it moved the file to.
        StdoutCapture out;
        load(doc);
        // Restored before the checks, so the captured text holds only what the load printed.
        out.restore();
        QVERIFY(m_service->chatMessages().isEmpty());
        QVERIFY(m_service->attachedContexts().isEmpty());
        QVERIFY(!QFileInfo::exists(folder + u'/' + file));
        // The file is moved with its bytes untouched, not rewritten.
        QCOMPARE(readAllOf(folder + u'/' + file + ".corrupt"), content);
        QVERIFY(out.text().contains(file + ".corrupt"));

        // The next save writes a fresh file and leaves the copy alone; a second bad file gets
        // its own name.
        m_service->setChatMessages({ChatMessage::make("user", "new")});
        // The save creates a new file in the old place and does not touch the .corrupt copy.
        m_service->saveSession(doc).waitForFinished();
        QCOMPARE(readAllOf(folder + u'/' + file + ".corrupt"), content);
        QVERIFY(writeFile(folder + u'/' + file, content));
        load(doc);
        // ".corrupt" is already taken, so the second bad file goes to ".2.corrupt".
        QCOMPARE(readAllOf(folder + u'/' + file + ".2.corrupt"), content);
    }

    void saveNeverOverwritesAFileItCouldNotRead()
    {
        // A session that was never loaded in this run (another copy of the program wrote it, or
        // it was damaged) is checked before it is replaced.
        const QUrl doc = document("d.md");
        const QString folder = *SessionStore::sessionDirectory(doc);
        // The chat file cannot be decoded, while the cards file is a valid empty list.
        QVERIFY(writeFile(folder + "/chat_history.json", "garbage"));
        QVERIFY(writeFile(folder + "/contexts.json", "[]"));
        m_service->setChatMessages({ChatMessage::make("user", "hello")});
        // This document was never loaded, so the save checks the existing files first. The bad one
        // is moved aside and the valid one is simply replaced.
        m_service->saveSession(doc).waitForFinished();
        QCOMPARE(readAllOf(folder + "/chat_history.json.corrupt"), QByteArray("garbage"));
        QVERIFY(!QFileInfo::exists(folder + "/contexts.json.corrupt"));
        m_service->setChatMessages({});
        load(doc);
        // The load finds the one message just saved, not the garbage.
        QCOMPARE(m_service->chatMessages().size(), 1);
    }

    void aFileThatCannotBeWrittenLeavesTheOthers()
    {
        const QUrl doc = document("e.md");
        const QString folder = *SessionStore::sessionDirectory(doc);
        // A folder where metadata.json belongs makes that one write fail.
        QVERIFY(QDir().mkpath(folder + "/metadata.json")); // a folder where the file goes
        m_service->setChatMessages({ChatMessage::make("user", "saved")});
        m_service->setAttachedContexts({card("Saved", "yes")});
        m_service->saveSession(doc).waitForFinished();
        // The folder stays where it is, and the chat and cards files are still written beside it.
        QVERIFY(QFileInfo(folder + "/metadata.json").isDir());
        QVERIFY(QFileInfo(folder + "/chat_history.json").isFile());
        QVERIFY(QFileInfo(folder + "/contexts.json").isFile());
        load(doc);
        QCOMPARE(m_service->chatMessages().size(), 1);
        QCOMPARE(m_service->attachedContexts().size(), 1);
    }

    // What stands where a session file goes but is no file of ours to read (a FIFO would block
    // the read for ever, a huge file hold the session thread and memory) is moved aside, on a
    // read and before a write, and the session goes on without it.
    void sessionFilesThatAreNoRegularFileOrTooLargeAreMovedAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        // A FIFO, a folder and a dangling link are all reported as not regular files.
        QTest::newRow("FIFO") << "fifo" << "is not a regular file";
        QTest::newRow("folder") << "folder" << "is not a regular file";
        QTest::newRow("link to nothing") << "dangling" << "is not a regular file";
        // The size check is separate and has its own message.
        QTest::newRow("over 64 MB") << "large" << "is larger than 64 MB";
    }
    void sessionFilesThatAreNoRegularFileOrTooLargeAreMovedAside()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // Each kind is tried once by a load and once by a save with no load before it. The
        // documents have different names, so each pass gets its own folder.
        for (const bool readFirst : {true, false}) {
            const QUrl doc = document(kind + (readFirst ? "-read.md" : "-write.md"));
            const QString folder = *SessionStore::sessionDirectory(doc);
            const QString path = folder + "/chat_history.json";
            if (kind == "fifo") {
                // mkfifo returns 0 on success, and 0600 gives read and write to the owner only.
                QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            } else if (kind == "folder") {
                QVERIFY(QDir().mkpath(path));
            } else if (kind == "dangling") {
                // A link whose target does not exist.
                QVERIFY(QFile::link(folder + "/nothing-here", path));
            } else {
                QFile file(path);
                // resize to 65 MiB makes a sparse file, so the size limit is passed without
                // writing that much data.
                QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(65 * 1024 * 1024)); // sparse
            }
            // A valid cards file with one card shows, in the read case, that the other file still
            // loads.
            QVERIFY(writeFile(folder + "/contexts.json", QJsonDocument(QJsonArray{card("Card", "c").toJson()}).toJson()));
            StdoutCapture out;
            if (readFirst) {
                // The helpers are not used here: they could return early on failure and leave
                // stdout captured.
                m_service->loadSession(doc);
            } else {
                m_service->setChatMessages({ChatMessage::make("user", "new")});
                m_service->saveSession(doc).waitForFinished();
            }
            // qWaitFor returns a flag instead of failing, so out.restore always runs before the
            // check.
            const bool read = QTest::qWaitFor([&] { return !m_service->isLoadingSession(); }, 10000);
            out.restore();
            QVERIFY(read);
            if (readFirst) {
                QVERIFY(m_service->chatMessages().isEmpty());
                QCOMPARE(m_service->attachedContexts().size(), 1); // the other file is read
            } else {
                // After the save a regular file of the session's own stands in the place, not a
                // link.
                QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
                QVERIFY(readAllOf(path).contains("\"new\""));
            }
            QVERIFY2(out.text().contains("Session file " + message + " and was moved to " + path + ".corrupt"),
                     qPrintable(out.text()));
            const QFileInfo aside(path + ".corrupt");
            // QFileInfo::exists follows links and is false for a dangling one, so isSymLink covers
            // that case.
            QVERIFY(aside.exists() || aside.isSymLink());
            // Only the folder case leaves a directory at the .corrupt name.
            QCOMPARE(aside.isDir(), kind == "folder");
        }
    }

    // A link in place of a session file is replaced by a file of the session's own; what it
    // pointed to, outside the session folder, is left as it was.
    void aSessionFileThatIsALinkIsReplacedNotWrittenThrough()
    {
        const QUrl doc = document("linked.md");
        const QString folder = *SessionStore::sessionDirectory(doc);
        // A file in the documents folder, outside the session folder, to serve as the link target.
        const QString outside = m_docs->filePath("elsewhere.json");
        QVERIFY(writeFile(outside, "[]"));
        // All three session file names are links to the same outside file.
        for (const char *name : {"/chat_history.json", "/contexts.json", "/metadata.json"})
            QVERIFY(QFile::link(outside, folder + name));
        m_service->setChatMessages({ChatMessage::make("user", "mine")});
        m_service->setAttachedContexts({card("Mine", "m")});
        m_service->saveSession(doc).waitForFinished();
        // The target still holds its "[]", so nothing was written through a link.
        QCOMPARE(readAllOf(outside), QByteArray("[]"));
        for (const char *name : {"/chat_history.json", "/contexts.json", "/metadata.json"}) {
            const QFileInfo info(folder + name);
            // Each name is now a regular file and no longer a link.
            QVERIFY2(info.isFile() && !info.isSymLink(), name);
        }
        QVERIFY(readAllOf(folder + "/chat_history.json").contains("\"mine\""));
        load(doc);
        QCOMPARE(m_service->chatMessages().first().content, QStringLiteral("mine"));
    }

    void switchingDocumentsSavesTheOutgoingSession()
    {
        // Non-blank text, so activation also asks for suggestions; with no server that request
        // fails.
        const QUrl a = document("a.md", "alpha text");
        const QUrl b = document("b.md", "beta text");
        activate(a);
        QVERIFY(m_service->chatMessages().isEmpty());
        m_service->setChatMessages({ChatMessage::make("user", "about A")});
        m_service->setAttachedContexts({card("A card", "a")});
        // The status is shown state as well and has to be reset on a switch.
        m_service->setContextStatus("something");

        // B never had a session: its folder appears empty, its files with the first save.
        const QString folderB = *SessionStore::sessionDirectory(b);
        // sessionDirectory has just created B's folder; removing it shows that activation creates
        // it again.
        QDir(folderB).removeRecursively();
        activate(b);
        QCOMPARE(m_service->activeFileURL(), std::optional<QUrl>(b));
        QVERIFY(m_service->chatMessages().isEmpty());
        QVERIFY(m_service->attachedContexts().isEmpty());
        // The context status starts empty for the new document.
        QCOMPARE(m_service->contextStatus(), QString());
        QVERIFY(QFileInfo(folderB).isDir());
        // The folder exists but holds no files: activating B reads it and writes nothing yet.
        QVERIFY(QDir(folderB).isEmpty());

        activate(a);
        // A's lists return from disk, which shows that leaving A saved them.
        QCOMPARE(m_service->chatMessages().size(), 1);
        QCOMPARE(m_service->chatMessages().first().content, QStringLiteral("about A"));
        QCOMPARE(m_service->attachedContexts(), QList<ContextItem>{card("A card", "a")});
        // Leaving B queued a save of B's empty session; waiting on the queue lets its chat file be
        // checked.
        m_service->sessionWritesDone().waitForFinished();
        QVERIFY(QFileInfo(folderB + "/chat_history.json").isFile());
    }

    void clearingTheActiveDocumentEmptiesTheLists()
    {
        const QUrl a = document("a.md", "alpha");
        activate(a);
        m_service->setChatMessages({ChatMessage::make("user", "kept on disk")});
        // Each list and the status are set so the clear below can be checked one by one.
        m_service->setSuggestedContexts({"x"});
        m_service->setContextStatus("AI error: x");
        m_service->setSuggestionStates({{"id_0", "accepted"}});
        // nullopt clears the active document after saving the one it leaves.
        activate(std::nullopt);
        QVERIFY(!m_service->activeFileURL());
        QVERIFY(m_service->chatMessages().isEmpty());
        QVERIFY(m_service->attachedContexts().isEmpty());
        QVERIFY(m_service->suggestedContexts().isEmpty());
        QCOMPARE(m_service->contextStatus(), QString());
        QCOMPARE(m_service->suggestionStates().size(), 1); // not part of a session
        // The message set after activation is found on disk, so leaving A saved it.
        load(a);
        QCOMPARE(m_service->chatMessages().first().content, QStringLiteral("kept on disk"));
    }

    // The same document again (the panel shown anew) saves and keeps what is shown: a read would
    // only bring back what the save writes.
    void reactivatingTheSameDocumentSavesAndKeepsItsLists()
    {
        const QUrl a = document("a.md", "alpha");
        activate(a);
        m_service->setChatMessages({ChatMessage::make("user", "one")});
        // The spy is attached after the first activation, so it counts only what the second one
        // emits.
        QSignalSpy changed(m_service.get(), &LocalAIService::chatMessagesChanged);
        activate(a);
        // The list was not replaced, so no change signal was sent.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_service->chatMessages().first().content, QStringLiteral("one"));
        m_service->sessionWritesDone().waitForFinished();
        QVERIFY(readAllOf(*SessionStore::sessionDirectory(a) + "/chat_history.json").contains("\"one\""));
    }

    void suggestionsWithoutAServerFailWithTheirLine()
    {
        const QUrl b = document("b.md", "some text worth suggesting for");
        // Suggestions left over from another document.
        m_service->setSuggestedContexts({"from A"});
        StdoutCapture out;
        activate(b);
        QTRY_VERIFY(out.text().contains("Failed to fetch suggestions: "));
        out.restore();
        // On failure the old suggestions stay in place.
        QCOMPARE(m_service->suggestedContexts(), QStringList{"from A"});
    }

    void blankDocumentEmptiesSuggestionsWithoutARequest()
    {
        // Text made only of whitespace counts as blank.
        const QUrl blank = document("blank.md", " \n\t\n");
        m_service->setSuggestedContexts({"old"});
        QSignalSpy changed(m_service.get(), &LocalAIService::suggestedContextsChanged);
        StdoutCapture out;
        activate(blank);
        QTRY_VERIFY(m_service->suggestedContexts().isEmpty());
        out.restore();
        // No request was sent, so no failure line was printed.
        QVERIFY(!out.text().contains("Failed to fetch suggestions"));

        // Also when asked directly, whatever document is active.
        m_service->setSuggestedContexts({"again"});
        // Blank text with some other document's URL still empties the list, and the future is
        // already finished on return.
        auto done = m_service->fetchSuggestions("   ", QUrl::fromLocalFile("/elsewhere.md"));
        QVERIFY(done.isFinished());
        QVERIFY(m_service->suggestedContexts().isEmpty());
    }

    void everyAssignmentIsAnnounced()
    {
        LocalAIService &s = *m_service;
        QSignalSpy running(&s, &LocalAIService::isServerRunningChanged);
        QSignalSpy generating(&s, &LocalAIService::isGeneratingChanged);
        QSignalSpy status(&s, &LocalAIService::serverStatusChanged);
        QSignalSpy chat(&s, &LocalAIService::chatMessagesChanged);
        QSignalSpy attached(&s, &LocalAIService::attachedContextsChanged);
        QSignalSpy suggested(&s, &LocalAIService::suggestedContextsChanged);
        QSignalSpy states(&s, &LocalAIService::suggestionStatesChanged);
        QSignalSpy context(&s, &LocalAIService::contextStatusChanged);
        QSignalSpy model(&s, &LocalAIService::activeModelChanged);
        // The second pass sets equal values; the counts of two below show that each setter emits
        // even when nothing changes.
        for (int i = 0; i < 2; ++i) { // the second time with equal values
            s.setIsServerRunning(false);
            s.setIsGenerating(false);
            s.setServerStatus("Stopped");
            s.setChatMessages({});
            s.setAttachedContexts({});
            s.setSuggestedContexts({});
            s.setSuggestionStates({});
            s.setContextStatus({});
            // The current model is set again, so the value does not change between passes.
            s.setActiveModel(s.activeModel());
        }
        for (QSignalSpy *spy : {&running, &generating, &status, &chat, &attached, &suggested, &states, &context, &model})
            QCOMPARE(spy->count(), 2);
    }

    void initialState()
    {
        LocalAIService &s = *m_service;
        QCOMPARE(s.isServerRunning(), false);
        QCOMPARE(s.isGenerating(), false);
        QCOMPARE(s.serverStatus(), QStringLiteral("Stopped"));
        QVERIFY(s.chatMessages().isEmpty());
        QVERIFY(s.attachedContexts().isEmpty());
        QVERIFY(s.suggestedContexts().isEmpty());
        QVERIFY(s.suggestionStates().isEmpty());
        QCOMPARE(s.contextStatus(), QString());
        // The first model comes from the stored selection in the shared Settings.
        QCOMPARE(s.activeModel(), AIModelOption::resolveStoredSelection(Settings::shared()));
        QVERIFY(!s.activeFileURL());
        QVERIFY(!s.hasGenerationTask());
    }

private:
    // The session is read off the main thread: wait for it.
    void load(const QUrl &url)
    {
        // QTRY_VERIFY_WITH_TIMEOUT keeps the event loop running while it polls, so queued results
        // can arrive.
        m_service->loadSession(url);
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->isLoadingSession(), 10000);
    }
    void activate(const std::optional<QUrl> &url)
    {
        // Changing the active file saves the old session and loads the new one; the load is
        // awaited in the same way as in load.
        m_service->setActiveFile(url);
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->isLoadingSession(), 10000);
    }
    QUrl document(const QString &name, const QByteArray &text = "text")
    {
        // The document is written into this test's documents folder, with "text" as its content
        // unless other text is given.
        return writeDocument(m_docs->path(), name, text);
    }

    // Kept for the whole run, because home is redirected only once, in initTestCase.
    QTemporaryDir m_home;
    // Rebuilt by init before each test.
    std::unique_ptr<QTemporaryDir> m_docs;
    // Rebuilt by init before each test and destroyed first in cleanup.
    std::unique_ptr<LocalAIService> m_service;
};

// Runs the tests with a QCoreApplication and no GUI; its event loop delivers the service's queued
// results while the QTRY macros and qWaitFor poll.
QTEST_GUILESS_MAIN(TestLocalAISessions)
#include "tst_localaisessions.moc"
