// The editor driven as a user drives it: the real window content, real files, clicks on the real
// buttons and text, typed keys; what counts is what reaches the disk.

#include "support/IsolatedHome.h"

#include "App/ContentView.h"
#include "App/SettingsWindow.h"
#include "Assistant/SessionView.h"
#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "Editing/EditorAreaView.h"
#include "Editing/FindBar.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/ThemePicker.h"
#include "Editing/ViewMode.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/MarkdownRichTextCodec.h"
#include "WidgetKit/AppTheme.h"
#include "WidgetKit/Color.h"
#include "Workspace/FileBrowserView.h"
#include "Workspace/FileTreeModel.h"
#include "Workspace/ProjectsList.h"
#include "Workspace/WorkspaceState.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeView>

#include <optional>

namespace {

// The paragraphs as the formatted editor shows them, markers included: block style and text,
// one line each.
QStringList shownBlocks(const QTextDocument *document)
{
    QStringList shown;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        shown.append(FormatCommands::blockStyleAt(document, block.position()) + QStringLiteral(" | ") + block.text());
    return shown;
}

// What a fresh formatted editor shows for these bytes.
QStringList shownAfterReopening(const QByteArray &bytes)
{
    QTextDocument document;
    MarkdownRichTextCodec codec(17);
    FormattedDocumentBridge bridge(&document, &codec);
    bridge.load(QString::fromUtf8(bytes));
    return shownBlocks(&document);
}

// Records the parts of a widget that were painted.
class PaintSpy : public QObject {
public:
    explicit PaintSpy(QWidget *widget) { widget->installEventFilter(this); }
    QRegion painted;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

} // namespace

class TestEditorWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_home.setUp();
        DocumentStore::shared().setAutosaveDelayForTesting(20);
    }

    void init()
    {
        IsolatedHome::clearWorkspaceKeys();
        Settings::shared().remove(ViewModes::SettingsKey);
        QVERIFY(m_dir.emplace().isValid());
    }

    void cleanup()
    {
        m_view.reset();
        AppThemes::apply(AppTheme::system);
        auto flushed = DocumentStore::shared().flushAll();
        QVERIFY(QTest::qWaitFor([&] { return flushed.isFinished(); }, 10000));
        for (const QString &name : QDir(m_dir->path()).entryList(QDir::Files))
            OpenDocument::close(QUrl::fromLocalFile(m_dir->filePath(name)));
        m_dir.reset();
    }

    // Every button, clicked over a selected word, formats it in the editor being written in,
    // which keeps the focus: the next key lands in the text.
    // The settings window closes from the keyboard, as a preferences window does.
    void settingsWindowClosesWithEscapeOrCtrlW()
    {
        SettingsWindow window;
        for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
            window.show();
            window.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            QTest::keySequence(QApplication::focusWidget() ? QApplication::focusWidget() : &window, keys);
            QTRY_VERIFY2(!window.isVisible(), qPrintable(keys.toString()));
        }
    }

    // Shift+Tab in the text keeps the keys in the editor: what is typed next goes into the file,
    // not into whatever widget comes before the editor.
    void shiftTabStaysInTheEditor_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addRow("formatted") << "editor";
        QTest::addRow("raw") << "rawMarkdown";
    }
    void shiftTabStaysInTheEditor()
    {
        QFETCH(QString, mode);
        Settings::shared().setValue(ViewModes::SettingsKey, mode);
        const QString path = file("note.md", "Hello world\n");
        QVERIFY(openWindow(path));
        QWidget *editor = shownEditor();
        QVERIFY(editor);
        QVERIFY(clickAt(editor, 5));
        QTest::keyClick(editor, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), editor);
        QTest::keyClicks(QApplication::focusWidget(), ",");
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), QByteArray("Hello, world\n"), 5000);
    }

    void toolbarButtonsActOnTheSelection_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("expected"); // what the file holds then, in part
        const QList<std::pair<const char *, QByteArray>> formatted = {
            {"bold", "Hello **world**"},
            {"italic", "Hello *world*"},
            {"h1", "# Hello world"},
            {"h2", "## Hello world"},
            {"h3", "### Hello world"},
            {"bullet", "- Hello world"},
            {"numbered", "1. Hello world"},
            {"task", "- [ ] Hello world"},
            {"quote", "> Hello world"},
            {"codeInline", "Hello `world`"},
            {"codeBlock", "```\nHello world\n```"},
            {"link", "Hello [world](url)"},
            {"image", "Hello ![world](url)"},
            {"table", "| Header 1 | Header 2 |"},
            {"hr", "---"},
        };
        for (const auto &[type, expected] : formatted)
            QTest::addRow("editor %s", type) << "editor" << type << expected;
        const QList<std::pair<const char *, QByteArray>> raw = {
            {"bold", "Hello **world**"},
            {"italic", "Hello *world*"},
            {"h1", "Hello # world"},
            {"h2", "Hello ## world"},
            {"h3", "Hello ### world"},
            {"bullet", "Hello - world"},
            {"numbered", "Hello 1. world"},
            {"task", "Hello - [ ] world"},
            {"quote", "Hello > world"},
            {"codeInline", "Hello `world`"},
            {"codeBlock", "Hello ```\nworld\n```"},
            {"link", "Hello [world](url)"},
            {"image", "Hello ![world](url)"},
            {"table", "Hello | Header 1 | Header 2 |"},
            {"hr", "Hello ---"},
        };
        for (const auto &[type, expected] : raw)
            QTest::addRow("markdown %s", type) << "rawMarkdown" << type << expected;
    }
    void toolbarButtonsActOnTheSelection()
    {
        QFETCH(QString, mode);
        QFETCH(QString, type);
        QFETCH(QByteArray, expected);
        Settings::shared().setValue(ViewModes::SettingsKey, mode);
        const QString path = file("note.md", "Hello world\n");
        QVERIFY(openWindow(path));
        QWidget *editor = shownEditor();
        QVERIFY(editor);

        QVERIFY(selectWord(editor, 8)); // "world"
        QAbstractButton *button = area()->formatToolbar()->button(type);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).contains(expected), readAllOf(path).constData(), 5000);
        QCOMPARE(QApplication::focusWidget(), editor);

        // The focus stayed in the text: typing goes on there.
        QTest::keyClicks(QApplication::focusWidget(), "Z");
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).contains('Z'), readAllOf(path).constData(), 5000);
    }

    // The focus elsewhere (the find bar) between selecting and clicking a button: the button still
    // acts on the editor last written in, and gives it the focus back.
    void toolbarActsOnTheEditorLastUsed()
    {
        const QString path = file("note.md", "Hello world\n");
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        QVERIFY(selectWord(editor, 8));
        // The find bar's field takes the focus.
        QTest::keyClick(editor, Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(QApplication::focusWidget(), area()->findBar()->field());
        QTest::mouseClick(area()->formatToolbar()->button("bold"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(readAllOf(path).contains("Hello **world**"), 5000);
        QCOMPARE(QApplication::focusWidget(), editor);
    }

    // Backspace after a list item's marker ends the item: the line is a paragraph on screen and
    // in the file, and a fresh load shows what the editor showed.
    void deletingAListMarkerMakesAParagraph_data()
    {
        QTest::addColumn<QByteArray>("markdown");
        QTest::addColumn<int>("backspaces");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("bullet, one Backspace") << QByteArray("- one\n") << 1 << QByteArray("- one\n\nplain");
        QTest::newRow("bullet, two Backspaces") << QByteArray("- one\n") << 2 << QByteArray("- oneplain");
        QTest::newRow("task") << QByteArray("- [ ] one\n") << 1 << QByteArray("- [ ] one\n\nplain");
        QTest::newRow("numbered") << QByteArray("1. one\n") << 1 << QByteArray("1. one\n\nplain");
    }
    void deletingAListMarkerMakesAParagraph()
    {
        QFETCH(QByteArray, markdown);
        QFETCH(int, backspaces);
        QFETCH(QByteArray, expected);
        const QString path = file("list.md", markdown);
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        QVERIFY(clickAt(editor, textEnd(editor)));
        QTest::keyClick(editor, Qt::Key_Return); // a new, empty item
        for (int i = 0; i < backspaces; ++i)
            QTest::keyClick(editor, Qt::Key_Backspace);
        QTest::keyClicks(editor, "plain");
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).startsWith(expected), readAllOf(path).constData(), 5000);
        QCOMPARE(shownBlocks(editor->document()), shownAfterReopening(readAllOf(path)));
    }

    // Deleting across an item's marker leaves no piece of it in the text that is not written.
    void deletingAcrossMarkersKeepsScreenAndFileAlike()
    {
        const QString path = file("across.md", "- one\n- two\n- three\n");
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        // From inside "one" to just after the bullet of "two" (before its tab).
        const int from = editor->document()->findBlockByNumber(0).position() + 4;
        const int to = editor->document()->findBlockByNumber(1).position() + 1;
        QVERIFY(clickAt(editor, from));
        for (int i = from; i < to; ++i)
            QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, "X");
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).contains('X'), readAllOf(path).constData(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(shownBlocks(editor->document()), shownAfterReopening(readAllOf(path)), 5000);
    }

    // Numbers shown are the numbers a Markdown reader counts: a toggled or continued item counts
    // on from the item above it, and the command on a numbered item of any number takes the
    // numbering off.
    void numberedItemsCountAsMarkdownDoes_data()
    {
        QTest::addColumn<QByteArray>("markdown");
        QTest::addColumn<int>("block");     // the paragraph clicked into (at its end)
        QTest::addColumn<QString>("action"); // a toolbar command, or "return" then "x" typed
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("toggle after a list") << QByteArray("1. a\n2. b\n3. c\n4. d\n\ne\n") << 4 << "numbered"
                                             << QByteArray("1. a\n2. b\n3. c\n4. d\n5. e");
        QTest::newRow("toggle off the second item") << QByteArray("1. a\n2. b\n3. c\n") << 1 << "numbered"
                                                    << QByteArray("1. a\n\nb\n\n3. c");
        QTest::newRow("return inside a list") << QByteArray("1. a\n2. b\n") << 0 << "return"
                                              << QByteArray("1. a\n2. x\n3. b");
        QTest::newRow("bullet turned numbered between lists")
            << QByteArray("1. a\n- b\n") << 1 << "numbered" << QByteArray("1. a\n2. b");
    }
    void numberedItemsCountAsMarkdownDoes()
    {
        QFETCH(QByteArray, markdown);
        QFETCH(int, block);
        QFETCH(QString, action);
        QFETCH(QByteArray, expected);
        const QString path = file("numbers.md", markdown);
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        const QTextBlock target = editor->document()->findBlockByNumber(block);
        QVERIFY(clickAt(editor, target.position() + target.length() - 1));
        if (action == u"return") {
            QTest::keyClick(editor, Qt::Key_Return);
            QTest::keyClicks(editor, "x");
        } else {
            QTest::mouseClick(area()->formatToolbar()->button(action), Qt::LeftButton);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).startsWith(expected), readAllOf(path).constData(), 5000);
        QCOMPARE(shownBlocks(editor->document()), shownAfterReopening(readAllOf(path)));
    }

    // Keys typed while a long document is filled in are typed once it is in, in order.
    void keysTypedWhileALongFileLoadsAreKept_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("editor") << "editor";
        QTest::newRow("markdown") << "rawMarkdown";
    }
    void keysTypedWhileALongFileLoadsAreKept()
    {
        QFETCH(QString, mode);
        Settings::shared().setValue(ViewModes::SettingsKey, mode);
        QByteArray body;
        for (int i = 0; body.size() < 1024 * 1024; ++i)
            body += "Paragraph " + QByteArray::number(i) + " of a long file with some words in it.\n\n";
        const QString path = file("long.md", body);
        QVERIFY(openWindow(path, false));
        OpenDocument *document = area()->document();
        QVERIFY(document && !document->isLoaded());
        // The user types the moment the text shows, wherever the focus is then.
        bool typed = false;
        bool fillingWhenTyped = false;
        QWidget *focusWhenTyped = nullptr;
        connect(document, &OpenDocument::stateChanged, this, [&] {
            if (typed || !document->isLoaded())
                return;
            typed = true;
            fillingWhenTyped = area()->formattedEditor() ? area()->formattedEditor()->isFilling()
                                                         : area()->rawEditor() && area()->rawEditor()->isFilling();
            focusWhenTyped = QApplication::focusWidget();
            QTest::keyClicks(QApplication::focusWidget(), "Typed early ");
        });
        QTRY_VERIFY_WITH_TIMEOUT(typed, 20000);
        QVERIFY(fillingWhenTyped);
        QCOMPARE(focusWhenTyped, shownEditor());
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).startsWith("Typed early Paragraph 0 of"),
                                  readAllOf(path).left(80).constData(), 60000);
    }

    // A click on the opening page of a file leaves no focus outside the editor once its text
    // shows: the first keys land in the text.
    void editorTakesTheFocusWhenTheTextShows()
    {
        QByteArray body;
        for (int i = 0; body.size() < 2 * 1024 * 1024; ++i)
            body += "Line " + QByteArray::number(i) + " of a long file.\n\n";
        const QString path = file("opening.md", body);
        QVERIFY(openWindow(path, false));
        if (area()->page() == EditorAreaView::Page::opening) {
            QWidget *status = m_view->findChild<QWidget *>("loadStatus");
            QVERIFY(status);
            QTest::mouseClick(status, Qt::LeftButton, {}, status->rect().center());
        }
        QTRY_VERIFY_WITH_TIMEOUT(area()->formattedEditor(), 20000);
        QCOMPARE(QApplication::focusWidget(), area()->formattedEditor());
        QTest::keyClicks(QApplication::focusWidget(), "Early ");
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).startsWith("Early Line 0"), readAllOf(path).left(60).constData(),
                                  60000);
    }

    // A new document, or a file selected in the sidebar, takes the typing at once.
    void newAndSelectedFilesTakeTheTyping()
    {
        const QString first = file("first.md", "First\n");
        const QString second = file("second.md", "Second\n");
        Settings::shared().setStringList(ContentView::ProjectFoldersKey, {m_dir->path()});
        QVERIFY(openWindow(first));

        // File ▸ New Document…
        const QString created = m_dir->filePath("created.md");
        area()->setSaveChooser([&](QWidget *, const EditorAreaView::SaveRequest &, auto done) {
            done(QUrl::fromLocalFile(created));
        });
        NotificationCenter::instance().post(Notifications::CreateNewDocument);
        QTRY_VERIFY_WITH_TIMEOUT(area()->formattedEditor()
                                     && area()->formattedEditor()->documentModel()->url() == QUrl::fromLocalFile(created),
                                 5000);
        QCOMPARE(QApplication::focusWidget(), area()->formattedEditor());
        QTest::keyClicks(QApplication::focusWidget(), "Fresh");
        QTRY_VERIFY_WITH_TIMEOUT(readAllOf(created).startsWith("Fresh"), 5000);

        // A file selected in the sidebar's project tree.
        auto *projects = m_view->findChild<ProjectsList *>();
        QVERIFY(projects);
        QTRY_VERIFY_WITH_TIMEOUT(projects->model()->rowCount() > 0, 5000);
        QTreeView *tree = projects->treeView();
        tree->expandAll();
        const QModelIndexList found = projects->model()->match(projects->model()->index(0, 0), FileTreeModel::UrlRole,
                                                               QUrl::fromLocalFile(second), 1, Qt::MatchRecursive);
        QCOMPARE(found.size(), 1);
        tree->scrollTo(found.first());
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(found.first()).center());
        QTRY_VERIFY_WITH_TIMEOUT(area()->formattedEditor()
                                     && area()->formattedEditor()->documentModel()->url() == QUrl::fromLocalFile(second),
                                 5000);
        QCOMPARE(QApplication::focusWidget(), area()->formattedEditor());
        QTest::keyClicks(QApplication::focusWidget(), "More ");
        QTRY_VERIFY_WITH_TIMEOUT(readAllOf(second).startsWith("More Second"), 5000);
    }

    // Ctrl+F in the formatted editor opens the find bar over it; Escape gives the text the
    // focus back with the match selected.
    void findWorksInTheFormattedEditor()
    {
        const QString path = file("find.md", "needle hay **needle**\n");
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        QVERIFY(clickAt(editor, 0));
        QTest::keyClick(editor, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(area()->findBar()->isVisible());
        QLineEdit *field = area()->findBar()->field();
        QCOMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(field, "needle");
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Return); // the second one, the bold word
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!area()->findBar()->isVisible());
        QCOMPARE(QApplication::focusWidget(), editor);
        QTest::keyClicks(editor, "pin");
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).startsWith("needle hay **pin**"), readAllOf(path).constData(), 5000);
    }

    // Undoing an inserted table repaints everything it moved, down to where the table ended.
    void undoRepaintsWhatItMoved_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("table") << "table";
        QTest::newRow("rule") << "hr";
    }
    void undoRepaintsWhatItMoved()
    {
        QFETCH(QString, type);
        const QString path = file("undo.md", "First paragraph\n\nSecond paragraph\n\nThird paragraph\n");
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        QVERIFY(clickAt(editor, editor->document()->findBlockByNumber(0).length() - 1));
        // Inserted with the shortcut.
        QTest::keyClick(editor, type == u"hr" ? Qt::Key_R : Qt::Key_T,
                        type == u"hr" ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier | Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(readAllOf(path).contains(type == u"hr" ? "---" : "Header 1"), 5000);
        QTest::qWait(50); // the toolbar's and the editor's own repaints
        const QTextBlock lastBefore = editor->document()->lastBlock();
        const qreal bottomBefore = editor->document()->documentLayout()->blockBoundingRect(lastBefore).bottom();
        PaintSpy spy(editor->viewport());
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!readAllOf(path).contains(type == u"hr" ? "---" : "Header 1"), 5000);
        const QTextBlock lastAfter = editor->document()->lastBlock();
        const qreal bottomAfter = editor->document()->documentLayout()->blockBoundingRect(lastAfter).bottom();
        QVERIFY(bottomAfter < bottomBefore);
        // The band the old last lines were painted in, in viewport coordinates.
        const int scroll = editor->verticalScrollBar()->value();
        const QRect vacated(10, int(bottomAfter) - scroll + 2, editor->viewport()->width() - 20,
                            int(bottomBefore - bottomAfter) - 4);
        QTRY_VERIFY_WITH_TIMEOUT(spy.painted.contains(vacated), 2000);
    }

    // Opening and failed documents show the format toolbar disabled, where it will stay.
    void formatToolbarIsShownDisabledWhileOpening()
    {
        QVERIFY(openWindow(file("other.md", "Other\n")));
        const QString missing = m_dir->filePath("missing.md");
        m_view->openFile(QUrl::fromLocalFile(missing));
        QTRY_COMPARE(area()->page(), EditorAreaView::Page::failed);
        FormatToolbarView *toolbar = area()->formatToolbar();
        QVERIFY(toolbar->isVisible());
        QVERIFY(!toolbar->isEnabled());
        QWidget *status = m_view->findChild<QWidget *>("loadStatus");
        const int statusTop = status->mapTo(area(), QPoint(0, 0)).y();
        const int toolbarTop = toolbar->mapTo(area(), QPoint(0, 0)).y();

        QVERIFY(writeFile(missing, "# Here now\n"));
        QTest::mouseClick(m_view->findChild<QAbstractButton *>("tryAgainButton"), Qt::LeftButton);
        QTRY_COMPARE(area()->page(), EditorAreaView::Page::editing);
        QVERIFY(toolbar->isVisible());
        QVERIFY(toolbar->isEnabled());
        QCOMPARE(toolbar->mapTo(area(), QPoint(0, 0)).y(), toolbarTop);
        QCOMPARE(area()->formattedEditor()->mapTo(area(), QPoint(0, 0)).y(), statusTop);
    }

    // A failed reload names the file and ends the system's message with a full stop.
    void reloadFailureBannerReadsAsSentences()
    {
        const QString path = file("gone.md", "text\n");
        QVERIFY(openWindow(path));
        QVERIFY(QFile::remove(path));
        NotificationCenter::instance().post(Notifications::FileDidUpdateExternally,
                                            {{Notifications::Key::Url, QUrl::fromLocalFile(path)}});
        auto *banner = m_view->findChild<QLabel *>("reloadBanner");
        QTRY_VERIFY(banner->isVisible());
        QVERIFY2(banner->text().endsWith(QStringLiteral("directory. Your text is kept.")), qPrintable(banner->text()));
    }

    // Started in Dark, the theme picker's icons are drawn in the dark theme's colours.
    void themePickerIconsFollowTheThemeAtStart()
    {
        Settings::shared().setValue(AppThemes::SettingsKey, QStringLiteral("Dark"));
        QVERIFY(openWindow(file("dark.md", "Dark\n")));
        QVERIFY(Color::isDark(QApplication::palette()));
        auto *picker = m_view->findChild<ThemePicker *>();
        QVERIFY(picker);
        for (const char *segment : {"System", "Light"}) {
            const QImage icon = picker->button(segment)->icon().pixmap(QSize(13, 13)).toImage();
            QColor ink(0, 0, 0, 0);
            for (int y = 0; y < icon.height(); ++y)
                for (int x = 0; x < icon.width(); ++x)
                    if (icon.pixelColor(x, y).alpha() > ink.alpha())
                        ink = icon.pixelColor(x, y);
            QVERIFY2(ink.lightness() > 128, qPrintable(QStringLiteral("%1: %2").arg(segment, ink.name())));
        }
    }

private:
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir->filePath(name);
        writeFile(path, bytes);
        return path;
    }

    // The window with path as its active file, active; waits for the text unless told not to.
    bool openWindow(const QString &path, bool waitForText = true)
    {
        Settings::shared().setStringList(ContentView::OpenFilesKey, {path});
        Settings::shared().setValue(ContentView::ActiveFileKey, path);
        m_view.emplace();
        m_view->findChild<SessionView *>()->setActiveFileSink([](const std::optional<QUrl> &) {});
        m_view->resize(1360, 800);
        m_view->show();
        m_view->activateWindow();
        if (!QTest::qWaitForWindowActive(&*m_view))
            return false;
        if (!waitForText)
            return true;
        return QTest::qWaitFor([&] { return area()->page() == EditorAreaView::Page::editing && shownEditor(); }, 10000);
    }

    EditorAreaView *area() const { return m_view->editorArea(); }

    QWidget *shownEditor() const
    {
        if (area()->formattedEditor() && !area()->rawEditor())
            return area()->formattedEditor();
        return area()->rawEditor();
    }


    static QRect caretRect(QWidget *editor, int position)
    {
        if (auto *rich = qobject_cast<QTextEdit *>(editor)) {
            QTextCursor cursor(rich->document());
            cursor.setPosition(position);
            return rich->cursorRect(cursor);
        }
        auto *plain = qobject_cast<QPlainTextEdit *>(editor);
        QTextCursor cursor(plain->document());
        cursor.setPosition(position);
        return plain->cursorRect(cursor);
    }

    static QWidget *viewportOf(QWidget *editor)
    {
        return static_cast<QAbstractScrollArea *>(editor)->viewport();
    }

    static int textEnd(QTextEdit *editor) { return editor->document()->characterCount() - 1; }

    // A click in the text at position, as a user gives the editor the caret and the focus.
    static bool clickAt(QWidget *editor, int position)
    {
        QTest::mouseClick(viewportOf(editor), Qt::LeftButton, {}, caretRect(editor, position).center());
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == editor; }, 2000);
    }

    // A double click on the word at position selects it.
    static bool selectWord(QWidget *editor, int position)
    {
        const QPoint point = caretRect(editor, position).center() + QPoint(1, 0);
        QTest::mouseDClick(viewportOf(editor), Qt::LeftButton, {}, point);
        if (!QTest::qWaitFor([&] { return QApplication::focusWidget() == editor; }, 2000))
            return false;
        if (auto *rich = qobject_cast<QTextEdit *>(editor))
            return rich->textCursor().selectedText() == u"world";
        return static_cast<QPlainTextEdit *>(editor)->textCursor().selectedText() == u"world";
    }

    IsolatedHome m_home;
    std::optional<QTemporaryDir> m_dir;
    std::optional<ContentView> m_view;
};

QTEST_MAIN(TestEditorWindow)
#include "tst_editorwindow.moc"
