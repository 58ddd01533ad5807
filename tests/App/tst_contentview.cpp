/*
 * Tests how the content view restores its workspace from the shared Settings keys and saves it
 * back. It also checks how open files are paired with projects, how drops are handled, how the
 * three splitter columns are sized, that the theme reaches the application palette, what the
 * assistant's active-file sink receives, that steady typing is autosaved, and that unwritable
 * files open read-only. initTestCase writes one fixture of files into a temporary directory that
 * every test shares. init clears the workspace keys before each test, and cleanup puts the theme
 * back afterwards. The path, url and project helpers turn fixture-relative names into the absolute
 * forms the view reports, so expected and actual values compare equal. Every test except
 * assistantColumnFollowsTheActiveFile calls silenceSession before showing the view.
 */
#include "support/IsolatedHome.h"

#include "App/ContentView.h"
#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "Editing/EditorAreaView.h"
#include "Editing/EditorControlToolbar.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "Assistant/SessionView.h"
#include "WidgetKit/Color.h"
#include "Workspace/FileBrowserView.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QSplitter>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A sentinel in the data rows, so a row can tell a key that is missing from an empty list or an
// empty string; it is only compared against and is never written.
const QString kAbsent = QStringLiteral("<absent>");

// Makes a file unwritable for this process while it lives: by its mode, or, for root (whom modes
// do not stop), with the file system's immutable attribute.
class UnwritableFile {
public:
    // The mode change comes first; the immutable flag is tried only when access still grants
    // writing. m_immutable records whether setting the flag succeeded, so release clears only what
    // was set here.
    explicit UnwritableFile(const QString &path) : m_path(QFile::encodeName(path))
    {
        ::chmod(m_path.constData(), 0444);
        if (::access(m_path.constData(), W_OK) == 0)
            m_immutable = setImmutable(true);
    }
    ~UnwritableFile() { release(); }
    // False when neither the mode nor the flag took effect, for example when root cannot set the
    // attribute on this file system; the test then skips.
    bool isUnwritable() const { return ::access(m_path.constData(), W_OK) != 0; }
    // Called by the test before it reopens the file and again by the destructor; after the first
    // call m_immutable is false, so the second call only resets the mode.
    void release()
    {
        if (m_immutable)
            setImmutable(false);
        m_immutable = false;
        ::chmod(m_path.constData(), 0644);
    }

private:
    // Reads the inode flags, sets or clears FS_IMMUTABLE_FL, and writes them back. It returns true
    // only if both ioctls succeed, and it closes the descriptor on every path once the open has
    // succeeded.
    bool setImmutable(bool on)
    {
        const int fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        // Chaining on done skips SETFLAGS when GETFLAGS failed, so flags built from an unread zero
        // never overwrite the file's other attributes.
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    QByteArray m_path;
    bool m_immutable = false;
};
}

class TestContentView : public QObject {
    Q_OBJECT

private slots:
    // The fixture is written once for the whole run. binary.dat holds a NUL byte and serves as a
    // file with no kind in the restore and drop tests.
    void initTestCase()
    {
        m_home.setUp();
        QVERIFY(m_dir.isValid());
        QVERIFY(writeFile(path("p/a.md")));
        QVERIFY(writeFile(path("p/sub/b.md")));
        QVERIFY(writeFile(path("q/d.md")));
        QVERIFY(writeFile(path("outside/c.txt")));
        QVERIFY(writeFile(path("binary.dat"), QByteArray("x\0y", 3)));
    }
    // Each test starts as a first start, with no projects, open files or active file stored.
    void init() { IsolatedHome::clearWorkspaceKeys(); }
    // Needed because themeSettingReachesTheWindows leaves the theme on Light.
    void cleanup() { AppThemes::apply(AppTheme::system); }

    void restore_data()
    {
        // Stored values are paths relative to the fixture; kAbsent leaves a key out.
        QTest::addColumn<QStringList>("storedProjects"); // {kAbsent}: key missing
        QTest::addColumn<QString>("storedRoot");
        QTest::addColumn<QStringList>("storedOpen");
        QTest::addColumn<QString>("storedActive");
        QTest::addColumn<QStringList>("projects");
        QTest::addColumn<QStringList>("open"); // "file|project" with an empty project for none
        QTest::addColumn<QString>("active");

        const QStringList absent{kAbsent};
        // Nothing stored gives nothing restored: no projects, no open files and no active file.
        QTest::newRow("first start") << absent << kAbsent << absent << kAbsent << QStringList{} << QStringList{} << "";
        QTest::newRow("older root key") << absent << "p" << absent << kAbsent << QStringList{"p"} << QStringList{} << "";
        QTest::newRow("empty list wins over the root key")
            << QStringList{} << "p" << absent << kAbsent << QStringList{} << QStringList{} << "";
        QTest::newRow("one project") << QStringList{"p"} << kAbsent << absent << kAbsent << QStringList{"p"}
                                     << QStringList{} << "";
        // Worked row: "p/a.md" is kept as a project root even though it is a file, "gone" does not
        // exist and is dropped, and "p/sub/.." cleans to "p".
        QTest::newRow("a file as a project root, missing ones dropped, dots resolved")
            << QStringList{"p/a.md", "gone", "p/sub/.."} << kAbsent << absent << kAbsent
            << QStringList{"p/a.md", "p"} << QStringList{} << "";
        // p/sub/b.md pairs with p/sub rather than with p, outside/c.txt gets no project, and
        // gone.md and binary.dat are not restored as open files.
        QTest::newRow("open files paired with the most specific project")
            << QStringList{"p", "p/sub"} << kAbsent
            << QStringList{"p/a.md", "p/sub/b.md", "outside/c.txt", "gone.md", "binary.dat"} << "p/a.md"
            << QStringList{"p", "p/sub"} << QStringList{"p/a.md|p", "p/sub/b.md|p/sub", "outside/c.txt|"} << "p/a.md";
        // The active file is restored even though it is not among the open files and there are no
        // projects.
        QTest::newRow("one open file, active file not among them")
            << absent << kAbsent << QStringList{"q/d.md"} << "p/a.md" << QStringList{} << QStringList{"q/d.md|"}
            << "p/a.md";
        // Naming binary.dat as the active file restores no active file at all.
        QTest::newRow("active file without a kind") << absent << kAbsent << absent << "binary.dat" << QStringList{}
                                                    << QStringList{} << "";
    }
    // Writes only the keys a row does not mark absent and reloads the shared settings before the
    // view is built. It then compares the view's workspace with the expected projects, file and
    // project pairs, and active file.
    void restore()
    {
        QFETCH(QStringList, storedProjects);
        QFETCH(QString, storedRoot);
        QFETCH(QStringList, storedOpen);
        QFETCH(QString, storedActive);
        QFETCH(QStringList, projects);
        QFETCH(QStringList, open);
        QFETCH(QString, active);

        Settings &settings = Settings::shared();
        if (storedProjects != QStringList{kAbsent})
            settings.setStringList(ContentView::ProjectFoldersKey, paths(storedProjects));
        if (storedRoot != kAbsent)
            settings.setValue(ContentView::RootFolderKey, path(storedRoot));
        if (storedOpen != QStringList{kAbsent})
            settings.setStringList(ContentView::OpenFilesKey, paths(storedOpen));
        if (storedActive != kAbsent)
            settings.setValue(ContentView::ActiveFileKey, path(storedActive));
        settings.reload();

        ContentView view;
        silenceSession(view);
        view.show();
        WorkspaceState *state = view.workspace();

        QList<ProjectReference> expectedProjects;
        for (const QString &p : projects)
            expectedProjects.append(project(p));
        QCOMPARE(state->projects(), expectedProjects);
        QList<OpenFileReference> expectedOpen;
        for (const QString &entry : open) {
            const QStringList parts = entry.split('|');
            // For "outside/c.txt|" the split gives {"outside/c.txt", ""}, and the empty project
            // becomes nullopt.
            expectedOpen.append({url(parts[0]), parts[1].isEmpty() ? std::nullopt : std::optional(project(parts[1]))});
        }
        QCOMPARE(state->openFiles(), expectedOpen);
        QCOMPARE(state->activeFileURL(), active.isEmpty() ? std::nullopt : std::optional(url(active)));
    }

    // Each write of ProjectFoldersKey during the restore takes a snapshot of OpenFilesKey. Every
    // snapshot must still list both files, including q/d.md, which lies outside project p, so no
    // write ever stores projects beside a cut-down list of open files.
    void restoreNeverWritesHalfAWorkspace()
    {
        Settings &settings = Settings::shared();
        settings.setStringList(ContentView::ProjectFoldersKey, {path("p")});
        settings.setStringList(ContentView::OpenFilesKey, {path("p/a.md"), path("q/d.md")});
        settings.setValue(ContentView::ActiveFileKey, path("q/d.md"));

        // Every write the restore causes must already hold the whole restored workspace.
        QList<std::optional<QStringList>> openFilesSeen;
        auto connection = connect(&settings, &Settings::changed, this, [&](const QString &key) {
            if (key == ContentView::ProjectFoldersKey)
                openFilesSeen.append(Settings::shared().stringList(ContentView::OpenFilesKey));
        });
        ContentView view;
        silenceSession(view);
        view.show();
        // The lambda holds references to locals; disconnecting stops later writes, made while the
        // view or other tests run, from reaching a dead stack frame.
        disconnect(connection);
        // Without at least one recorded write, the loop below would pass vacuously.
        QVERIFY(!openFilesSeen.isEmpty());
        for (const auto &seen : openFilesSeen)
            QCOMPARE(seen, (QStringList{path("p/a.md"), path("q/d.md")}));
        QCOMPARE(settings.string(ContentView::ActiveFileKey), path("q/d.md"));
    }

    // A stored root folder alone becomes a one-entry project list, and the root key itself is left
    // in place.
    void olderRootKeyIsCarriedOverAndKept()
    {
        Settings &settings = Settings::shared();
        settings.setValue(ContentView::RootFolderKey, path("p"));
        ContentView view;
        silenceSession(view);
        view.show();
        QCOMPARE(settings.stringList(ContentView::ProjectFoldersKey), QStringList{path("p")});
        QCOMPARE(settings.string(ContentView::RootFolderKey), path("p"));
    }

    void everyChangeSavesAllKeys()
    {
        ContentView view;
        silenceSession(view);
        view.show();
        Settings &settings = Settings::shared();
        QVERIFY(!settings.contains(ContentView::ProjectFoldersKey)); // a first start writes nothing by itself

        WorkspaceState *state = view.workspace();
        // Changing only the active file still writes the project and open-file keys, here as empty
        // lists.
        state->setActiveFileURL(url("p/a.md"));
        QCOMPARE(settings.stringList(ContentView::ProjectFoldersKey), QStringList{});
        QCOMPARE(settings.stringList(ContentView::OpenFilesKey), QStringList{});
        QCOMPARE(settings.string(ContentView::ActiveFileKey), path("p/a.md"));

        view.openFile(url("q/d.md"));
        QCOMPARE(settings.stringList(ContentView::OpenFilesKey), QStringList{path("q/d.md")});
        state->setActiveFileURL(std::nullopt);
        // Clearing the active file removes its key rather than storing an empty value.
        QVERIFY(!settings.contains(ContentView::ActiveFileKey));

        state->setProjects({project("p"), project("q")});
        settings.reload();
        QCOMPARE(settings.stringList(ContentView::ProjectFoldersKey), (QStringList{path("p"), path("q")}));
        state->setProjects({});
        settings.reload();
        // An empty list is still a list: the next start does not fall back to the root key.
        QCOMPARE(settings.stringList(ContentView::ProjectFoldersKey), QStringList{});
    }

    // Checks that open files are paired again whenever the project list changes.
    void projectChangesRepairOpenFiles()
    {
        ContentView view;
        silenceSession(view);
        view.show();
        WorkspaceState *state = view.workspace();
        state->setProjects({project("p")});
        view.openFile(url("p/sub/b.md"));
        view.openFile(url("outside/c.txt"));
        QCOMPARE(state->openFiles().first().project, project("p"));

        // Adding p/sub moves b.md to the more specific project. Clearing the projects keeps both
        // files open, with no project.
        state->setProjects({project("p"), project("p/sub")});
        QCOMPARE(state->openFiles().first().project, project("p/sub"));
        state->setProjects({});
        QCOMPARE(state->openFiles(),
                 (QList<OpenFileReference>{{url("p/sub/b.md"), std::nullopt}, {url("outside/c.txt"), std::nullopt}}));
    }

    void dropOpensTheFirstDocument()
    {
        ContentView view;
        silenceSession(view);
        view.show();
        WorkspaceState *state = view.workspace();
        state->setProjects({project("q")});

        QMimeData three;
        // Only the first of the three local URLs is opened and made active, and it pairs with
        // project q.
        three.setUrls({url("q/d.md"), url("p/a.md"), url("outside/c.txt")});
        QVERIFY(drop(view, &three));
        QTRY_COMPARE(state->activeFileURL(), std::optional(url("q/d.md")));
        QCOMPARE(state->openFiles(), (QList<OpenFileReference>{{url("q/d.md"), project("q")}}));

        QMimeData noKind;
        noKind.setUrls({url("binary.dat")});
        // Drops of a file with no kind and of a remote URL are still accepted. Text without URLs
        // goes to handleDrop directly and is refused.
        QVERIFY(drop(view, &noKind));
        QMimeData remote;
        remote.setUrls({QUrl("https://example.org/a.md")});
        QVERIFY(drop(view, &remote));
        QMimeData text;
        text.setText("words");
        QVERIFY(!view.handleDrop(&text));

        QMimeData second;
        second.setUrls({url("p/a.md")});
        QVERIFY(drop(view, &second));
        QTRY_COMPARE(state->activeFileURL(), std::optional(url("p/a.md")));
        QCOMPARE(state->openFiles().size(), 2);

        // Dropping an open file again keeps its place, refreshes its project and activates it.
        state->setProjects({project("q"), project("p")});
        // q/d.md starts with no project, so the drop below must set it to q while keeping it first
        // in the list.
        state->setOpenFiles({{url("q/d.md"), std::nullopt}, {url("p/a.md"), project("p")}});
        QMimeData again;
        again.setUrls({url("q/d.md")});
        QVERIFY(drop(view, &again));
        QTRY_COMPARE(state->activeFileURL(), std::optional(url("q/d.md")));
        QCOMPARE(state->openFiles(),
                 (QList<OpenFileReference>{{url("q/d.md"), project("q")}, {url("p/a.md"), project("p")}}));
    }

    void columnsAndWindowSize()
    {
        ContentView view;
        silenceSession(view);
        // Limits asserted: sidebar 200 to 350 wide, middle column at least 520, assistant column
        // 320 to 480.
        QCOMPARE(view.minimumSize(), QSize(1100, 600));
        QSplitter *splitter = view.splitter();
        QCOMPARE(splitter->count(), 3);
        QCOMPARE(splitter->widget(0), static_cast<QWidget *>(view.sidebar()));
        QCOMPARE(splitter->widget(0)->minimumWidth(), 200);
        QCOMPARE(splitter->widget(0)->maximumWidth(), 350);
        QCOMPARE(splitter->widget(1)->minimumWidth(), 520);
        QCOMPARE(splitter->widget(2)->minimumWidth(), 320);
        QCOMPARE(splitter->widget(2)->maximumWidth(), 480);
        // Sizes are read only after show, once the splitter has laid out at 1360 wide; the sidebar
        // gets 260 and the assistant column 380.
        view.resize(1360, 800);
        view.show();
        QCOMPARE(splitter->sizes().at(0), 260);
        QCOMPARE(splitter->sizes().at(2), 380);
    }

    void themeSettingReachesTheWindows()
    {
        ContentView view;
        silenceSession(view);
        view.show();
        // Writing the theme key alone is enough to change the application palette.
        Settings::shared().setValue(AppThemes::SettingsKey, QStringLiteral("Dark"));
        QVERIFY(Color::isDark(QApplication::palette()));
        Settings::shared().setValue(AppThemes::SettingsKey, QStringLiteral("Light"));
        QVERIFY(!Color::isDark(QApplication::palette()));
    }

    void assistantColumnFollowsTheActiveFile()
    {
        // Installs its own sink instead of calling silenceSession, before show, so the value sent
        // for the restored active file is recorded too.
        Settings::shared().setValue(ContentView::ActiveFileKey, path("p/a.md"));
        ContentView view;
        QList<std::optional<QUrl>> seen;
        view.findChild<SessionView *>()->setActiveFileSink(
            [&](const std::optional<QUrl> &url) { seen.append(url); });
        view.show();
        QCOMPARE(seen.last(), std::optional(url("p/a.md")));
        view.workspace()->setActiveFileURL(url("q/d.md"));
        QCOMPARE(seen.last(), std::optional(url("q/d.md")));
    }

    // Typing that never pauses for the autosave delay is still written every few seconds.
    void steadyTypingIsWrittenBeforeItStops()
    {
        QVERIFY(writeFile(path("typing.txt"), "start"));
        ContentView view;
        silenceSession(view);
        view.resize(1360, 800);
        view.show();
        view.openFile(url("typing.txt"));
        EditorAreaView *area = view.editorArea();
        // A .txt file opens in the raw editor; the loop waits until that editor exists and accepts
        // typing.
        QTRY_VERIFY(area->page() == EditorAreaView::Page::editing && area->rawEditor()
                    && !area->rawEditor()->isReadOnly());
        MarkdownEditor *editor = area->rawEditor();
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        // A key every 100 ms for 5 s: the 0.3 s pause never comes.
        bool writtenWhileTyping = false;
        for (int i = 0; i < 50; ++i) {
            // Checked before each key from the second one on, so a write made while keys keep
            // coming sets the flag.
            if (i > 0 && readAllOf(path("typing.txt")) != "start")
                writtenWhileTyping = true;
            QTest::keyClick(editor, Qt::Key_A);
            QTest::qWait(100);
        }
        QVERIFY(writtenWhileTyping);
        // In the end all 50 keys reach the disk, appended after "start".
        QTRY_COMPARE(readAllOf(path("typing.txt")), "start" + QByteArray(50, 'a'));
    }

    // A file this process cannot write opens read-only, says so in the control bar, takes no
    // typing and never fails to save.
    void unwritableFileOpensReadOnly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain text, raw editor") << "locked.txt";
        QTest::newRow("Markdown, formatted editor") << "locked.md";
    }
    void unwritableFileOpensReadOnly()
    {
        QFETCH(QString, name);
        QVERIFY(writeFile(path(name), "# Kept\n"));
        UnwritableFile locked(path(name));
        if (!locked.isUnwritable())
            QSKIP("cannot make a file unwritable for this process here");
        ContentView view;
        silenceSession(view);
        view.resize(1360, 800);
        view.show();
        view.openFile(url(name));
        EditorAreaView *area = view.editorArea();
        QTRY_VERIFY(area->page() == EditorAreaView::Page::editing);
        // locked.txt gets the raw editor and locked.md the formatted one, so the test picks
        // whichever exists.
        QWidget *editor = area->rawEditor() ? static_cast<QWidget *>(area->rawEditor())
                                            : static_cast<QWidget *>(area->formattedEditor());
        QVERIFY(editor);
        // Read through the readOnly property so the same check works for both editor types.
        QTRY_VERIFY(editor->property("readOnly").toBool());
        QCOMPARE(area->controlBar()->note(), QStringLiteral("Read-only"));
        QVERIFY(!area->formatToolbar()->isEnabled());
        // Every label named fileNote in the control bar must be shown and carry the note.
        for (QLabel *label : area->controlBar()->findChildren<QLabel *>(QStringLiteral("fileNote"))) {
            QVERIFY(!label->isHidden());
            QCOMPARE(label->text(), QStringLiteral("Read-only"));
        }
        editor->setFocus();
        QTest::keyClicks(editor, "typed");
        QTest::keyClick(editor, Qt::Key_Return);
        // The typed keys changed neither the document nor its unsaved state.
        QVERIFY(!area->document()->hasUnsavedEdits());
        QCOMPARE(area->document()->text(), QStringLiteral("# Kept\n"));
        // The spy exists before flushAll so that any save-failure notification caused by the flush
        // is caught. processEvents delivers queued notifications before they are checked.
        QSignalSpy notes(&NotificationCenter::instance(), &NotificationCenter::notified);
        const QFuture<QList<DocumentSaveFailure>> flushed = DocumentStore::shared().flushAll();
        QVERIFY(QTest::qWaitFor([&] { return flushed.isFinished(); }, 10000));
        QCOMPARE(flushed.result().size(), 0);
        QCoreApplication::processEvents();
        for (const QList<QVariant> &args : notes)
            QVERIFY(args.at(0).toString() != Notifications::DocumentSaveFailed);
        QVERIFY(!area->saveAlert());
        QCOMPARE(readAllOf(path(name)), QByteArray("# Kept\n"));

        // Once writable again and reopened, it takes typing.
        locked.release();
        // The active file is cleared so that the following openFile activates the file again.
        view.workspace()->setActiveFileURL(std::nullopt);
        view.openFile(url(name));
        QTRY_VERIFY(area->page() == EditorAreaView::Page::editing);
        QTRY_VERIFY(area->controlBar()->note().isEmpty());
    }

private:
    QString path(const QString &relative) const { return m_dir.path() + '/' + relative; }
    QStringList paths(const QStringList &relative) const
    {
        QStringList result;
        for (const QString &r : relative)
            result.append(path(r));
        return result;
    }
    QUrl url(const QString &relative) const { return QUrl::fromLocalFile(path(relative)); }
    ProjectReference project(const QString &relative) const
    {
        // cleanPath makes "p/sub/.." equal to "p", matching the form in which the view reports
        // project roots.
        return ProjectReference{QUrl::fromLocalFile(QDir::cleanPath(path(relative)))};
    }
    // Replaces the session view's active-file sink with one that does nothing.
    static void silenceSession(ContentView &view)
    {
        view.findChild<SessionView *>()->setActiveFileSink([](const std::optional<QUrl> &) {});
    }
    // Sends a drag-enter and then a drop at the same point with the same data, and reports whether
    // the drop was accepted.
    static bool drop(ContentView &view, QMimeData *data)
    {
        QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &enter);
        QDropEvent event(QPointF(400, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }

    // Set up in initTestCase, before any view reads the shared settings.
    IsolatedHome m_home;
    // Holds the fixture for the whole run; every path, url and project helper resolves names
    // inside it.
    QTemporaryDir m_dir;
};

QTEST_MAIN(TestContentView)
#include "tst_contentview.moc"
