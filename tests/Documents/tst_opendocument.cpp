/*
 * Exercises LineEndingMap, OpenDocument and the shared DocumentStore. The LineEndingMap tests turn
 * edits between a model text, which keeps its CR, LF and CR LF endings, and a view text that has
 * no CR or LF, where each ending takes one character. After each edit they check that a fresh
 * reset of the edited text gives the same view. The OpenDocument tests load a file, edit it and
 * wait for the store's autosave, which initTestCase shortens to 20 ms. They then change the file
 * from outside to check reload races, direct flushes and save conflicts. init gives each test a
 * fresh temporary folder.
 */
#include "Documents/DocumentStore.h"
#include "Documents/LineEndingMap.h"
#include "Documents/OpenDocument.h"
#include "Foundation/NotificationCenter.h"
#include "support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <utime.h>

namespace {

// Spins the event loop for up to 10 seconds until the future finishes; a store that never answers
// aborts the run with qFatal instead of blocking forever in result().
template <typename T>
T await(QFuture<T> future)
{
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 10000))
        qFatal("the document store did not answer");
    return future.result();
}

// A file that cannot be opened reads as the marker '<missing>', which the deleted-file conflict
// rows compare against.
QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// Another program's write: new contents and a modification time that surely differs.
void writeExternally(const QString &path, const QByteArray &bytes, int secondsAgo = 100)
{
    writeFile(path, bytes);
    struct utimbuf times {};
    // Both access and modification time move back 100 seconds by default;
    // touchedButUnchangedIsNoConflict passes 5000 to shift the time while keeping the same bytes.
    times.actime = times.modtime = ::time(nullptr) - secondsAgo;
    ::utime(QFile::encodeName(path).constData(), &times);
}

} // namespace

class TestOpenDocument : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateHome(m_home.path());
        // A 20 ms autosave delay lets edits reach disk within QTRY's wait. Tests that must hold an
        // edit unsaved raise the delay and then set it back to 20.
        DocumentStore::shared().setAutosaveDelayForTesting(20);
    }

    // emplace destroys the previous test's folder and creates a new one, so each test starts in an
    // empty directory.
    void init() { QVERIFY(m_dir.emplace().isValid()); }

    void lineEndingsMapBothWays_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("viewPos");
        QTest::addColumn<int>("viewRemoved");
        QTest::addColumn<QString>("viewInserted");
        QTest::addColumn<QString>("expected");
        const QString ps(QChar(0x2029));
        QTest::newRow("lf") << "a\nb\nc" << 2 << 1 << "X" << "a\nX\nc";
        QTest::newRow("crlf kept around an edit") << "a\r\nb\r\nc" << 2 << 1 << "X" << "a\r\nX\r\nc";
        QTest::newRow("new line takes crlf") << "a\r\nb" << 1 << 0 << ps << "a\r\n\r\nb";
        QTest::newRow("lone cr kept") << "a\rb\nc" << 5 << 0 << "Z" << "a\rb\ncZ";
        // The single view character of a CR LF stands for both model characters, so removing it
        // never leaves half a pair behind.
        QTest::newRow("removing a crlf removes both") << "a\r\nb" << 1 << 1 << "" << "ab";
        QTest::newRow("mixed endings, edit after them") << "a\r\nb\rc\nd\u2029e" << 9 << 0 << "!"
                                                        << "a\r\nb\rc\nd\u2029e!";
        QTest::newRow("line separator and nbsp are text") << "a\u2028b\u00a0c\r\n" << 5 << 0 << "x"
                                                          << "a\u2028b\u00a0cx\r\n";
    }
    void lineEndingsMapBothWays()
    {
        QFETCH(QString, model);
        QFETCH(int, viewPos);
        QFETCH(int, viewRemoved);
        QFETCH(QString, viewInserted);
        QFETCH(QString, expected);
        LineEndingMap map;
        // reset loads the model and returns its view form, and the check below confirms that no CR
        // or LF survives into it.
        QString view = map.reset(model);
        QVERIFY(!view.contains(u'\r') && !view.contains(u'\n'));
        // Maps the view edit to the model range and text it stands for. In the 'crlf kept around
        // an edit' row, view position 2 is model position 3, past 'a' and its two-character CR LF.
        const LineEndingMap::Edit edit = map.fromViewEdit(viewPos, viewRemoved, viewInserted);
        QString result = model;
        result.replace(edit.position, edit.removed, edit.inserted);
        QCOMPARE(result, expected);
        view.replace(viewPos, viewRemoved, viewInserted);
        // The map now describes the edited text: mapping the whole view back gives the same text.
        LineEndingMap fresh;
        QCOMPARE(fresh.reset(result), view);
        // The end of the view must map to the end of the model, which shows that fromViewEdit
        // updated the map in place for the edit.
        QCOMPARE(map.toModel(int(view.size())), int(result.size()));
    }

    void modelEditsReachTheViewWithoutSplittingPairs()
    {
        LineEndingMap map;
        QString model = QStringLiteral("one\r\ntwo\rthree");
        QString view = map.reset(model);
        const auto apply = [&](int position, int removed, const QString &inserted) {
            model.replace(position, removed, inserted);
            // fromModelEdit takes the model after the change, the change's position, the removed
            // count and the inserted length, and returns the matching view edit. Each step then
            // compares the view with a fresh reset of the model.
            const LineEndingMap::Edit edit = map.fromModelEdit(model, position, removed, int(inserted.size()));
            view.replace(edit.position, edit.removed, edit.inserted);
            LineEndingMap fresh;
            QCOMPARE(view, fresh.reset(model));
        };
        apply(4, 1, QString());        // drops the LF of a CR LF: the CR becomes a lone ending
        apply(7, 0, QStringLiteral("\n")); // after the lone CR: it becomes a CR LF
        // A plain text edit at the start, made after the endings have changed, to check that the
        // positions still line up.
        apply(0, 3, QStringLiteral("ONE"));
        QCOMPARE(map.toModel(int(view.size())), int(model.size()));
    }

    void autosaveClearsUnsavedOnlyForWhatWasWritten()
    {
        const QString path = m_dir->filePath("a.md");
        writeFile(path, "hello");
        OpenDocument *doc = OpenDocument::open(QUrl::fromLocalFile(path));
        QSignalSpy finished(doc, &OpenDocument::loadFinished);
        doc->load();
        QVERIFY(finished.wait());
        QCOMPARE(doc->text(), QStringLiteral("hello"));
        QVERIFY(!doc->hasUnsavedEdits());

        // The first check runs before the 20 ms autosave fires; QTRY then waits until the save
        // clears the flag.
        doc->replace(5, 0, " world");
        QVERIFY(doc->hasUnsavedEdits());
        QTRY_VERIFY(!doc->hasUnsavedEdits());
        QCOMPARE(contents(path), QByteArray("hello world"));

        // A reload after the save is no longer refused: the disk's new text comes in.
        writeExternally(path, "from elsewhere");
        QSignalSpy replaced(doc, &OpenDocument::textReplacedFromDisk);
        // With no unsaved edits left, this load of the outside write replaces the document's text
        // and raises no conflict.
        doc->load();
        QVERIFY(replaced.wait());
        QCOMPARE(doc->text(), QStringLiteral("from elsewhere"));
        QVERIFY(!doc->hasConflict());
        OpenDocument::close(doc->url());
    }

    // A read that started before an edit must not replace the edit; the edit is saved instead.
    void reloadNeverReplacesNewerText()
    {
        const QString path = m_dir->filePath("race.md");
        writeFile(path, "old");
        OpenDocument *doc = OpenDocument::open(QUrl::fromLocalFile(path));
        QSignalSpy finished(doc, &OpenDocument::loadFinished);
        doc->load();
        QVERIFY(finished.wait());

        QSignalSpy replaced(doc, &OpenDocument::textReplacedFromDisk);
        doc->load();
        // The edit is made before control returns to the event loop, so the read started just
        // above comes back after the text has already changed.
        doc->replace(3, 0, " typed while reading"); // before the read can come back
        QVERIFY(finished.wait());
        // The read finishes with a false argument and no replacement, and the newer text is then
        // autosaved over the old file.
        QCOMPARE(finished.last().at(0).toBool(), false);
        QCOMPARE(replaced.size(), 0);
        QCOMPARE(doc->text(), QStringLiteral("old typed while reading"));
        QTRY_COMPARE(contents(path), QByteArray("old typed while reading"));
        QTRY_VERIFY(!doc->hasUnsavedEdits());

        // A read that returns the text already held changes nothing.
        doc->load();
        QVERIFY(finished.wait());
        QCOMPARE(replaced.size(), 0);
        OpenDocument::close(doc->url());
    }

    void saveTextHandedOverOnFlush()
    {
        // A one-minute delay keeps the autosave timer from writing, so only flushAll can have put
        // 'xyz' on disk.
        DocumentStore::shared().setAutosaveDelayForTesting(60000);
        const QString path = m_dir->filePath("flush.md");
        writeFile(path, "x");
        OpenDocument *doc = OpenDocument::open(QUrl::fromLocalFile(path));
        QSignalSpy finished(doc, &OpenDocument::loadFinished);
        doc->load();
        QVERIFY(finished.wait());
        doc->replace(1, 0, "yz");
        // Quit and focus loss flush the store directly; the text typed must be part of it.
        QCOMPARE(await(DocumentStore::shared().flushAll()).size(), 0);
        QCOMPARE(contents(path), QByteArray("xyz"));
        QTRY_VERIFY(!doc->hasUnsavedEdits());
        DocumentStore::shared().setAutosaveDelayForTesting(20);
        OpenDocument::close(doc->url());
    }

    void changeOnDiskIsAConflict_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("resolution");
        // Each of the three outside changes is paired with both resolutions, giving six rows.
        for (const char *change : {"rewritten", "truncated", "deleted"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, keep mine").arg(change))) << change << "keep";
            QTest::newRow(qPrintable(QStringLiteral("%1, reload").arg(change))) << change << "reload";
        }
    }
    void changeOnDiskIsAConflict()
    {
        QFETCH(QString, change);
        QFETCH(QString, resolution);
        const QString path = m_dir->filePath("conflict.md");
        writeFile(path, "original text");
        OpenDocument *doc = OpenDocument::open(QUrl::fromLocalFile(path));
        QSignalSpy finished(doc, &OpenDocument::loadFinished);
        doc->load();
        QVERIFY(finished.wait());

        QByteArray disk;
        if (change == "rewritten")
            writeExternally(path, disk = "their text");
        else if (change == "truncated")
            writeExternally(path, disk = "");
        else {
            QVERIFY(QFile::remove(path));
            disk = "<missing>";
        }
        QSignalSpy failed(doc, &OpenDocument::saveFailed);
        // The edit starts an autosave that finds the file changed or gone, and it emits saveFailed
        // instead of writing.
        doc->replace(0, 0, "my ");
        QVERIFY(failed.wait());
        QVERIFY(doc->hasConflict());
        // The failure message names the cause: 'deleted' for a removed file, and 'changed' for a
        // rewritten or truncated one.
        QVERIFY(failed.first().at(0).toString().contains(change == "deleted" ? "deleted" : "changed"));
        QCOMPARE(contents(path), disk); // nothing overwritten
        QCOMPARE(doc->text(), QStringLiteral("my original text"));
        QVERIFY(doc->hasUnsavedEdits());

        // A reload (focus regained) keeps the user's text while the conflict stands.
        doc->load();
        QVERIFY(finished.wait());
        QCOMPARE(doc->text(), QStringLiteral("my original text"));
        QCOMPARE(contents(path), disk);

        if (resolution == "keep") {
            doc->keepMyVersion();
            QTRY_COMPARE(contents(path), QByteArray("my original text"));
            QTRY_VERIFY(!doc->hasUnsavedEdits());
        } else {
            doc->reloadFromDisk();
            // A deleted file has nothing to read, so the reload finishes loading but leaves the
            // user's text in place, and the conflict still clears.
            if (change == "deleted") {
                QVERIFY(finished.wait());
                QCOMPARE(doc->text(), QStringLiteral("my original text")); // nothing to show instead
            } else {
                QTRY_COMPARE(doc->text(), QString::fromUtf8(disk));
                QVERIFY(!doc->hasUnsavedEdits());
            }
        }
        QVERIFY(!doc->hasConflict());
        OpenDocument::close(doc->url());
        // Waits until the store has dropped any save still pending for this path after the
        // document closes.
        await(DocumentStore::shared().discardPending(QUrl::fromLocalFile(path)));
    }

    void touchedButUnchangedIsNoConflict()
    {
        const QString path = m_dir->filePath("touched.md");
        writeFile(path, "same");
        OpenDocument *doc = OpenDocument::open(QUrl::fromLocalFile(path));
        QSignalSpy finished(doc, &OpenDocument::loadFinished);
        doc->load();
        QVERIFY(finished.wait());
        // The bytes stay 'same' and only the time moves back 5000 seconds; the edit must still be
        // saved without any saveFailed.
        writeExternally(path, "same", 5000);
        QSignalSpy failed(doc, &OpenDocument::saveFailed);
        doc->replace(4, 0, "!");
        QTRY_COMPARE(contents(path), QByteArray("same!"));
        QCOMPARE(failed.size(), 0);
        OpenDocument::close(doc->url());
    }

private:
    // Home folder for the whole run, handed to isolateHome in initTestCase.
    QTemporaryDir m_home;
    // Optional so that init can replace it with a fresh folder before each test.
    std::optional<QTemporaryDir> m_dir;
};

QTEST_MAIN(TestOpenDocument)
#include "tst_opendocument.moc"
