/*
 * Tests ProjectsList, the sidebar section that scans project folders into FileItem trees and shows
 * them through a FileTreeModel, together with FileItem's ordering and equality. The pure parts
 * (sortByTreeOrder, scanFolder, buildRoots) are called directly on temporary folders, with stdout
 * captured where scanning reports errors. The widget tests drive it through a WorkspaceState. A
 * change of projects, reload() or a ProjectFilesChanged notification starts a scan. Its result
 * lands later and is signalled by fileItemsApplied, which the tests wait on with QSignalSpy.
 * Clicks go through the tree view's viewport, and menus and the folder chooser are reached through
 * contextMenuFor and setFolderChooser.
 */
#include "support/IsolatedHome.h"

#include "Foundation/NotificationCenter.h"
#include "WidgetKit/Color.h"
#include "Workspace/FileItem.h"
#include "Workspace/FileTreeModel.h"
#include "Workspace/ProjectsList.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QCollator>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTreeView>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Keeps the items' order, so comparing with a QStringList checks both which items there are and
// their order.
QStringList names(const QList<FileItem> &items)
{
    QStringList result;
    for (const FileItem &item : items)
        result.append(item.name);
    return result;
}

// Returns a pointer into items for the first entry with exactly this name, or nullptr; the pointer
// is only good while items lives unchanged.
const FileItem *find(const QList<FileItem> &items, const QString &name)
{
    for (const FileItem &item : items) {
        if (item.name == name)
            return &item;
    }
    return nullptr;
}

ProjectReference projectAt(const QString &path)
{
    return ProjectReference{QUrl::fromLocalFile(path)};
}

// Builds an item under the fixed path /p without touching the disk. A folder gets an empty
// children list rather than none, which the equality test relies on.
FileItem node(const QString &name, bool isDirectory)
{
    FileItem item;
    item.url = QUrl::fromLocalFile("/p/" + name);
    item.name = name;
    item.isDirectory = isDirectory;
    item.project = projectAt("/p");
    if (isDirectory)
        item.children = QList<FileItem>{};
    return item;
}

} // namespace

class TestProjectsList : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_home.setUp(); }

    // --- ordering ---

    void treeOrder_data()
    {
        QTest::addColumn<QStringList>("input"); // "/" suffix marks a folder
        QTest::addColumn<QStringList>("expected");
        // Folders come before files and each group is sorted by name, so c and z lead even though
        // a.md came first.
        QTest::newRow("folders first") << QStringList{"a.md", "z/", "b.md", "c/"} << QStringList{"c", "z", "a.md", "b.md"};
        // Digit runs compare by value: 2 is less than 10, so chapter2.md precedes chapter10.md,
        // although '1' comes before '2' as text.
        QTest::newRow("digit runs by value")
            << QStringList{"chapter10.md", "chapter2.md", "chapter1.md"}
            << QStringList{"chapter1.md", "chapter2.md", "chapter10.md"};
        QTest::newRow("case ignored") << QStringList{"beta.md", "Alpha.md", "gamma.md"}
                                      << QStringList{"Alpha.md", "beta.md", "gamma.md"};
        // These names are equal when case is ignored, so they keep their input order and the sort
        // must be stable.
        QTest::newRow("equal names keep their order") << QStringList{"notes.md", "NOTES.md", "Notes.md"}
                                                      << QStringList{"notes.md", "NOTES.md", "Notes.md"};
    }
    void treeOrder()
    {
        QFETCH(QStringList, input);
        QFETCH(QStringList, expected);
        QList<FileItem> items;
        for (const QString &entry : input)
            items.append(node(entry.endsWith('/') ? entry.chopped(1) : entry, entry.endsWith('/')));
        FileItem::sortByTreeOrder(items, FileItem::makeCollator());
        QCOMPARE(names(items), expected);
    }

    void equalityTellsAbsentFromEmptyChildren()
    {
        FileItem folder = node("f", true);
        FileItem file = node("f", false);
        // Both now say isDirectory, but the folder's children is an empty list while this one's is
        // absent, and equality has to tell the two apart.
        file.isDirectory = true; // same fields, children absent
        QVERIFY(folder != file);
        FileItem copy = folder;
        QCOMPARE(copy, folder);
        // Equal items must hash alike, so FileItem can be used as a hash key.
        QCOMPARE(qHash(copy), qHash(folder));
        // Appending to the copy's children leaves the original's unchanged, which the next check
        // proves.
        copy.children->append(node("x.md", false));
        QVERIFY(copy != folder);
    }

    // --- scanning ---

    void scanKeepsDocumentsAndFolders()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(writeFile(root + "/chapter10.md"));
        QVERIFY(writeFile(root + "/chapter2.md"));
        QVERIFY(writeFile(root + "/essay.markdown"));
        QVERIFY(writeFile(root + "/notes.txt"));
        QVERIFY(writeFile(root + "/README", "plain words\n"));
        QVERIFY(writeFile(root + "/picture.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0", 12)));
        QVERIFY(writeFile(root + "/blob", QByteArray("ab\0cd", 5)));
        QVERIFY(writeFile(root + "/.hidden.md"));
        QVERIFY(writeFile(root + "/.secret/inside.md"));
        QVERIFY(writeFile(root + "/node_modules/pkg.md"));
        QVERIFY(writeFile(root + "/deep/build/out.md"));
        QVERIFY(writeFile(root + "/deep/target/x.md"));
        QVERIFY(writeFile(root + "/deep/.git/HEAD.md"));
        QVERIFY(writeFile(root + "/Build/kept.md"));
        QVERIFY(writeFile(root + "/build.md"));
        QDir().mkpath(root + "/empty");
        QVERIFY(writeFile(root + "/docs/only.png", QByteArray("\x89PNG\0", 5)));
        QVERIFY(QFile::link(root + "/chapter2.md", root + "/link.md"));
        QVERIFY(QFile::link(root + "/deep", root + "/linked-folder"));

        // Expected to drop hidden entries, node_modules, build, target and .git folders at any
        // depth, files that are not text (the PNG, the NUL blob) and both symlinks. It keeps
        // README, which has no extension but holds text, and keeps folders that are empty or hold
        // no documents. Folders come first, with case ignored, so Build sorts before deep.
        const QList<FileItem> items = ProjectsList::scanFolder(QUrl::fromLocalFile(root), projectAt(root));
        QCOMPARE(names(items), (QStringList{"Build", "deep", "docs", "empty", "build.md", "chapter2.md", "chapter10.md",
                                            "essay.markdown", "notes.txt", "README"}));
        const FileItem *deep = find(items, "deep");
        QVERIFY(deep && deep->children);
        QVERIFY(deep->children->isEmpty()); // build, target and .git are all left out
        QVERIFY(find(items, "empty")->children && find(items, "empty")->children->isEmpty());
        QVERIFY(find(items, "docs")->children->isEmpty());
        // The skip is case-sensitive: the lowercase build folder is left out, but Build and the
        // file build.md stay.
        QCOMPARE(names(*find(items, "Build")->children), QStringList{"kept.md"});
        const FileItem *file = find(items, "notes.txt");
        // A file has no children at all, unlike an empty folder, which has an empty list.
        QVERIFY(!file->isDirectory && !file->children);
        QCOMPARE(file->url, QUrl::fromLocalFile(root + "/notes.txt"));
        // Every top-level item carries the project that was passed to scanFolder.
        for (const FileItem &item : items)
            QCOMPARE(item.project, projectAt(root));
    }

    void unreadableEntryKeepsItsSiblings()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(writeFile(root + "/alpha.md"));
        QVERIFY(writeFile(root + "/omega.md"));
        // A name that is not valid UTF-8 cannot be addressed by the rest of the program.
        const QByteArray badName = QFile::encodeName(root) + "/bad\xff.md";
        // Created with ::open on the raw bytes, so the name on disk keeps the byte that is not
        // valid UTF-8.
        const int fd = ::open(badName.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);

        // Scanning reports the bad entry on stdout; the capture collects it for the check below.
        StdoutCapture capture;
        const QList<FileItem> items = ProjectsList::scanFolder(QUrl::fromLocalFile(root), projectAt(root));
        capture.restore();
        const QString output = capture.text();
        QCOMPARE(names(items), (QStringList{"alpha.md", "omega.md"}));
        // Exactly one error line for the folder, while both valid siblings still come back in
        // order.
        QCOMPARE(output.count("Error loading contents of " + root + ": "), 1);
        ::unlink(badName.constData());
    }

    void missingFolderGivesAnEmptyRootAndOneLine()
    {
        QTemporaryDir dir;
        const QString gone = dir.path() + "/gone";
        StdoutCapture capture;
        // A project whose folder is gone still yields a root named after its last path component,
        // with an empty children list and a single error line.
        const QList<FileItem> roots = ProjectsList::buildRoots({projectAt(gone)});
        capture.restore();
        const QString output = capture.text();
        QCOMPARE(roots.size(), 1);
        QCOMPARE(roots.first().name, QStringLiteral("gone"));
        QVERIFY(roots.first().isDirectory);
        QVERIFY(roots.first().children && roots.first().children->isEmpty());
        QCOMPARE(output.count('\n'), 1);
        QVERIFY(output.startsWith("Error loading contents of " + gone + ": "));
    }

    void rootsFollowProjectOrderAndAreScannedWhateverTheirName()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/zeta/a.md"));
        QVERIFY(writeFile(dir.path() + "/build/b.md"));
        QVERIFY(writeFile(dir.path() + "/.hidden/c.md"));
        // Roots keep the order of the project list, not tree order (zeta before build). A root
        // named build or .hidden is scanned even though such names are skipped below a root.
        const QList<FileItem> roots = ProjectsList::buildRoots(
            {projectAt(dir.path() + "/zeta"), projectAt(dir.path() + "/build"), projectAt(dir.path() + "/.hidden")});
        QCOMPARE(names(roots), (QStringList{"zeta", "build", ".hidden"}));
        QCOMPARE(names(*roots[1].children), QStringList{"b.md"});
        QCOMPARE(names(*roots[2].children), QStringList{"c.md"});
        QCOMPARE(roots[1].url, QUrl::fromLocalFile(dir.path() + "/build"));
    }

    // --- the section ---

    void reloadShowsOnlyTheLatestResult()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/one/a.md"));
        QVERIFY(writeFile(dir.path() + "/two/b.md"));
        WorkspaceState state;
        state.setProjects({projectAt(dir.path() + "/one")});
        ProjectsList list(&state);
        QSignalSpy applied(&list, &ProjectsList::fileItemsApplied);
        // Two reloads back to back, with the projects changed between them.
        list.reload();
        state.setProjects({projectAt(dir.path() + "/two")});
        list.reload();
        QVERIFY(applied.wait());
        // Waits until every pool thread is done, so the scan from the first reload has finished
        // too.
        QThreadPool::globalInstance()->waitForDone();
        // Delivers any queued result left behind, so a late stale apply would show up in the
        // count.
        QCoreApplication::processEvents();
        // Only the newest scan was applied; the result for "one" was dropped.
        QCOMPARE(applied.count(), 1);
        QCOMPARE(names(list.fileItems()), QStringList{"two"});
    }

    void emptyStateUntilTheFirstScanAndAfterRemoval()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/p/a.md"));
        WorkspaceState state;
        ProjectsList list(&state);
        auto *stack = list.findChild<QStackedWidget *>();
        list.show();
        QSignalSpy applied(&list, &ProjectsList::fileItemsApplied);
        // Even with no projects, the first scan lands and yields an empty result; the stack then
        // shows the notice page with its add button.
        QVERIFY(applied.wait());
        QCOMPARE(stack->currentWidget()->findChild<QPushButton *>("addProjectButton") != nullptr, true);
        // In a sidebar's height the button stays under its title, not at the foot of the list.
        list.resize(240, 700);
        QApplication::processEvents();
        const QWidget *title = stack->currentWidget()->findChild<QWidget *>("alertTitle");
        const QWidget *button = stack->currentWidget()->findChild<QPushButton *>("addProjectButton");
        QVERIFY(title && button);
        // The title may be at most 4 pixels taller than its size hint, and the button at most 12
        // pixels below it; on failure both positions are printed.
        QVERIFY2(title->height() <= title->sizeHint().height() + 4 && button->y() - (title->y() + title->height()) <= 12,
                 qPrintable(QStringLiteral("%1 %2").arg(title->geometry().bottom()).arg(button->y())));

        state.setProjects({projectAt(dir.path() + "/p")});
        // The change of projects starts a rescan; until it lands the notice stays.
        QVERIFY(stack->currentWidget() != list.treeView());
        QVERIFY(applied.wait());
        QCOMPARE(stack->currentWidget(), list.treeView());

        state.setProjects({});
        QCOMPARE(names(list.fileItems()), QStringList{"p"}); // the old tree until the next result
        QVERIFY(applied.wait());
        // The empty result has now landed, so the tree is empty and the notice page is back.
        QVERIFY(list.fileItems().isEmpty());
        QVERIFY(stack->currentWidget() != list.treeView());
    }

    void projectFilesChangedRescans()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/a.md"));
        WorkspaceState state;
        state.setProjects({projectAt(dir.path())});
        ProjectsList list(&state);
        QSignalSpy applied(&list, &ProjectsList::fileItemsApplied);
        list.show();
        QVERIFY(applied.wait());
        // Writing b.md is not what the test waits on; the posted notification is what starts the
        // rescan.
        QVERIFY(writeFile(dir.path() + "/b.md"));
        NotificationCenter::instance().post(Notifications::ProjectFilesChanged);
        QVERIFY(applied.wait());
        QCOMPARE(names(*list.fileItems().first().children), (QStringList{"a.md", "b.md"}));
    }

    void clicksOpenFilesAndToggleFolders()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/sub/inner/deep.md"));
        QVERIFY(writeFile(dir.path() + "/top.md"));
        const ProjectReference project = projectAt(dir.path());
        WorkspaceState state;
        state.setProjects({project});
        ProjectsList list(&state);
        list.resize(300, 400);
        QSignalSpy applied(&list, &ProjectsList::fileItemsApplied);
        list.show();
        QVERIFY(applied.wait());
        QTreeView *tree = list.treeView();
        FileTreeModel *model = list.model();
        const QModelIndex root = model->index(0, 0);
        const QUrl rootUrl = project.rootURL;

        // Roots start collapsed when there is no stored state for them.
        QVERIFY(!tree->isExpanded(root));
        // One click on a folder row toggles it and stores the new state in expandedStates under
        // the folder's URL.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(root).center());
        QVERIFY(tree->isExpanded(root));
        QCOMPARE(list.expandedStates().value(rootUrl), true);

        // childIndex finds a child of the given index by its URL, so the test does not depend on
        // row positions.
        const QModelIndex sub = model->childIndex(root, QUrl::fromLocalFile(dir.path() + "/sub"));
        const QModelIndex top = model->childIndex(root, QUrl::fromLocalFile(dir.path() + "/top.md"));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(sub).center());
        QVERIFY(tree->isExpanded(sub));

        // A click anywhere in the file row, past its name too, opens it once.
        const QRect topRect = tree->visualRect(top);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(topRect.right() - 2, topRect.center().y()));
        // Opening a file from the tree records it with its project and makes it the active file.
        QCOMPARE(state.openFiles(), (QList<OpenFileReference>{{QUrl::fromLocalFile(dir.path() + "/top.md"), project}}));
        QCOMPARE(state.activeFileURL(), QUrl::fromLocalFile(dir.path() + "/top.md"));
        // The active file is drawn in accent gold, and a folder gets no foreground colour at all
        // (an invalid QVariant).
        QCOMPARE(model->data(top, Qt::ForegroundRole).value<QColor>(), Color::accentGold());
        QVERIFY(!model->data(sub, Qt::ForegroundRole).isValid());

        // An open folder stays open across a rescan.
        list.reload();
        QVERIFY(applied.wait());
        // Index taken afresh, since the rescan rebuilt the model; the stored expanded states
        // reopen the root and sub.
        const QModelIndex newRoot = model->index(0, 0);
        QVERIFY(tree->isExpanded(newRoot));
        QVERIFY(tree->isExpanded(model->childIndex(newRoot, QUrl::fromLocalFile(dir.path() + "/sub"))));

        // A second click on an open folder closes it and stores false.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(newRoot).center());
        QVERIFY(!tree->isExpanded(newRoot));
        QCOMPARE(list.expandedStates().value(rootUrl), false);
    }

    void openingAnOpenFileKeepsItsEntry()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/a.md"));
        const QUrl file = QUrl::fromLocalFile(dir.path() + "/a.md");
        WorkspaceState state;
        state.setOpenFiles({{file, std::nullopt}});
        ProjectsList list(&state);
        FileItem item;
        item.url = file;
        item.name = "a.md";
        item.project = projectAt(dir.path());
        // The item carries a project while the open entry has none. Opening matches the existing
        // entry by URL, keeps it as it was and only makes it active.
        list.openFile(item);
        QCOMPARE(state.openFiles(), (QList<OpenFileReference>{{file, std::nullopt}}));
        QCOMPARE(state.activeFileURL(), file);
    }

    void removeProjectFromTheRootMenu()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.path() + "/one/sub/a.md"));
        QVERIFY(writeFile(dir.path() + "/two/b.md"));
        const ProjectReference one = projectAt(dir.path() + "/one");
        const ProjectReference two = projectAt(dir.path() + "/two");
        WorkspaceState state;
        state.setProjects({one, two});
        const QUrl openUrl = QUrl::fromLocalFile(dir.path() + "/one/sub/a.md");
        state.setOpenFiles({{openUrl, one}});
        ProjectsList list(&state);
        QSignalSpy applied(&list, &ProjectsList::fileItemsApplied);
        list.show();
        QVERIFY(applied.wait());
        FileTreeModel *model = list.model();
        const QModelIndex root = model->index(0, 0);
        const QModelIndex sub = model->childIndex(root, QUrl::fromLocalFile(dir.path() + "/one/sub"));
        QVERIFY(sub.isValid());
        // Only project roots get a menu; a subfolder and a file inside it get none.
        QVERIFY(!list.contextMenuFor(sub));
        QVERIFY(!list.contextMenuFor(model->childIndex(sub, openUrl)));

        // The unique_ptr takes the menu handed back by contextMenuFor and deletes it when the test
        // ends.
        std::unique_ptr<QMenu> menu(list.contextMenuFor(root));
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Remove Project"));
        menu->actions().first()->trigger();
        QCOMPARE(state.projects(), QList<ProjectReference>{two});
        // Removing a project does not close the files that were opened from it.
        QCOMPARE(state.openFiles().size(), 1); // its files stay open
        // Until the rescan lands, the removed root still shows but offers nothing.
        QVERIFY(!list.contextMenuFor(model->index(0, 0)));
        QVERIFY(applied.wait());
        QCOMPARE(names(list.fileItems()), QStringList{"two"});
    }

    void addProjectFolderThroughTheChooser()
    {
        QTemporaryDir dir;
        QDir().mkpath(dir.path() + "/p/inner");
        WorkspaceState state;
        ProjectsList list(&state);
        std::optional<QUrl> answer;
        int asked = 0;
        list.setFolderChooser([&](QWidget *, std::function<void(std::optional<QUrl>)> done) {
            ++asked;
            done(answer);
        });

        list.addProjectFolder(); // cancelled
        QVERIFY(state.projects().isEmpty());

        // The chosen path is normalised, so p/inner/../ is stored as the project p.
        answer = QUrl::fromLocalFile(dir.path() + "/p/inner/../");
        list.addProjectFolder();
        QCOMPARE(state.projects(), QList<ProjectReference>{projectAt(dir.path() + "/p")});

        answer = QUrl::fromLocalFile(dir.path() + "/p");
        // Picking a folder that is already a project adds nothing, though the chooser is still
        // asked and counted.
        list.addProjectFolder(); // already a project
        QCOMPARE(state.projects().size(), 1);

        answer = QUrl::fromLocalFile(dir.path() + "/p/inner");
        list.addProjectFolder(); // a subfolder is a project of its own
        QCOMPARE(state.projects(),
                 (QList<ProjectReference>{projectAt(dir.path() + "/p"), projectAt(dir.path() + "/p/inner")}));
        // All four calls reached the chooser, including the cancelled and the duplicate ones.
        QCOMPARE(asked, 4);

        // The header button and the empty state's button both ask.
        list.findChild<QToolButton *>("addProjectFolderButton")->click();
        list.findChild<QPushButton *>("addProjectButton")->click();
        // Each of the two buttons asked once more, bringing the count to six.
        QCOMPARE(asked, 6);
    }

    void fileSymbols()
    {
        QCOMPARE(FileTreeModel::fileSymbol(DocumentType::markdown), QStringLiteral("text.document"));
        QCOMPARE(FileTreeModel::fileSymbol(DocumentType::plainText), QStringLiteral("doc.plaintext"));
        // The same three symbols that the open-files rows show; a file of no known type gets the
        // generic "doc".
        QCOMPARE(FileTreeModel::fileSymbol(std::nullopt), QStringLiteral("doc"));
    }

private:
    IsolatedHome m_home;
};

QTEST_MAIN(TestProjectsList)
#include "tst_projectslist.moc"
