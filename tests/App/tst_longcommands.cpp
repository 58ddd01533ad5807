// A format command over a long selection, driven as a user drives it: Ctrl+A in the formatted
// editor of the real window, a click on the toolbar's button, keys typed while the command is
// still being carried out. What reaches the disk is what the command gives in one go, the keys
// follow it, and one Ctrl+Z takes the whole command back.

#include "support/IsolatedHome.h"

#include "App/AppDelegate.h"
#include "App/ContentView.h"
#include "Assistant/SessionView.h"
#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "Foundation/NotificationCenter.h"
#include "Editing/EditorAreaView.h"
#include "Editing/EditorSelection.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/SelectionActionsView.h"
#include "Editing/ViewMode.h"
#include "Editing/WYSIWYGEditor.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/MarkdownRichTextCodec.h"
#include "Markdown/StyledTextDocument.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <optional>

namespace {

// What the formatted editor writes for these bytes after type over all of them, carried out in
// one go on a document of its own.
QByteArray commandInOneGo(const QByteArray &bytes, const QString &type)
{
    QTextDocument document;
    MarkdownRichTextCodec codec(17);
    FormattedDocumentBridge bridge(&document, &codec);
    const QString text = QString::fromUtf8(bytes);
    bridge.load(text);
    if (!type.isEmpty()) {
        QTextCursor cursor(&document);
        cursor.select(QTextCursor::Document);
        QTextCharFormat typing;
        FormatCommands::apply(type, cursor, codec, typing);
    }
    return FormattedDocumentBridge::referenceMarkdown(codec, &document, MarkdownFileForm::of(text)).toUtf8();
}

// Whether the editor shows each paragraph as styling the whole document afresh would: the command
// and its undo restyle only the paragraphs they touch, a slice at a time.
bool showsAFullRestyle(WYSIWYGEditor *editor)
{
    QTextDocument *document = editor->document();
    auto presentation = [&] {
        QList<QList<QTextLayout::FormatRange>> blocks;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            blocks.append(StyledTextDocument::blockFormats(block));
        return blocks;
    };
    const auto shown = presentation();
    StyledTextDocument::restyle(document, *editor->codec());
    return shown == presentation();
}

QByteArray paragraphs(const char *pattern, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(pattern).replace("%1", QByteArray::number(i)) + "\n\n";
    out.chop(1);
    return out;
}

// Every kind of block the editor shows, count times, in the form the editor writes, then the
// plain paragraphs that the tests type after.
QByteArray everyKindOfBlock(int count)
{
    const QByteArray unit = "# Chapter heading\n\n"
                            "A paragraph with **bold**, *italic*, `code` and a [link](https://example.org).\n\n"
                            "- first bullet\n- second with *emphasis*\n\n"
                            "1. one\n2. two\n\n"
                            "- [ ] open task\n- [x] done task\n\n"
                            "> A quote\n> on two lines\n\n"
                            "```\nint main() { return 0; }\n```\n\n"
                            "| Name | Value |\n| --- | --- |\n| alpha | 1 |\n\n"
                            "---\n\n"
                            "Release notes\n-------------\n\n"
                            "- **Editor**\n  - nested with `code`\n\n";
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += unit;
    return commandInOneGo(out + paragraphs("Line %1 of the text", 300), QString());
}

} // namespace

class TestLongCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_home.setUp();
        DocumentStore::shared().setAutosaveDelayForTesting(20);
        // A few hundred paragraphs already go in slices.
        WYSIWYGEditor::setSliceThresholdForTesting(16);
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
        auto flushed = DocumentStore::shared().flushAll();
        QVERIFY(QTest::qWaitFor([&] { return flushed.isFinished(); }, 10000));
        for (const QString &name : QDir(m_dir->path()).entryList(QDir::Files))
            OpenDocument::close(QUrl::fromLocalFile(m_dir->filePath(name)));
        m_dir.reset();
    }

    void selectAllThenAButton_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("bold") << "bold" << paragraphs("Line %1 of the text", 300);
        QTest::newRow("bold over mixed") << "bold" << paragraphs("Line %1 of **the** text", 300);
        QTest::newRow("quote") << "quote" << paragraphs("Line %1 of the text", 300);
        // Numbers count on from slice to slice.
        QTest::newRow("numbered") << "numbered" << paragraphs("Line %1 of the text", 300);
        QTest::newRow("bullet over a list") << "bullet" << paragraphs("1. Line %1 of the text", 300);
        // The Markdown of these is written apart from the document, in pieces cut between blocks.
        QTest::newRow("bold over every kind of block") << "bold" << everyKindOfBlock(12);
        QTest::newRow("code over every kind of block") << "codeInline" << everyKindOfBlock(12);
    }
    void selectAllThenAButton()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, bytes);
        const QByteArray before = commandInOneGo(bytes, QString());
        const QByteArray after = commandInOneGo(bytes, type);
        QVERIFY(after != before);

        const QString path = m_dir->filePath("long.md");
        QVERIFY(openFocused(path, bytes));
        auto *editor = area()->formattedEditor();

        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(editor->textCursor().selectedText().size(), editor->document()->characterCount() - 1);
        QAbstractButton *button = area()->formatToolbar()->button(type);
        QTest::mouseClick(button, Qt::LeftButton);
        // The command goes on in slices; keys typed meanwhile wait for it and then land.
        QVERIFY(editor->isApplyingCommand());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), "Z");
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isApplyingCommand(), 20000);
        QCOMPARE(QApplication::focusWidget(), editor);
        QVERIFY(showsAFullRestyle(editor));

        // On disk: the whole command, then the Z at the end of the text.
        QTRY_VERIFY2_WITH_TIMEOUT(readAllOf(path).contains('Z'), readAllOf(path).right(200).constData(), 10000);
        const QByteArray saved = readAllOf(path);
        QCOMPARE(QByteArray(saved).replace('Z', ""), after);
        QVERIFY2(saved.indexOf('Z') > saved.lastIndexOf("Line 299"), saved.right(200).constData());

        // One Ctrl+Z takes the Z back, the next one the whole command.
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), after, 10000);
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), before, 20000);
        QVERIFY(showsAFullRestyle(editor));
        // And one redo brings all of it back.
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), after, 20000);
        QVERIFY(showsAFullRestyle(editor));
    }

    // A toggle over a long selection hands the model its whole Markdown in one change, which is
    // what the document then writes; its undo and its redo are one change each as well.
    void theModelTakesAToggleInOneChange()
    {
        const QByteArray bytes = everyKindOfBlock(6);
        const QString path = m_dir->filePath("once.md");
        QVERIFY(openFocused(path, bytes));
        auto *editor = area()->formattedEditor();
        OpenDocument *document = editor->documentModel();
        QVERIFY(document);
        int changes = 0;
        connect(document, &OpenDocument::edited, this, [&] { ++changes; });
        const QString after = QString::fromUtf8(commandInOneGo(bytes, QStringLiteral("bold")));
        auto writes = [&] {
            return FormattedDocumentBridge::referenceMarkdown(*editor->codec(), editor->document(),
                                                              MarkdownFileForm::of(QString::fromUtf8(bytes)));
        };

        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::mouseClick(area()->formatToolbar()->button("bold"), Qt::LeftButton);
        QVERIFY(editor->isApplyingCommand());
        QTRY_VERIFY_WITH_TIMEOUT(changes > 0, 20000);
        QCOMPARE(document->text(), after);
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isApplyingCommand(), 20000);
        QCOMPARE(changes, 1);
        QCOMPARE(writes(), after);
        QVERIFY(showsAFullRestyle(editor));
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), after.toUtf8(), 10000);

        for (const bool redo : {false, true}) {
            changes = 0;
            QTest::keyClick(editor, Qt::Key_Z, redo ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier);
            QTRY_VERIFY_WITH_TIMEOUT(changes > 0, 20000);
            const QString expected = redo ? after : QString::fromUtf8(bytes);
            QCOMPARE(document->text(), expected);
            QTRY_VERIFY_WITH_TIMEOUT(!editor->isApplyingCommand(), 20000);
            QCOMPARE(changes, 1);
            QCOMPARE(writes(), expected);
            QVERIFY(showsAFullRestyle(editor));
            QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), expected.toUtf8(), 10000);
        }
    }

    // In split mode the raw editor follows the command slice by slice and ends with its result;
    // its undo there too.
    void splitModeShowsTheResultInTheRawEditor()
    {
        const QByteArray bytes = paragraphs("Line %1 of *the* text", 300);
        const QString path = m_dir->filePath("split.md");
        QVERIFY(boldAllInSplit(path, bytes));
        auto *editor = area()->formattedEditor();
        MarkdownEditor *raw = area()->rawEditor();
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isApplyingCommand(), 20000);
        const QByteArray after = commandInOneGo(bytes, QStringLiteral("bold"));
        QTRY_COMPARE_WITH_TIMEOUT(raw->toPlainText().toUtf8(), after, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), after, 10000);
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(raw->toPlainText().toUtf8(), commandInOneGo(bytes, QString()), 20000);
    }

    // The raw editor changes the text while the formatted editor's toggle is still under way:
    // the model, the document and the disk end up agreeing, the typed text and the bold both in.
    void anOutsideChangeDuringAToggle_data()
    {
        QTest::addColumn<bool>("modelFirst");
        QTest::newRow("while its Markdown is worked out") << false;
        QTest::newRow("while the editor catches up") << true;
    }
    void anOutsideChangeDuringAToggle()
    {
        QFETCH(bool, modelFirst);
        const QByteArray bytes = everyKindOfBlock(6);
        const QString path = m_dir->filePath("outside.md");
        QVERIFY(boldAllInSplit(path, bytes));
        auto *editor = area()->formattedEditor();
        MarkdownEditor *raw = area()->rawEditor();
        OpenDocument *document = editor->documentModel();
        if (modelFirst)
            QVERIFY(QTest::qWaitFor([&] { return document->text().contains(QStringLiteral("**Line 150")); }, 20000));
        QTextCursor cursor = raw->textCursor();
        cursor.movePosition(QTextCursor::End);
        raw->setTextCursor(cursor);
        QTest::keyClicks(raw, "Q");
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isApplyingCommand(), 20000);
        // The model holds the text as the raw editor left it; the document shows it.
        const QByteArray text = document->text().toUtf8();
        const QString writes = FormattedDocumentBridge::referenceMarkdown(
            *editor->codec(), editor->document(), MarkdownFileForm::of(document->text()));
        QCOMPARE(commandInOneGo(text, QString()), writes.toUtf8());
        QVERIFY(writes.contains(QStringLiteral("**Line 150 of the text**")));
        QVERIFY(writes.contains(u'Q'));
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), text, 10000);
        QVERIFY(showsAFullRestyle(editor));
    }

    // Ctrl+A tells the selection actions that there is a selection without reading it: the text
    // and its Markdown are read when an action asks, as they then stand.
    void selectAllReadsTheTextOnlyWhenAsked()
    {
        const QString path = m_dir->filePath("all.md");
        QVERIFY(writeFile(path, "- one\n- **two**\n\nthree\n"));
        QVERIFY(openWindow(path));
        auto *editor = area()->formattedEditor();
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(100, 60));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), editor, 2000);
        QVariantMap posted;
        QObject listener;
        connect(&NotificationCenter::instance(), &NotificationCenter::notified, &listener,
                [&](const QString &name, const QVariantMap &info) {
                    if (name == Notifications::EditorTextSelectionChanged)
                        posted = info;
                });
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(!posted.isEmpty());
        QVERIFY(!posted.contains(Notifications::Key::Text));
        QVERIFY(!posted.contains(Notifications::Key::SourceText));
        SelectionActionsView *actions = area()->formatToolbar()->selectionActions();
        QVERIFY(actions->rephraseButton()->isEnabled());
        QCOMPARE(actions->selectedText(), QStringLiteral("one\ntwo\nthree"));
        QCOMPARE(actions->selectedSourceText(), QStringLiteral("one\n**two**\nthree"));

        // A selection that an edit has moved under: its text as it now stands, no stale Markdown.
        QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
        QVERIFY(posted.isEmpty());
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        const QVariantMap selected = posted;
        QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(editor, "!");
        QCOMPARE(EditorSelection::text(selected), QStringLiteral("one\ntwo\nthree!"));
        QCOMPARE(EditorSelection::sourceText(selected), QStringLiteral("one\ntwo\nthree!"));
    }

    // Bold, italic and code come off a selection that has them all over, paragraph breaks, list
    // markers and line breaks notwithstanding; short selections in one go, long ones in slices.
    void toggleOffOverParagraphs_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("shiftSelect");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("bold, one paragraph") << "bold" << false << QByteArray("**a**\n") << QByteArray("a\n");
        QTest::newRow("bold, two paragraphs") << "bold" << false << QByteArray("**a**\n\n**b**\n")
                                              << QByteArray("a\n\nb\n");
        QTest::newRow("bold, shift selection") << "bold" << true << QByteArray("**a**\n\n**b**\n\n**c**\n")
                                               << QByteArray("a\n\nb\n\nc\n");
        QTest::newRow("italic, two paragraphs") << "italic" << false << QByteArray("*a*\n\n*b*\n")
                                                << QByteArray("a\n\nb\n");
        QTest::newRow("code, two paragraphs") << "codeInline" << false << QByteArray("`a`\n\n`b`\n")
                                              << QByteArray("a\n\nb\n");
        QTest::newRow("bold, list") << "bold" << false << QByteArray("- **a**\n- **b**\n")
                                    << QByteArray("- a\n- b\n");
        QTest::newRow("bold, partly") << "bold" << false << QByteArray("**a**\n\nb\n")
                                      << QByteArray("**a**\n\n**b**\n");
        QTest::newRow("bold, long") << "bold" << false << paragraphs("**Line %1**", 300)
                                    << paragraphs("Line %1", 300);
        QTest::newRow("italic, long") << "italic" << true << paragraphs("*Line %1*", 300)
                                      << paragraphs("Line %1", 300);
        QTest::newRow("bold, long, partly") << "bold" << false << paragraphs("**Line %1**", 300) + "\nend\n"
                                            << paragraphs("**Line %1**", 300) + "\n**end**\n";
    }
    void toggleOffOverParagraphs()
    {
        QFETCH(QString, type);
        QFETCH(bool, shiftSelect);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        const QString path = m_dir->filePath("toggle.md");
        QVERIFY(openFocused(path, bytes));
        auto *editor = area()->formattedEditor();
        if (shiftSelect) {
            QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
            QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
        } else {
            QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        }
        QVERIFY(editor->textCursor().hasSelection());
        QTest::mouseClick(area()->formatToolbar()->button(type), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isApplyingCommand(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), expected, 10000);
    }

    // The Undo of the editor's context menu takes the whole command back too.
    void contextMenuUndoTakesAllOfIt()
    {
        const QByteArray bytes = paragraphs("Line %1 of the text", 300);
        const QString path = m_dir->filePath("menu.md");
        QVERIFY(openFocused(path, bytes));
        auto *editor = area()->formattedEditor();
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::mouseClick(area()->formatToolbar()->button("italic"), Qt::LeftButton);
        QVERIFY(editor->isApplyingCommand());
        const QByteArray after = commandInOneGo(bytes, QStringLiteral("italic"));
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), after, 20000);

        bool triggered = false;
        QTimer::singleShot(0, this, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            for (QAction *action : menu->actions()) {
                if (action->objectName() == QLatin1String("edit-undo")) {
                    action->trigger();
                    triggered = true;
                }
            }
            menu->close();
        });
        const QPoint at(100, 60);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, editor->viewport()->mapToGlobal(at));
        QApplication::sendEvent(editor->viewport(), &event);
        QVERIFY(triggered);
        QTRY_COMPARE_WITH_TIMEOUT(readAllOf(path), commandInOneGo(bytes, QString()), 20000);
    }

    // A quit asked for while the command is under way (Ctrl+Q, closing the window and SIGTERM
    // all ask the delegate) finishes it first: what is on disk once the quit goes ahead is the
    // whole command.
    void quitDuringACommandSavesAllOfIt()
    {
        const QByteArray bytes = paragraphs("Line %1 of the text", 2000);
        const QString path = m_dir->filePath("quit.md");
        QVERIFY(openFocused(path, bytes));
        auto *editor = area()->formattedEditor();
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::mouseClick(area()->formatToolbar()->button("bold"), Qt::LeftButton);
        QVERIFY(editor->isApplyingCommand());

        AppDelegate delegate;
        std::optional<QByteArray> atQuit;
        connect(&delegate, &AppDelegate::quitConfirmed, this, [&] { atQuit = readAllOf(path); });
        delegate.requestQuit();
        QTRY_VERIFY_WITH_TIMEOUT(atQuit.has_value(), 20000);
        QCOMPARE(*atQuit, commandInOneGo(bytes, QStringLiteral("bold")));
    }

private:
    bool openWindow(const QString &path)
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
        return QTest::qWaitFor(
            [&] {
                return area()->page() == EditorAreaView::Page::editing && area()->formattedEditor()
                    && !area()->formattedEditor()->isReadOnly();
            },
            10000);
    }

    // Writes bytes to path, opens it and clicks into the formatted editor, which then takes the keys.
    bool openFocused(const QString &path, const QByteArray &bytes)
    {
        if (!writeFile(path, bytes) || !openWindow(path))
            return false;
        auto *editor = area()->formattedEditor();
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(100, 60));
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == static_cast<QWidget *>(editor); }, 2000);
    }

    // Opens bytes in split mode, then Ctrl+A and a click on Bold in the formatted editor: true
    // when the raw editor is shown and the command is under way.
    bool boldAllInSplit(const QString &path, const QByteArray &bytes)
    {
        Settings::shared().setValue(ViewModes::SettingsKey, ViewModes::rawValue(ViewMode::split));
        if (!openFocused(path, bytes) || !area()->rawEditor() || !area()->rawEditor()->isVisible())
            return false;
        QTest::keyClick(area()->formattedEditor(), Qt::Key_A, Qt::ControlModifier);
        QTest::mouseClick(area()->formatToolbar()->button("bold"), Qt::LeftButton);
        return area()->formattedEditor()->isApplyingCommand();
    }

    EditorAreaView *area() const { return m_view->editorArea(); }

    IsolatedHome m_home;
    std::optional<QTemporaryDir> m_dir;
    std::optional<ContentView> m_view;
};

QTEST_MAIN(TestLongCommands)
#include "tst_longcommands.moc"
