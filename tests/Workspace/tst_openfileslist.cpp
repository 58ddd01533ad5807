/*
 * Tests OpenFilesList, the widget that shows one row per open file in a WorkspaceState, through
 * the state it watches and through clicks on its rows. Each test builds its own WorkspaceState,
 * sets the open files and the active URL, builds the list on it, then checks the rows, the empty
 * notice and the state after a click. initTestCase isolates the home folder and writes the sample
 * files into m_dir once. url() turns a bare name into a local-file URL under that folder, so every
 * test compares the same URLs.
 */
#include "support/IsolatedHome.h"

#include "WidgetKit/Color.h"
#include "Workspace/OpenFilesList.h"
#include "Workspace/WorkspaceState.h"

#include <QTemporaryDir>
#include <QToolButton>

class TestOpenFilesList : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Runs before any WorkspaceState is made, so no test reads or writes settings outside the
        // temporary home.
        m_home.setUp();
        QVERIFY(m_dir.isValid());
        for (const char *name : {"a.md", "b.md", "c.md"})
            QVERIFY(writeFile(m_dir.filePath(name)));
        QVERIFY(writeFile(m_dir.filePath("notes.txt")));
        // Three bytes with a NUL in the middle; the rows test expects this file to get the generic
        // "doc" symbol rather than a text one.
        QVERIFY(writeFile(m_dir.filePath("binary.dat"), QByteArray("x\0y", 3)));
    }

    void emptyListShowsTheNotice()
    {
        WorkspaceState state;
        OpenFilesList list(&state);
        QVERIFY(list.showsEmptyNotice());
        QVERIFY(list.rows().isEmpty());
        // The second member is the project; std::nullopt means the file is open without belonging
        // to any project.
        state.setOpenFiles({{url("a.md"), std::nullopt}});
        QVERIFY(!list.showsEmptyNotice());
        QCOMPARE(list.rows().size(), 1);
    }

    void closingPicksTheNextActiveFile_data()
    {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QString>("closed");
        QTest::addColumn<QString>("expectedActive"); // empty: none
        // Closing the active first entry of a, b, c makes c active, not b, which sits right after
        // it.
        QTest::newRow("active first of three: the last becomes active")
            << "a.md" << QStringList{"a.md", "b.md", "c.md"} << "a.md" << "c.md";
        QTest::newRow("active and last one left: none") << "a.md" << QStringList{"a.md"} << "a.md" << "";
        // Closing b while c is active leaves the active file alone.
        QTest::newRow("not active: unchanged") << "c.md" << QStringList{"a.md", "b.md", "c.md"} << "b.md" << "c.md";
    }
    void closingPicksTheNextActiveFile()
    {
        QFETCH(QString, active);
        QFETCH(QStringList, open);
        QFETCH(QString, closed);
        QFETCH(QString, expectedActive);
        WorkspaceState state;
        QList<OpenFileReference> files;
        for (const QString &name : open)
            files.append({url(name), std::nullopt});
        state.setOpenFiles(files);
        state.setActiveFileURL(url(active));
        OpenFilesList list(&state);
        // Shown, so the close button is on screen before the simulated click.
        list.show();

        OpenFileRow *row = nullptr;
        // The row is found by URL, not by index, so the test does not rely on row order.
        for (OpenFileRow *candidate : list.rows()) {
            if (candidate->file().url == url(closed))
                row = candidate;
        }
        QVERIFY(row);
        QTest::mouseClick(row->closeButton(), Qt::LeftButton);

        QCOMPARE(state.openFiles().size(), open.size() - 1);
        // An empty expectedActive column stands for no active file and is compared as
        // std::nullopt.
        QCOMPARE(state.activeFileURL(), expectedActive.isEmpty() ? std::nullopt : std::optional<QUrl>(url(expectedActive)));
        // The notice appears only when the click emptied the list, as in the single-file row.
        QCOMPARE(list.showsEmptyNotice(), state.openFiles().isEmpty());
    }

    void closeOnlyMatchesTheSameReference()
    {
        WorkspaceState state;
        const ProjectReference project{QUrl::fromLocalFile(m_dir.path())};
        state.setOpenFiles({{url("a.md"), project}});
        OpenFilesList list(&state);
        // The entry holds a.md under project; a reference with the same URL and no project does
        // not match, so nothing is closed.
        list.closeFile({url("a.md"), std::nullopt}); // same file, other project: not this entry
        QCOMPARE(state.openFiles().size(), 1);
    }

    void rowsShowKindProjectAndActiveFile()
    {
        WorkspaceState state;
        const ProjectReference project{QUrl::fromLocalFile(m_dir.path())};
        // One file of each kind, in this order: markdown in a project, plain text and a file with
        // a NUL byte. The symbols checked below follow that order.
        state.setOpenFiles({{url("a.md"), project}, {url("notes.txt"), std::nullopt}, {url("binary.dat"), std::nullopt}});
        state.setActiveFileURL(url("a.md"));
        OpenFilesList list(&state);
        list.show();
        const QList<OpenFileRow *> rows = list.rows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0]->symbol(), QStringLiteral("text.document"));
        QCOMPARE(rows[1]->symbol(), QStringLiteral("doc.plaintext"));
        QCOMPARE(rows[2]->symbol(), QStringLiteral("doc"));
        QCOMPARE(rows[0]->nameText(), QStringLiteral("a.md"));
        // The project column shows the last path component of the project root, which is m_dir's
        // own folder name.
        QCOMPARE(rows[0]->projectText(), QFileInfo(m_dir.path()).fileName());
        QVERIFY(rows[1]->projectText().isEmpty());
        QVERIFY(rows[0]->isActive());
        QCOMPARE(rows[0]->nameColor(), Color::accentGold());
        QVERIFY(!rows[1]->isActive());
        QVERIFY(rows[1]->nameColor() != Color::accentGold());

        // A click anywhere on a row, the gap before the close button included, activates it.
        OpenFileRow *second = rows[1];
        // The point is 4 pixels left of the close button, halfway down, so it lands on the row
        // itself and not on the button.
        QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(second->closeButton()->x() - 4, second->height() / 2));
        QCOMPARE(state.activeFileURL(), url("notes.txt"));
        QVERIFY(list.rows()[1]->isActive());
        QVERIFY(!list.rows()[0]->isActive());
    }

    void activeFileOutsideTheListMarksNothing()
    {
        WorkspaceState state;
        state.setOpenFiles({{url("a.md"), std::nullopt}});
        state.setActiveFileURL(url("b.md"));
        OpenFilesList list(&state);
        QVERIFY(!list.rows().first()->isActive());
    }

    // A change of the active file or a longer list keeps the rows it can; a long list gets its
    // rows from the event loop, in order, without holding it up.
    void rowsAreKeptAndLongListsBuiltInSlices()
    {
        WorkspaceState state;
        state.setOpenFiles({{url("a.md"), std::nullopt}, {url("b.md"), std::nullopt}});
        OpenFilesList list(&state);
        list.show();
        const QList<OpenFileRow *> before = list.rows();
        state.setActiveFileURL(url("b.md"));
        // Same row pointers after the active file changes, so rows are updated in place and not
        // rebuilt.
        QCOMPARE(list.rows(), before);
        QVERIFY(!before[0]->isActive());
        QVERIFY(before[1]->isActive());
        QCOMPARE(before[1]->nameColor(), Color::accentGold());

        QList<OpenFileReference> files = state.openFiles();
        for (int i = 0; i < 1000; ++i)
            files.append({url(QStringLiteral("many/%1.md").arg(i)), std::nullopt});
        // The list grows to 1002 entries, a, b and many/0.md to many/999.md, with the last one
        // made active.
        state.assign(std::nullopt, files, files.last().url);
        // Right after assign, the first two rows are still the same objects and b has already lost
        // its mark, while the other rows are still to come.
        QCOMPARE(list.rows().mid(0, 2), before);
        QVERIFY(!before[1]->isActive());
        // QTRY_VERIFY spins the event loop until the list reports that every slice is built.
        QTRY_VERIFY(list.isComplete());
        const QList<OpenFileRow *> rows = list.rows();
        QCOMPARE(rows.size(), files.size());
        for (qsizetype i = 0; i < rows.size(); ++i)
            QCOMPARE(rows[i]->file(), files[i]);
        QVERIFY(rows.last()->isActive());

        // Closing one keeps every other row.
        QTest::mouseClick(rows[500]->closeButton(), Qt::LeftButton);
        QCOMPARE(list.rows().size(), files.size() - 1);
        // The row that was at 501 is now at 500: the rows after the closed one are the same
        // objects, moved up by one.
        QCOMPARE(list.rows()[500], rows[501]);
        QCOMPARE(list.rows().first(), rows.first());
    }

private:
    // Maps a name under m_dir to its file URL, for example "a.md" to the URL of m_dir/a.md.
    QUrl url(const QString &name) const { return QUrl::fromLocalFile(m_dir.filePath(name)); }

    IsolatedHome m_home;
    QTemporaryDir m_dir;
};

QTEST_MAIN(TestOpenFilesList)
#include "tst_openfileslist.moc"
