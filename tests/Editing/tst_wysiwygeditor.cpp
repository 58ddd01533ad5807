// The formatted editor over a real OpenDocument, driven with real key and mouse events.

#include "Documents/OpenDocument.h"
#include "Editing/EditorSelection.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/StyledTextDocument.h"
#include "support/FormattedEditorTest.h"
#include "support/TestHome.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QPainter>
#include <QStyle>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <functional>

class WYSIWYGEditorTest : public FormattedEditorTest {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void widthRule_data();
    void widthRule();
    void returnContinuation_data();
    void returnContinuation();
    void numberOverflowKeepsTheNumber();
    void checklistClicks();
    void commands_data();
    void commands();
    void inlineToggleWithoutSelectionLastsWhileTyping();
    void typingOnARuleLineStartsAParagraph();
    void homeAndTabKeepListsAndTables_data();
    void homeAndTabKeepListsAndTables();
    void listEditsUndoAndRedoAsOneStep_data();
    void listEditsUndoAndRedoAsOneStep();
    void commandsActOnlyInTheFocusedEditor();
    void selectionNotification();
    void richPasteLandsAsPlainText();
    void fontSizeAndThemeRestyleWithoutWriting();
    void externalChangesReachTheEditor();
    void longDocumentOpensReadOnlyUntilFilled();
    void aLargeTableIsParsedOffTheMainThread_data();
    void aLargeTableIsParsedOffTheMainThread();
    void sourceLinesAreStyledOnceTheCaretLeaves();
    void caretAndSelectionOverTheIncrementalLayout();
    void inputMethodAndRightToLeftText();
    void theViewKeepsItsPlaceWhenTheWidthChanges();
    void theCaretStaysInViewAfterLongJumps();
    void typingAfterRedoInALongParagraphIsAStepOfItsOwn();
    void tableCellsStayInsideTheirColumns();
    void sourcePartsAreStyledAndSavedAsWritten();

private:
    OpenDocument *openDocument(const QString &markdown)
    {
        return FormattedEditorTest::openDocument(markdown.toUtf8());
    }
    WYSIWYGEditor *showEditor(OpenDocument *document, int width = 900)
    {
        return FormattedEditorTest::showEditor(document, width);
    }
    void select(int start, int end);
    // Opens the Markdown in a shown editor and puts the caret right after a text with a click.
    OpenDocument *openAndClickAfter(const QString &markdown, const QString &clickAfter);
    // The text an editor shows for markdown freshly loaded from a file of its own.
    QString shownOnLoad(const QString &markdown);
    QString fileText() const { return QString::fromUtf8(fileBytes()); }
    QString tableGeometryFault() const;
};

void WYSIWYGEditorTest::initTestCase()
{
    setUpOnce();
}

void WYSIWYGEditorTest::init()
{
    useNewFile();
}

void WYSIWYGEditorTest::cleanup()
{
    closeEditor();
}

void WYSIWYGEditorTest::select(int start, int end)
{
    QTextCursor cursor(m_editor->document());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    m_editor->setTextCursor(cursor);
}

OpenDocument *WYSIWYGEditorTest::openAndClickAfter(const QString &markdown, const QString &clickAfter)
{
    OpenDocument *document = openDocument(markdown);
    [&] {
        QVERIFY(document);
        QVERIFY(showEditor(document));
        const int at = m_editor->document()->toPlainText().indexOf(clickAfter);
        QVERIFY(at >= 0);
        QTextCursor place(m_editor->document());
        place.setPosition(at + int(clickAfter.size()));
        QRect caret = m_editor->cursorRect(place);
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(m_editor->document()->documentLayout());
        if (layout && layout->isLaidOutInPieces(place.block())) {
            // Qt's rectangle comes from the block's own lines, which a block laid out in pieces
            // has none of; the place is scrolled to first.
            QScrollBar *v = m_editor->verticalScrollBar();
            v->setValue(int(layout->caretRect(place.position()).top()) - m_editor->viewport()->height() / 2);
            caret = layout->caretRect(place.position())
                        .translated(-m_editor->horizontalScrollBar()->value(), -v->value())
                        .toAlignedRect();
        }
        QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, caret.center());
        QCOMPARE(m_editor->textCursor().position(), place.position());
    }();
    return document;
}

QString WYSIWYGEditorTest::shownOnLoad(const QString &markdown)
{
    const QString path = m_dir.filePath(QStringLiteral("fresh%1.md").arg(++m_counter));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(markdown.toUtf8());
    file.close();
    OpenDocument *document = OpenDocument::open(QUrl::fromLocalFile(path));
    document->load();
    QString shown;
    if (QTest::qWaitFor([&] { return document->isLoaded(); })) {
        WYSIWYGEditor fresh;
        fresh.setDocumentModel(document);
        if (QTest::qWaitFor([&] { return !fresh.isFilling(); }))
            shown = fresh.document()->toRawText();
    }
    OpenDocument::close(QUrl::fromLocalFile(path));
    return shown;
}

void WYSIWYGEditorTest::widthRule_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("inset");
    QTest::newRow("wide") << 1000 << 140;
    QTest::newRow("816") << 816 << 48;
    QTest::newRow("600") << 600 << 48;
    QTest::newRow("559") << 559 << 28;
}

void WYSIWYGEditorTest::widthRule()
{
    QFETCH(int, width);
    QFETCH(int, inset);
    QCOMPARE(FormatCommands::horizontalInset(width), qreal(inset));
    OpenDocument *document = openDocument(QStringLiteral("Some text"));
    QVERIFY(document);
    QVERIFY(showEditor(document, width));
    QCOMPARE(m_editor->width(), width);
    QCOMPARE(m_editor->textColumnOrigin(), QPointF(inset, 36));
    // The first character is drawn at the column's origin.
    const QRect caret = m_editor->cursorRect(QTextCursor(m_editor->document()));
    QCOMPARE(m_editor->viewport()->mapTo(m_editor, caret.topLeft()).x(), inset);
}

void WYSIWYGEditorTest::returnContinuation_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expected"); // after Return at the end and typing "x"
    QTest::newRow("bullet") << "- a" << "- a\n- x";
    QTest::newRow("numbered 3 continues with 4") << "3. a" << "3. a\n4. x";
    QTest::newRow("done task gives an open task") << "- [x] a" << "- [x] a\n- [ ] x";
    QTest::newRow("open task") << "- [ ] a" << "- [ ] a\n- [ ] x";
    QTest::newRow("marker-only item adds another") << "- a\n- " << "- a\n- \n- x";
    QTest::newRow("paragraph: plain break") << "a" << "a\n\nx";
}

void WYSIWYGEditorTest::returnContinuation()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expected);
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    m_editor->moveCursor(QTextCursor::End);
    QTest::keyClick(m_editor, Qt::Key_Return);
    const QTextBlock newLine = m_editor->textCursor().block();
    QCOMPARE(m_editor->textCursor().positionInBlock(), newLine.text().size()); // caret after the marker
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    QCOMPARE(document->text(), expected);
}

void WYSIWYGEditorTest::numberOverflowKeepsTheNumber()
{
    const auto top = FormatCommands::continuation(QStringLiteral("numbered:9223372036854775807"));
    QVERIFY(top);
    QCOMPARE(top->blockStyle, QStringLiteral("numbered:9223372036854775807"));
    QCOMPARE(top->marker, QStringLiteral("9223372036854775807.\t"));
    QCOMPARE(FormatCommands::continuation(QStringLiteral("numbered:41"))->blockStyle, QStringLiteral("numbered:42"));
    QCOMPARE(FormatCommands::continuation(QStringLiteral("numbered:x"))->blockStyle, QStringLiteral("numbered:2"));
    QVERIFY(!FormatCommands::continuation(QStringLiteral("quote")));
    QVERIFY(!FormatCommands::continuation(QStringLiteral("heading:1")));
}

void WYSIWYGEditorTest::checklistClicks()
{
    OpenDocument *document = openDocument(QStringLiteral("- [ ] task\n\ntext"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    select(8, 8); // in "text"
    const QRectF box = m_editor->taskBoxRect(0);
    QVERIFY(!box.isNull());
    const int y = qRound(box.center().y());
    QSignalSpy edits(document, &OpenDocument::edited);

    // On the box: ticks, caret stays, and the file is saved.
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, box.center().toPoint());
    QCOMPARE(document->text(), QStringLiteral("- [x] task\n\ntext"));
    QCOMPARE(m_editor->textCursor().position(), 8);
    QTRY_COMPARE(fileText(), QStringLiteral("- [x] task\n\ntext"));

    // 4 px left of the box still counts; 9 px does not.
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, QPoint(qFloor(box.left()) - 4, y));
    QCOMPARE(document->text(), QStringLiteral("- [ ] task\n\ntext"));
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, QPoint(qFloor(box.right()) + 4, y));
    QCOMPARE(document->text(), QStringLiteral("- [x] task\n\ntext"));
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, QPoint(qFloor(box.left()) - 9, y));
    QCOMPARE(document->text(), QStringLiteral("- [x] task\n\ntext"));

    // A click on the item's text places the caret.
    const QRect textAt = m_editor->cursorRect(QTextCursor(m_editor->document()->findBlock(0)));
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, QPoint(qRound(box.right()) + 60, y));
    QCOMPARE(document->text(), QStringLiteral("- [x] task\n\ntext"));
    QCOMPARE(m_editor->textCursor().block().position(), 0);
    Q_UNUSED(textAt);

    // A double click is two presses on the box: ticked twice (sent through the window, as the
    // window system does, so that the second press also arrives as a double click).
    edits.clear();
    const QPoint inWindow = m_editor->viewport()->mapTo(m_window, box.center().toPoint());
    QTest::mouseDClick(m_window->windowHandle(), Qt::LeftButton, {}, inWindow);
    QCOMPARE(edits.size(), 2);
    QCOMPARE(document->text(), QStringLiteral("- [x] task\n\ntext"));
    m_editor->undo();
    QCOMPARE(document->text(), QStringLiteral("- [ ] task\n\ntext"));
}

void WYSIWYGEditorTest::commands_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("typed"); // typed after the command, to see where the caret is
    QTest::addColumn<QString>("expectedTyped");

    QTest::newRow("bold over a partly bold selection") << "a **b** c" << "bold" << 0 << 5 << "**a b c**" << "" << "";
    QTest::newRow("bold again removes it") << "**a b c**" << "bold" << 0 << 5 << "a b c" << "" << "";
    QTest::newRow("italic") << "a word" << "italic" << 2 << 6 << "a *word*" << "" << "";
    QTest::newRow("inline code") << "a word" << "codeInline" << 2 << 6 << "a `word`" << "" << "";
    QTest::newRow("h2 on h2 makes a paragraph") << "## a" << "h2" << 0 << 0 << "a" << "" << "";
    QTest::newRow("h2 on h1 makes h2") << "# a" << "h2" << 1 << 1 << "## a" << "" << "";
    QTest::newRow("first paragraph decides") << "## a\n\nb" << "h2" << 0 << 3 << "a\n\nb" << "" << "";
    QTest::newRow("h1 mid-line, no break") << "ab" << "h1" << 1 << 1 << "# ab" << "" << "";
    QTest::newRow("h3") << "a" << "h3" << 0 << 0 << "### a" << "" << "";
    QTest::newRow("quote") << "a\n\nb" << "quote" << 0 << 3 << "> a\n> b" << "" << "";
    QTest::newRow("code block") << "a\n\nb" << "codeBlock" << 0 << 3 << "```\na\nb\n```" << "" << "";
    QTest::newRow("bullet over numbered") << "1. a\n2. b\n3. c" << "bullet" << 0 << 14 << "- a\n- b\n- c" << "" << "";
    QTest::newRow("numbered over paragraphs, Return continues")
        << "a\n\nb\n\nc" << "numbered" << 0 << 5 << "1. a\n2. b\n3. c" << "\nd" << "1. a\n2. b\n3. c\n4. d";
    QTest::newRow("task") << "a" << "task" << 0 << 0 << "- [ ] a" << "" << "";
    QTest::newRow("link, empty selection, word selected") << "a " << "link" << 2 << 2 << "a [link](url)" << "go"
                                                          << "a [go](url)";
    QTest::newRow("link over a selection") << "a word" << "link" << 2 << 6 << "a [word](url)" << "" << "";
    QTest::newRow("image, empty selection") << "a " << "image" << 2 << 2 << "a ![Image](url)" << "" << "";
    QTest::newRow("image over a selection") << "a cat" << "image" << 2 << 5 << "a ![cat](url)" << "" << "";
    // With the caret at a list item's marker, the image is no part of the marker (which is not written).
    QTest::newRow("image over a selection back to an item's marker")
        << "- a\n- b" << "image" << 7 << 4 << "- a\n\n![b](url)" << "" << "";
    // Rule and table never join the line they are inserted in, and nothing is lost on save.
    QTest::newRow("hr mid-line splits the line") << "ab" << "hr" << 1 << 1 << "a\n\n---\n\nb" << "x"
                                                 << "a\n\n---\n\nxb";
    QTest::newRow("hr at the end, typing goes below") << "ab" << "hr" << 2 << 2 << "ab\n\n---\n\n" << "x"
                                                      << "ab\n\n---\n\nx";
    // The space that starts the last paragraph is not written: a paragraph's indentation means nothing.
    QTest::newRow("hr replaces the selection") << "a sel b" << "hr" << 2 << 5 << "a \n\n---\n\nb" << "" << "";
    QTest::newRow("table mid-line") << "ab" << "table" << 1 << 1
                                    << "a\n\n| Header 1 | Header 2 |\n| --- | --- |\n| Cell 1 | Cell 2 |\n\nb" << ""
                                    << "";
    QTest::newRow("table replaces the selection")
        << "sel" << "table" << 0 << 3 << "| Header 1 | Header 2 |\n| --- | --- |\n| Cell 1 | Cell 2 |" << "" << "";
}

void WYSIWYGEditorTest::commands()
{
    QFETCH(QString, markdown);
    QFETCH(QString, type);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, expected);
    QFETCH(QString, typed);
    QFETCH(QString, expectedTyped);
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    const QString before = document->text();
    select(start, end);
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, type}});
    QCOMPARE(document->text(), expected);

    // One undo step per command.
    m_editor->undo();
    QCOMPARE(document->text(), before);
    m_editor->redo();
    QCOMPARE(document->text(), expected);

    if (!typed.isEmpty()) {
        m_editor->undo();
        select(start, end);
        NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, type}});
        if (typed.startsWith(u'\n'))
            m_editor->moveCursor(QTextCursor::End);
        for (QChar c : typed) {
            if (c == u'\n')
                QTest::keyClick(m_editor, Qt::Key_Return);
            else
                QTest::keyClicks(m_editor, QString(c));
        }
        QCOMPARE(document->text(), expectedTyped);
    }
}

void WYSIWYGEditorTest::inlineToggleWithoutSelectionLastsWhileTyping()
{
    OpenDocument *document = openDocument(QStringLiteral("ab"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    select(1, 1);
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat,
                                        {{Notifications::Key::Type, QStringLiteral("bold")}});
    QCOMPARE(document->text(), QStringLiteral("ab")); // nothing to write yet
    QTest::keyClicks(m_editor, QStringLiteral("cd"));
    QCOMPARE(document->text(), QStringLiteral("a**cd**b"));
    // Moving the caret ends it.
    QTest::keyClick(m_editor, Qt::Key_End);
    QTest::keyClicks(m_editor, QStringLiteral("e"));
    QCOMPARE(document->text(), QStringLiteral("a**cd**be"));
}

void WYSIWYGEditorTest::typingOnARuleLineStartsAParagraph()
{
    OpenDocument *document = openDocument(QStringLiteral("---\n\nb"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    select(16, 16); // after the rule's sixteen characters
    QTest::keyClicks(m_editor, QStringLiteral("xy"));
    QCOMPARE(document->text(), QStringLiteral("---\n\nxy\n\nb"));
}

void WYSIWYGEditorTest::homeAndTabKeepListsAndTables_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("clickAfter"); // the caret is put by a click right after this text
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("saved"); // on disk after the keys and "Y"
    const QString table = QStringLiteral("| a | b |\n| --- | --- |\n| 1 | 2 |");
    QTest::newRow("Home in a bullet item") << "- one\n- two" << "two" << "Home" << "- one\n- Ytwo";
    QTest::newRow("Home in a numbered item") << "1. one\n2. two" << "two" << "Home" << "1. one\n2. Ytwo";
    QTest::newRow("Home in a task") << "- [x] one" << "one" << "Home" << "- [x] Yone";
    QTest::newRow("Shift+Home in an item") << "- one two" << "two" << "Shift+Home" << "- Y";
    QTest::newRow("typing at the file's start") << "- one" << "" << "" << "- Yone";
    // Typed text takes the format of the character before the caret, here the marker's.
    QTest::newRow("over an item's last word selected leftwards") << "- one\n- two" << "two" << "Ctrl+Shift+Left"
                                                                  << "- one\n- Y";
    QTest::newRow("over an item's whole text selected leftwards") << "- one two\n\nend" << "two"
                                                                   << "Ctrl+Shift+Left, Ctrl+Shift+Left"
                                                                   << "- Y\n\nend";
    QTest::newRow("Delete joins the next item") << "- one\n- two\n\nend" << "one" << "Delete"
                                                << "- oneYtwo\n\nend";
    // An item longer than a screenful of lines is laid out in pieces, and its markers are looked
    // for only where it starts and around the edit.
    const QString words = QStringLiteral("word ").repeated(5000);
    QTest::newRow("Delete joins the next item to a long one") << "- " + words + "one\n- two\n\nend" << "one"
                                                              << "Delete" << "- " + words + "oneYtwo\n\nend";
    QTest::newRow("typing in a long item") << "- " + words + "one\n- two" << "one" << "Left" << "- " + words + "onYe\n- two";
    // The caret never stays in front of a marker, where it is drawn left of it.
    QTest::newRow("Right into the next item") << "- one\n- two" << "one" << "Right" << "- one\n- Ytwo";
    QTest::newRow("Left from an item's text") << "- one\n- two" << "two" << "Home, Left" << "- oneY\n- two";
    QTest::newRow("Down into an item") << "one\n\n- two" << "" << "Down" << "one\n\n- Ytwo";
    QTest::newRow("Tab to the next cell") << table << "1" << "Tab" << "| a | b |\n| --- | --- |\n| 1 | 2Y |";
    QTest::newRow("Tab to the next row") << table << "b" << "Tab" << "| a | b |\n| --- | --- |\n| 1Y | 2 |";
    QTest::newRow("Tab after the last cell") << table << "2" << "Tab" << "| a | b |\n| --- | --- |\n| 1 | 2Y |";
    QTest::newRow("Shift+Tab to the previous cell") << table << "2" << "Shift+Backtab"
                                                    << "| a | b |\n| --- | --- |\n| 1Y | 2 |";
    QTest::newRow("Shift+Tab to the row above") << table << "1" << "Shift+Backtab"
                                                << "| a | bY |\n| --- | --- |\n| 1 | 2 |";
}

void WYSIWYGEditorTest::homeAndTabKeepListsAndTables()
{
    QFETCH(QString, markdown);
    QFETCH(QString, clickAfter);
    QFETCH(QString, keys);
    QFETCH(QString, saved);
    openAndClickAfter(markdown, clickAfter);
    if (QTest::currentTestFailed())
        return;
    QTest::keySequence(m_editor, QKeySequence::fromString(keys));
    // Where a key leaves the caret, it is drawn: never in front of a marker.
    if (!keys.isEmpty())
        QVERIFY(m_editor->textCursor().position() >= FormatCommands::listTextStart(m_editor->textCursor().block()));
    QTest::keyClicks(m_editor, QStringLiteral("Y"));
    QTRY_COMPARE_WITH_TIMEOUT(fileText(), saved, 10000);
    // Shown as it would be loaded: no marker left where the keys took it.
    QCOMPARE(m_editor->document()->toRawText(), shownOnLoad(saved));
}

void WYSIWYGEditorTest::listEditsUndoAndRedoAsOneStep_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("clickAfter"); // the caret is put by a click right after this text
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("edited"); // on disk after the keys
    QTest::newRow("Delete joins the next item") << "- one\n- two\n\nend" << "one" << "Delete"
                                                << "- onetwo\n\nend";
    QTest::newRow("Backspace joins a paragraph to the item above") << "- one\n\ntwo\n\nend" << "one"
                                                                   << "Right, Backspace" << "- onetwo\n\nend";
    QTest::newRow("a deleted item renumbers the rest") << "1. a\n2. b\n3. c\n4. d" << "a"
                                                       << "Shift+Down, Shift+End, Delete" << "1. a\n2. c\n3. d";
    // As Backspace there, it takes the marker: the item becomes a paragraph.
    QTest::newRow("Ctrl+Backspace at an item's text") << "1. a\n2. b\n3. c" << "a" << "Right, Ctrl+Backspace"
                                                      << "1. a\n\nb\n\n3. c";
    // The same in items laid out in pieces (see homeAndTabKeepListsAndTables).
    const QString words = QStringLiteral("word ").repeated(5000);
    QTest::newRow("Delete joins the next item to a long one") << "- " + words + "one\n- two\n\nend" << "one"
                                                              << "Delete" << "- " + words + "onetwo\n\nend";
    QTest::newRow("Backspace joins a paragraph to a long item above") << "- " + words + "one\n\ntwo\n\nend" << "one"
                                                                      << "Right, Backspace"
                                                                      << "- " + words + "onetwo\n\nend";
    QTest::newRow("Ctrl+Backspace at a long item's text") << "1. a\n2. " + words + "b\n3. c" << "a"
                                                           << "Right, Ctrl+Backspace"
                                                           << "1. a\n\n" + words + "b\n\n3. c";
}

void WYSIWYGEditorTest::listEditsUndoAndRedoAsOneStep()
{
    QFETCH(QString, markdown);
    QFETCH(QString, clickAfter);
    QFETCH(QString, keys);
    QFETCH(QString, edited);
    OpenDocument *document = openAndClickAfter(markdown, clickAfter);
    if (QTest::currentTestFailed())
        return;
    const QKeySequence sequence = QKeySequence::fromString(keys);
    int lineBeforeLastKey = -1;
    for (int i = 0; i < sequence.count(); ++i) {
        lineBeforeLastKey = m_editor->textCursor().blockNumber();
        QTest::keyClick(m_editor, sequence[i].key(), sequence[i].keyboardModifiers());
    }
    QTRY_COMPARE_WITH_TIMEOUT(fileText(), edited, 10000);
    QCOMPARE(m_editor->document()->toRawText(), shownOnLoad(edited));
    // Undo puts the caret back by the text it restores, in an item's text: not at the file's
    // start, nor in front of a marker.
    QTest::keySequence(m_editor, QKeySequence::Undo);
    const QTextCursor back = m_editor->textCursor();
    QVERIFY2(qAbs(back.blockNumber() - lineBeforeLastKey) <= 1, qPrintable(QString::number(back.position())));
    QVERIFY(back.position() >= FormatCommands::listTextStart(back.block()));
    QTest::keySequence(m_editor, QKeySequence::Redo);
    QCOMPARE(document->text(), edited);
    // The marker repair is part of the edit: one undo takes both back, one redo makes both again,
    // and undo and redo themselves repair nothing. The model is what autosave writes; the file is
    // read once more at the end.
    for (int round = 0; round < 2; ++round) {
        QTest::keySequence(m_editor, QKeySequence::Undo);
        QCOMPARE(document->text(), markdown);
        QTest::keySequence(m_editor, QKeySequence::Redo);
        QCOMPARE(document->text(), edited);
    }
    QTest::keySequence(m_editor, QKeySequence::Undo);
    QCOMPARE(document->text(), markdown);
    QVERIFY(!m_editor->document()->isUndoAvailable());
    QTRY_COMPARE_WITH_TIMEOUT(fileText(), markdown, 10000);
}

void WYSIWYGEditorTest::commandsActOnlyInTheFocusedEditor()
{
    OpenDocument *document = openDocument(QStringLiteral("one two"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    auto *other = new QPlainTextEdit(m_window);
    m_window->layout()->addWidget(other);
    auto *second = new WYSIWYGEditor(m_window);
    m_window->layout()->addWidget(second);
    second->setDocumentModel(document);
    other->show();
    second->show();
    select(0, 3);
    QTextCursor secondSelection(second->document());
    secondSelection.setPosition(4);
    secondSelection.setPosition(7, QTextCursor::KeepAnchor);
    second->setTextCursor(secondSelection);

    other->setFocus();
    QVERIFY(other->hasFocus());
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat,
                                        {{Notifications::Key::Type, QStringLiteral("bold")}});
    QCOMPARE(document->text(), QStringLiteral("one two"));

    second->setFocus();
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat,
                                        {{Notifications::Key::Type, QStringLiteral("bold")}});
    QCOMPARE(document->text(), QStringLiteral("one **two**"));
    // The first editor follows the model.
    QCOMPARE(m_editor->document()->toRawText(), second->document()->toRawText());

    // Unknown or malformed types do nothing.
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat,
                                        {{Notifications::Key::Type, QStringLiteral("strike")}});
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, 3}});
    NotificationCenter::instance().post(Notifications::InsertMarkdownFormat);
    QCOMPARE(document->text(), QStringLiteral("one **two**"));

    // Clearing collapses the selection of both editors, focused or not.
    select(0, 3);
    second->setTextCursor(secondSelection);
    QVERIFY(second->textCursor().hasSelection());
    NotificationCenter::instance().post(Notifications::ClearEditorTextSelection);
    QVERIFY(!m_editor->textCursor().hasSelection());
    QCOMPARE(m_editor->textCursor().position(), 0);
    QVERIFY(!second->textCursor().hasSelection());
}

void WYSIWYGEditorTest::selectionNotification()
{
    QString longText;
    for (int i = 0; i < 80; ++i)
        longText += QStringLiteral("Paragraph %1\n\n").arg(i);
    OpenDocument *document = openDocument(QStringLiteral("- one\n- two\n\na **bold** word\n\n") + longText);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QList<QVariantMap> posted;
    QObject listener;
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, &listener,
            [&](const QString &name, const QVariantMap &info) {
                if (name == Notifications::EditorTextSelectionChanged)
                    posted.append(info);
            });

    // Two bullet items: no bullets or tabs in "text".
    select(0, 11);
    QVERIFY(!posted.isEmpty());
    QCOMPARE(EditorSelection::text(posted.last()), QStringLiteral("one\ntwo"));

    // A bold word: its Markdown is worked out only when asked for.
    const int bold = m_editor->document()->toRawText().indexOf(QStringLiteral("bold"));
    select(bold, bold + 4);
    QCOMPARE(EditorSelection::text(posted.last()), QStringLiteral("bold"));
    QVERIFY(!posted.last().contains(Notifications::Key::SourceText));
    QCOMPARE(EditorSelection::sourceText(posted.last()), QStringLiteral("**bold**"));
    QCOMPARE(m_editor->selectionSourceText(), QStringLiteral("**bold**"));

    // An empty selection and scrolling post no user info; the selection stays.
    select(bold, bold + 4);
    posted.clear();
    m_editor->verticalScrollBar()->setValue(m_editor->verticalScrollBar()->maximum());
    QVERIFY(!posted.isEmpty());
    QVERIFY(posted.last().isEmpty());
    QVERIFY(m_editor->textCursor().hasSelection());
    select(3, 3);
    QVERIFY(posted.last().isEmpty());
}

void WYSIWYGEditorTest::richPasteLandsAsPlainText()
{
    OpenDocument *document = openDocument(QStringLiteral("- a\n\nend"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    m_editor->moveCursor(QTextCursor::Start);
    m_editor->moveCursor(QTextCursor::EndOfBlock);
    auto *mime = new QMimeData; // the clipboard takes it
    mime->setHtml(QStringLiteral("<h1 style='font-size:40px'><b>Big</b></h1><p><i>two</i></p>"));
    mime->setText(QStringLiteral("Big\ntwo"));
    QApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    QTest::keyClick(m_editor, Qt::Key_V, Qt::ControlModifier);
    // The lines continue the list; no emphasis or heading comes in with them.
    QCOMPARE(document->text(), QStringLiteral("- aBig\n- two\n\nend"));
    const QList<QTextLayout::FormatRange> formats = StyledTextDocument::blockFormats(m_editor->document()->findBlock(0));
    QVERIFY(!formats.isEmpty());
    for (const auto &range : formats)
        QCOMPARE(range.format.intProperty(QTextFormat::FontPixelSize), 17);
    QApplication::clipboard()->clear();
}

void WYSIWYGEditorTest::fontSizeAndThemeRestyleWithoutWriting()
{
    OpenDocument *document = openDocument(QStringLiteral("* not the codec's form"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QSignalSpy edits(document, &OpenDocument::edited);
    auto pixelSize = [&] {
        return StyledTextDocument::blockFormats(m_editor->document()->firstBlock()).last().format.intProperty(
            QTextFormat::FontPixelSize);
    };
    QCOMPARE(pixelSize(), 17);
    const bool undoBefore = m_editor->document()->isUndoAvailable();

    m_editor->setEditorFontSize(30);
    QCOMPARE(pixelSize(), 30);
    QApplication::setPalette(QPalette(QColor(30, 30, 34)));
    const QColor text = m_editor->palette().color(QPalette::Text);
    const auto formats = StyledTextDocument::blockFormats(m_editor->document()->firstBlock());
    QCOMPARE(formats.last().format.foreground().color(), text);
    QApplication::setPalette(QApplication::style()->standardPalette());

    // Opening and restyling write nothing and add no undo step.
    QCOMPARE(edits.size(), 0);
    QVERIFY(!document->hasUnsavedEdits());
    QCOMPARE(m_editor->document()->isUndoAvailable(), undoBefore);
    QCOMPARE(fileText(), QStringLiteral("* not the codec's form"));
}

void WYSIWYGEditorTest::externalChangesReachTheEditor()
{
    OpenDocument *document = openDocument(QStringLiteral("hello world"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    select(11, 11);
    document->replace(0, 11, QStringLiteral("# hi"), this);
    QCOMPARE(m_editor->document()->toRawText(), QStringLiteral("hi"));
    QCOMPARE(m_editor->textCursor().position(), 2); // clamped
    QCOMPARE(FormatCommands::blockStyleAt(m_editor->document(), 0), QStringLiteral("heading:1"));
    QCOMPARE(document->text(), QStringLiteral("# hi")); // not written back

    // A fence opened above a long end: that end is parsed again off this thread, and keys typed
    // meanwhile are typed once it is filled in.
    QString markdown = QStringLiteral("# hi\n\n");
    for (int i = 0; markdown.size() < 40 * 1024; ++i)
        markdown += QStringLiteral("Some **bold** prose in paragraph %1.\n\n").arg(i);
    document->replace(0, int(document->text().size()), markdown, this);
    QTRY_VERIFY(!m_editor->isReadOnly());
    select(1, 1);
    document->replace(int(markdown.indexOf(QLatin1String("Some"))), 0, QStringLiteral("```\n"), this);
    QVERIFY(m_editor->isReadOnly());
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    QVERIFY(!document->text().contains(u'x'));
    QTRY_VERIFY(!m_editor->isReadOnly());
    QTRY_VERIFY(document->text().startsWith(QStringLiteral("# hxi\n\n```\nSome **bold**")));
    QTextDocument *doc = m_editor->document();
    // Everything after the fence is code now: its Markdown shows as it stands.
    QTextBlock last = doc->lastBlock();
    while (last.text().isEmpty())
        last = last.previous();
    QVERIFY2(last.text().startsWith(QLatin1String("Some **bold** prose")), qPrintable(last.text()));
    QCOMPARE(m_editor->textCursor().position(), 2); // kept through the fill, after the key typed
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    QVERIFY(document->text().startsWith(QStringLiteral("# hxxi\n\n```\nSome **bold**")));
}

void WYSIWYGEditorTest::longDocumentOpensReadOnlyUntilFilled()
{
    QString markdown;
    for (int i = 0; markdown.size() < 200 * 1024; ++i)
        markdown += QStringLiteral("## Part %1\n\nSome **bold** prose in paragraph %1.\n\n- [ ] task %1\n\n").arg(i);
    markdown += QStringLiteral("The end");
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    const quint64 revision = document->revision();
    QVERIFY(showEditor(document));
    // Filled from the event loop: read-only until it is whole (keys typed meanwhile are typed
    // then, tst_editorwindow).
    QVERIFY(m_editor->isReadOnly());
    QTRY_VERIFY(!m_editor->isReadOnly());
    QVERIFY(m_editor->document()->toRawText().endsWith(QStringLiteral("The end")));
    QVERIFY(!m_editor->document()->isUndoAvailable());
    QCOMPARE(document->revision(), revision);
    QCOMPARE(FormatCommands::blockStyleAt(m_editor->document(), 0), QStringLiteral("heading:2"));

    m_editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(m_editor, QStringLiteral("!"));
    QCOMPARE(document->text(), markdown + QStringLiteral("!"));

    // A change from outside while it is being filled shows once the fill ends.
    document->replace(0, 0, QStringLiteral("Intro\n\n"), this);
    m_editor->setDocumentModel(document);
    QVERIFY(m_editor->isReadOnly());
    document->replace(int(document->text().size()), 0, QStringLiteral("?"), this);
    // So does a new font size: the part not filled yet comes in the new size too.
    m_editor->setEditorFontSize(30);
    QTRY_VERIFY(!m_editor->isReadOnly());
    QVERIFY(m_editor->document()->toPlainText().startsWith(QStringLiteral("Intro\n")));
    QVERIFY(m_editor->document()->toPlainText().endsWith(QStringLiteral("The end!?")));
    for (const QTextBlock &block : {m_editor->document()->firstBlock(), m_editor->document()->lastBlock()})
        QCOMPARE(StyledTextDocument::blockFormats(block).last().format.intProperty(QTextFormat::FontPixelSize), 30);
}

// A table of a few hundred columns and rows is short in characters but slow to parse and
// check: it is parsed off the main thread, as a long document is. Prose as long loads at once.
void WYSIWYGEditorTest::aLargeTableIsParsedOffTheMainThread_data()
{
    QTest::addColumn<bool>("table");
    QTest::addColumn<bool>("apart");
    QTest::newRow("300 x 30 table") << true << true;
    QTest::newRow("prose as long") << false << false;
}

void WYSIWYGEditorTest::aLargeTableIsParsedOffTheMainThread()
{
    QFETCH(bool, table);
    QFETCH(bool, apart);
    QString head = QStringLiteral("|"), rule = QStringLiteral("|"), row = QStringLiteral("|");
    for (int c = 0; c < 300; ++c) {
        head += QStringLiteral(" h%1 |").arg(c);
        rule += QStringLiteral(" --- |");
        row += QStringLiteral(" c%1 |").arg(c);
    }
    QString markdown = head + u'\n' + rule + u'\n' + (row + u'\n').repeated(30);
    if (!table) {
        const qsizetype length = markdown.size();
        markdown.clear();
        while (markdown.size() < length)
            markdown += QStringLiteral("Some prose in a paragraph of its own.\n\n");
    }
    QVERIFY(markdown.size() < 64 * 1024);
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QCOMPARE(m_editor->isFilling(), apart);
    QTRY_VERIFY(!m_editor->isReadOnly());
    if (!table)
        return;
    // Typed into the last row's cell 150, it lands there.
    QTextBlock last = m_editor->document()->lastBlock();
    while (last.isValid() && !last.text().contains(QLatin1String("c150")))
        last = last.previous();
    QVERIFY(last.isValid());
    const int at = last.position() + int(last.text().indexOf(QLatin1String("c150"))) + 1;
    select(at, at);
    QTest::keyClicks(m_editor, QStringLiteral("z"));
    QString expected = markdown;
    expected.insert(expected.lastIndexOf(QLatin1String(" c150 |")) + 2, u'z');
    QTRY_COMPARE(QString::fromUtf8(fileBytes()), expected);
}

void WYSIWYGEditorTest::sourceLinesAreStyledOnceTheCaretLeaves()
{
    // A setext heading is shown as its source lines.
    OpenDocument *document = openDocument(QStringLiteral("Title\n===\n\nend"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTextDocument *doc = m_editor->document();
    QCOMPARE(FormatCommands::blockStyleAt(doc, 0), QStringLiteral("source"));
    const int underline = doc->findBlockByNumber(1).position();
    select(underline + 3, underline + 3);
    QTest::keyClicks(m_editor, QStringLiteral("x"));
    // Still source while the caret is in the run.
    QCOMPARE(FormatCommands::blockStyleAt(doc, 0), QStringLiteral("source"));
    QCOMPARE(document->text(), QStringLiteral("Title\n===x\n\nend"));

    m_editor->moveCursor(QTextCursor::End);
    QTRY_COMPARE(FormatCommands::blockStyleAt(doc, 0), QStringLiteral("paragraph"));
    // The model holds what the editor now shows.
    QCOMPARE(document->text(), FormattedDocumentBridge::referenceMarkdown(*m_editor->codec(), doc));
    QVERIFY(document->text().endsWith(QStringLiteral("===x\n\nend")));
    QCOMPARE(m_editor->textCursor().position(), doc->characterCount() - 1);
}

void WYSIWYGEditorTest::caretAndSelectionOverTheIncrementalLayout()
{
    QString markdown;
    for (int i = 0; i < 40; ++i)
        markdown += QStringLiteral("## Part %1\n\nA paragraph of prose that is long enough to wrap onto a second line in "
                                   "the editor, number %1.\n\n- [ ] task %1\n\n> quote %1\n\n```\ncode %1\n```\n\n")
                        .arg(i);
    markdown += QStringLiteral("The end");
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTRY_VERIFY(!m_editor->isReadOnly());
    QTextDocument *doc = m_editor->document();
    QVERIFY(qobject_cast<IncrementalDocumentLayout *>(doc->documentLayout()));
    const QRect view = m_editor->viewport()->rect();

    // Down walks every line once, block after block, and the caret stays in view.
    m_editor->moveCursor(QTextCursor::Start);
    int lines = 0;
    for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
        // Blocks off screen hold no lines until something asks for their rectangle.
        QVERIFY(doc->documentLayout()->blockBoundingRect(block).isValid());
        lines += block.layout()->lineCount();
    }
    int previousPosition = -1;
    for (int i = 0; i < lines - 1; ++i) {
        const int before = m_editor->cursorRect().top() + m_editor->verticalScrollBar()->value();
        QTest::keyClick(m_editor, Qt::Key_Down);
        const QRect after = m_editor->cursorRect();
        QVERIFY2(m_editor->textCursor().position() > previousPosition, qPrintable(QString::number(i)));
        previousPosition = m_editor->textCursor().position();
        QVERIFY(view.contains(after.center()));
        QVERIFY(after.top() + m_editor->verticalScrollBar()->value() > before);
    }
    QCOMPARE(m_editor->textCursor().block(), doc->lastBlock());
    QVERIFY(m_editor->verticalScrollBar()->value() > 0);

    // Page up moves about a page, Ctrl+Home and Ctrl+End reach the ends, in view.
    const int atBottom = m_editor->textCursor().position();
    QTest::keyClick(m_editor, Qt::Key_PageUp);
    QVERIFY(m_editor->textCursor().position() < atBottom);
    QVERIFY(view.contains(m_editor->cursorRect().center()));
    QTest::keyClick(m_editor, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(m_editor->textCursor().position(), 0);
    QVERIFY(m_editor->verticalScrollBar()->value() <= FormatCommands::verticalInset);
    QTest::keyClick(m_editor, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(m_editor->textCursor().position(), doc->characterCount() - 1);
    QVERIFY(view.contains(m_editor->cursorRect().center()));
    // The scroll range follows the height once the background layout has announced it (late on a
    // loaded machine).
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->verticalScrollBar()->value() >= m_editor->verticalScrollBar()->maximum() - 2 * FormatCommands::verticalInset,
                             30000);

    // A click lands where the caret of that position is drawn; a drag selects across blocks.
    m_editor->moveCursor(QTextCursor::Start);
    const QTextBlock paragraph = doc->findBlockByNumber(1);
    QTextCursor at(paragraph);
    at.setPosition(paragraph.position() + 5);
    const QPoint press = m_editor->cursorRect(at).center() + QPoint(1, 0);
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, press);
    QCOMPARE(m_editor->textCursor().position(), paragraph.position() + 5);
    const QTextBlock later = doc->findBlockByNumber(3);
    QTextCursor to(later);
    to.setPosition(later.position() + 4);
    const QPoint release = m_editor->cursorRect(to).center() + QPoint(1, 0);
    QTest::mousePress(m_editor->viewport(), Qt::LeftButton, {}, press);
    QMouseEvent move(QEvent::MouseMove, QPointF(release), m_editor->viewport()->mapToGlobal(QPointF(release)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_editor->viewport(), &move);
    QTest::mouseRelease(m_editor->viewport(), Qt::LeftButton, {}, release);
    QCOMPARE(m_editor->textCursor().selectionStart(), paragraph.position() + 5);
    QCOMPARE(m_editor->textCursor().selectionEnd(), later.position() + 4);

    // A double click selects the word under the pointer.
    QTest::mouseDClick(m_editor->viewport(), Qt::LeftButton, {}, m_editor->cursorRect(at).center() + QPoint(3, 0));
    QCOMPARE(m_editor->textCursor().selectedText(), QStringLiteral("paragraph"));

    // Typing at the end of a wrapped line that makes it wrap once more moves what follows down.
    const QRectF lastBefore = doc->documentLayout()->blockBoundingRect(doc->lastBlock());
    QTextCursor end(paragraph);
    end.movePosition(QTextCursor::EndOfBlock);
    m_editor->setTextCursor(end);
    const int linesBefore = paragraph.layout()->lineCount();
    QTest::keyClicks(m_editor, QStringLiteral(" and some more words to wrap a third line").repeated(3));
    QCOMPARE(paragraph.layout()->lineCount(), linesBefore + 1);
    QVERIFY(doc->documentLayout()->blockBoundingRect(doc->lastBlock()).top() > lastBefore.top());
    QVERIFY(document->text().contains(QStringLiteral("number 0. and some more words to wrap a third line and")));
}

void WYSIWYGEditorTest::inputMethodAndRightToLeftText()
{
    OpenDocument *document = openDocument(QStringLiteral("Left text\n\n\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"));
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTextDocument *doc = m_editor->document();

    // A right-to-left paragraph starts at the column's right edge.
    const QTextBlock hebrew = doc->lastBlock();
    const QRect left = m_editor->cursorRect(QTextCursor(doc->firstBlock()));
    const QRect right = m_editor->cursorRect(QTextCursor(hebrew));
    QVERIFY(right.top() > left.top());
    QVERIFY(right.left() > m_editor->viewport()->width() / 2);

    // Composing text shows at the caret and reaches the model only when committed.
    select(4, 4);
    QInputMethodEvent preedit(QStringLiteral("\u306b\u307b"), {});
    QApplication::sendEvent(m_editor, &preedit);
    QCOMPARE(document->text(), QStringLiteral("Left text\n\n\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"));
    QCOMPARE(doc->firstBlock().layout()->preeditAreaText(), QStringLiteral("\u306b\u307b"));
    QVERIFY(m_editor->cursorRect().left() > left.left());
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("\u65e5\u672c"));
    QApplication::sendEvent(m_editor, &commit);
    QCOMPARE(document->text(), QStringLiteral("Left\u65e5\u672c text\n\n\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"));
    QVERIFY(doc->firstBlock().layout()->preeditAreaText().isEmpty());
}

void WYSIWYGEditorTest::theViewKeepsItsPlaceWhenTheWidthChanges()
{
    QString markdown;
    for (int i = 0; i < 120; ++i)
        markdown += QStringLiteral("Paragraph %1 is long enough to wrap onto more lines when the column gets narrower "
                                   "than it is at first, which moves every block below it.\n\n")
                        .arg(i);
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document, 1000));
    QTRY_VERIFY(!m_editor->isReadOnly());
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(m_editor->document()->documentLayout());
    QVERIFY(layout);
    QTRY_VERIFY(!layout->isLayoutPending());
    QScrollBar *bar = m_editor->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const QTextBlock top = m_editor->cursorForPosition(QPoint(0, 0)).block();
    const qreal offset = bar->value() - layout->blockBoundingRect(top).top();

    // Narrower: the paragraphs above wrap onto more lines, the same text stays at the top.
    m_window->resize(600, 600);
    QTRY_VERIFY(!layout->isLayoutPending());
    QVERIFY(bar->value() > bar->maximum() / 3);
    QCOMPARE(m_editor->cursorForPosition(QPoint(0, 0)).block(), top);
    QVERIFY(std::abs(bar->value() - layout->blockBoundingRect(top).top() - offset) <= 1);
}

void WYSIWYGEditorTest::theCaretStaysInViewAfterLongJumps()
{
    // Blocks not laid out yet have estimated heights; a jump must end with the caret's line in
    // view once the blocks it passed are laid out for real.
    QString markdown;
    int parts = 0;
    while (markdown.size() < 400 * 1024)
        markdown += QStringLiteral("## Part %1\n\nSome **bold** prose in paragraph %1 that is long enough to wrap "
                                   "onto a second line in a column of this width, or nearly so.\n\n- item %1\n\n")
                        .arg(parts++);
    markdown += QStringLiteral("The end");
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTRY_VERIFY_WITH_TIMEOUT(!m_editor->isReadOnly(), 20000);
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(m_editor->document()->documentLayout());
    QVERIFY(layout);
    QScrollBar *bar = m_editor->verticalScrollBar();
    const int end = m_editor->document()->characterCount() - 1;
    const QString farHeading = QStringLiteral("paragraph %1 that").arg(parts - 3);

    struct Jump {
        const char *name;
        std::function<void()> go;
        std::function<bool()> arrived;
    };
    const std::vector<Jump> jumps{
        {"Ctrl+End", [&] { QTest::keyClick(m_editor, Qt::Key_End, Qt::ControlModifier); },
         [&] { return m_editor->textCursor().position() == end && bar->value() == bar->maximum(); }},
        {"Ctrl+Home", [&] { QTest::keyClick(m_editor, Qt::Key_Home, Qt::ControlModifier); },
         [&] { return m_editor->textCursor().position() == 0 && bar->value() == 0; }},
        {"find far down", [&] { QVERIFY(m_editor->find(farHeading)); },
         [&] { return m_editor->textCursor().selectedText() == farHeading; }},
        {"Page Down to the end",
         [&] {
             for (int i = 0; i < 8; ++i)
                 QTest::keyClick(m_editor, Qt::Key_PageDown);
         },
         [&] { return m_editor->textCursor().position() == end; }},
    };
    int width = 900;
    for (const Jump &jump : jumps) {
        // The first right after the load; then a new width: every height but those on screen
        // is an estimate again.
        if (&jump != &jumps.front()) {
            width = width == 900 ? 820 : 900;
            m_window->resize(width, 600);
            QCoreApplication::processEvents();
        }
        jump.go();
        QTRY_VERIFY_WITH_TIMEOUT(!layout->isLayoutPending(), 20000);
        QCoreApplication::processEvents();
        const QRect caret = m_editor->cursorRect();
        QVERIFY2(m_editor->viewport()->rect().contains(caret),
                 qPrintable(QStringLiteral("%1: caret at %2..%3, view 0..%4")
                                .arg(jump.name).arg(caret.top()).arg(caret.bottom())
                                .arg(m_editor->viewport()->height())));
        QVERIFY2(jump.arrived(), jump.name);
    }

    // Typing there lands at the end of the file, the caret still in view.
    QTest::keyClicks(m_editor, QStringLiteral("!"));
    QTRY_COMPARE_WITH_TIMEOUT(fileText(), markdown + QStringLiteral("!"), 10000);
    QVERIFY(m_editor->viewport()->rect().contains(m_editor->cursorRect()));
}

// Every table row's lines lie inside their cell, the cells inside the text column, the columns
// one beside the other; empty when so.
QString WYSIWYGEditorTest::tableGeometryFault() const
{
    QTextDocument *doc = m_editor->document();
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(doc->documentLayout());
    if (!layout)
        return QStringLiteral("no incremental layout");
    layout->finishLayout();
    const QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    const qreal columnLeft = frame.leftMargin();
    const qreal columnRight = doc->pageSize().width() - frame.rightMargin();
    for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
        const QList<qreal> edges = layout->tableColumnEdges(block);
        const bool row = FormatCommands::blockStyleAt(doc, block.position()).startsWith(QLatin1String("table"));
        if (!row) {
            if (!edges.isEmpty())
                return QStringLiteral("columns for block %1").arg(block.blockNumber());
            continue;
        }
        if (edges.size() < 2)
            return QStringLiteral("no columns for row %1").arg(block.blockNumber());
        if (edges.first() < columnLeft - 0.5 || edges.last() > columnRight + 0.5)
            return QStringLiteral("row %1 spans %2..%3, the text column %4..%5")
                .arg(block.blockNumber()).arg(edges.first()).arg(edges.last()).arg(columnLeft).arg(columnRight);
        for (qsizetype c = 0; c + 1 < edges.size(); ++c)
            if (edges[c + 1] <= edges[c])
                return QStringLiteral("columns overlap in row %1").arg(block.blockNumber());
        const QRectF rect = layout->blockBoundingRect(block);
        const QTextLayout *text = block.layout();
        for (int i = 0; i < text->lineCount(); ++i) {
            const QTextLine line = text->lineAt(i);
            const int cell = IncrementalDocumentLayout::tableCellAt(block.text(), line.textStart());
            const qreal left = text->position().x() + line.x();
            const qreal right = left + line.naturalTextWidth();
            if (cell + 1 >= edges.size() || left < edges[cell] || right > edges[cell + 1] + 0.5)
                return QStringLiteral("row %1, line %2 of cell %3 spans %4..%5")
                    .arg(block.blockNumber()).arg(i).arg(cell).arg(left).arg(right);
            if (line.y() < 0 || rect.top() + line.y() + line.height() > rect.bottom() + 0.5)
                return QStringLiteral("row %1, line %2 below its row").arg(block.blockNumber()).arg(i);
        }
    }
    return QString();
}

void WYSIWYGEditorTest::tableCellsStayInsideTheirColumns()
{
    const QString longCell =
        QStringLiteral("a long cell that says a great deal about the option it describes, far more than one line holds");
    const QString address = QStringLiteral("https://example.org/a/very/long/address/without/any/space/that/must/break");
    OpenDocument *document = openDocument(QStringLiteral("Intro\n\n| Id | Meaning | Example |\n| --- | --- | --- |\n"
                                                         "| 1 | %1 | %2 |\n| 2 | | x |\n\n"
                                                         "| a | b |\n| --- | --- |\n| c | d |\n\nend\n")
                                              .arg(longCell, address));
    QVERIFY(document);
    QVERIFY(showEditor(document, 700));
    QTRY_VERIFY(!m_editor->isReadOnly());
    QTextDocument *doc = m_editor->document();
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(doc->documentLayout());
    QVERIFY(layout);
    QCOMPARE(tableGeometryFault(), QString());

    // Columns follow what they hold: the long cells wrap, the short column stays narrow, and a
    // small table is no wider than its text.
    const QTextBlock longRow = doc->findBlock(doc->toRawText().indexOf(QStringLiteral("a long cell")));
    QCOMPARE(FormatCommands::blockStyleAt(doc, longRow.position()), QStringLiteral("tableRow"));
    const QList<qreal> edges = layout->tableColumnEdges(longRow);
    QCOMPARE(edges.size(), 4);
    QVERIFY(edges[1] - edges[0] < 80);
    QVERIFY(edges[2] - edges[1] > 2 * (edges[1] - edges[0]));
    QVERIFY(longRow.layout()->lineCount() >= 4);
    const QTextBlock smallRow = doc->findBlock(doc->toRawText().indexOf(QStringLiteral("c\td")));
    const QList<qreal> small = layout->tableColumnEdges(smallRow);
    QCOMPARE(small.size(), 3);
    QVERIFY(small.last() - small.first() < 150);
    // Every row of a table has the same columns; the next table has its own.
    QCOMPARE(layout->tableColumnEdges(longRow.previous()), edges);
    QCOMPARE(layout->tableColumnEdges(longRow.next()), edges);

    // A click on the second line of the long cell puts the caret in that cell; what is typed
    // there is saved in that cell.
    const QTextLayout *text = longRow.layout();
    QTextLine second;
    for (int i = 0, seen = 0; i < text->lineCount(); ++i)
        if (IncrementalDocumentLayout::tableCellAt(longRow.text(), text->lineAt(i).textStart()) == 1 && seen++ == 1)
            second = text->lineAt(i);
    QVERIFY(second.isValid());
    const QRectF rect = layout->blockBoundingRect(longRow);
    const QPoint click = QPointF(rect.left() + second.x() + second.naturalTextWidth() - 2,
                                 rect.top() + second.y() + second.height() / 2)
                             .toPoint()
        - QPoint(m_editor->horizontalScrollBar()->value(), m_editor->verticalScrollBar()->value());
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {}, click);
    const int caret = m_editor->textCursor().position() - longRow.position();
    QCOMPARE(IncrementalDocumentLayout::tableCellAt(longRow.text(), caret), 1);
    QVERIFY(caret > second.textStart());
    QTest::keyClicks(m_editor, QStringLiteral(" ZZ"));
    QTRY_VERIFY(fileText().contains(QStringLiteral(" ZZ")));
    const QString savedRow = fileText().split(u'\n').filter(QStringLiteral("ZZ")).value(0);
    QCOMPARE(savedRow.split(u'|').value(2).contains(QStringLiteral("ZZ")), true);
    QCOMPARE(tableGeometryFault(), QString());

    // A click in an empty cell puts the caret there.
    const QTextBlock emptyCellRow = longRow.next();
    const QRectF emptyRect = layout->blockBoundingRect(emptyCellRow);
    QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, {},
                      QPointF(edges[1] + 20, emptyRect.center().y()).toPoint()
                          - QPoint(m_editor->horizontalScrollBar()->value(), m_editor->verticalScrollBar()->value()));
    QCOMPARE(IncrementalDocumentLayout::tableCellAt(emptyCellRow.text(),
                                                    m_editor->textCursor().position() - emptyCellRow.position()),
             1);
    {
        // Its caret is drawn at the cell's start, not at the end of the line before it.
        QImage image(doc->pageSize().toSize().width(), int(emptyRect.bottom()) + 10, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QAbstractTextDocumentLayout::PaintContext context;
        context.cursorPosition = m_editor->textCursor().position();
        context.palette.setColor(QPalette::Text, Qt::black);
        context.clip = emptyRect.adjusted(-1, -1, 1, 1);
        layout->draw(&painter, context);
        painter.end();
        const int x = int(edges[1] + IncrementalDocumentLayout::tableCellPadding);
        QCOMPARE(image.pixelColor(x, int(emptyRect.center().y())), QColor(Qt::black));
    }
    QTest::keyClicks(m_editor, QStringLiteral("Q"));
    QTRY_VERIFY(fileText().contains(QStringLiteral("| 2 | Q | x |")));

    // Down and Up keep to the caret's column, through a cell's wrapped lines and from row to row.
    const QTextBlock header = longRow.previous();
    const int meaning = int(header.text().indexOf(QStringLiteral("Meaning")));
    select(header.position() + meaning + 1, header.position() + meaning + 1);
    int previous = m_editor->textCursor().position();
    for (int i = 0; i < longRow.layout()->lineCount(); ++i) {
        QTest::keyClick(m_editor, Qt::Key_Down);
        const QTextCursor caret = m_editor->textCursor();
        QVERIFY(caret.position() > previous);
        previous = caret.position();
        if (caret.block() != longRow)
            break;
        QCOMPARE(IncrementalDocumentLayout::tableCellAt(longRow.text(), caret.position() - longRow.position()), 1);
    }
    QCOMPARE(m_editor->textCursor().block(), emptyCellRow);
    QTest::keyClick(m_editor, Qt::Key_Up);
    QCOMPARE(m_editor->textCursor().block(), longRow);
    QCOMPARE(IncrementalDocumentLayout::tableCellAt(longRow.text(), m_editor->textCursor().position() - longRow.position()), 1);

    // Typing a long word into the short column widens it at the others' cost; still inside.
    select(smallRow.position() + 1, smallRow.position() + 1);
    QTest::keyClicks(m_editor, QStringLiteral("widened"));
    QVERIFY(layout->tableColumnEdges(smallRow).value(1) > small.value(1));
    QCOMPARE(tableGeometryFault(), QString());

    // A larger font widens the columns that fit; still inside.
    const qreal idWidth = layout->tableColumnEdges(smallRow).value(1) - layout->tableColumnEdges(smallRow).value(0);
    m_editor->setEditorFontSize(26);
    QCOMPARE(tableGeometryFault(), QString());
    QVERIFY(layout->tableColumnEdges(smallRow).value(1) - layout->tableColumnEdges(smallRow).value(0) > idWidth);

    // Narrower and wider windows.
    for (int width : {420, 1200}) {
        m_window->resize(width, 600);
        QTRY_COMPARE(m_editor->width(), width);
        QCOMPARE(tableGeometryFault(), QString());
    }
}

void WYSIWYGEditorTest::sourcePartsAreStyledAndSavedAsWritten()
{
    // Kept as source: a setext heading, a nested list, a reference link.
    const QString markdown = QStringLiteral("Changes\n=======\n\n- **Editor**\n  - tables *wrap* now\n    1. nested\n\n"
                                            "See [notes][n].\n\n[n]: https://example.org/notes");
    OpenDocument *document = openDocument(markdown);
    QVERIFY(document);
    QVERIFY(showEditor(document));
    QTRY_VERIFY(!m_editor->isReadOnly());
    QTextDocument *doc = m_editor->document();
    auto formatAt = [&](const QString &needle) {
        const int at = int(doc->toRawText().indexOf(needle));
        const QTextBlock block = doc->findBlock(at);
        for (const QTextLayout::FormatRange &range : StyledTextDocument::blockFormats(block))
            if (at - block.position() >= range.start && at - block.position() < range.start + range.length)
                return range.format;
        return QTextCharFormat();
    };
    const QColor dimmed = m_editor->codec()->palette().secondaryLabel;
    const int body = formatAt(QStringLiteral("tables")).intProperty(QTextFormat::FontPixelSize);
    QCOMPARE(FormatCommands::blockStyleAt(doc, 0), QStringLiteral("source"));
    QVERIFY(formatAt(QStringLiteral("Changes")).intProperty(QTextFormat::FontPixelSize) > body);
    QCOMPARE(formatAt(QStringLiteral("=======")).foreground().color(), dimmed);
    QCOMPARE(formatAt(QStringLiteral("- **")).foreground().color(), dimmed);
    QCOMPARE(formatAt(QStringLiteral("Editor")).fontWeight(), 700);
    QVERIFY(formatAt(QStringLiteral("wrap")).fontItalic());

    // Typing inside the source part: its bytes are kept, and what is typed is styled at once.
    const int item = int(doc->toRawText().indexOf(QStringLiteral("now")));
    select(item + 3, item + 3);
    QTest::keyClicks(m_editor, QStringLiteral(" **bold**"));
    QCOMPARE(FormatCommands::blockStyleAt(doc, item), QStringLiteral("source"));
    QCOMPARE(formatAt(QStringLiteral("bold**")).fontWeight(), 700);
    QCOMPARE(formatAt(QStringLiteral("**bold")).foreground().color(), dimmed);
    // An underline typed below a line makes that line a heading.
    const int see = int(doc->toRawText().indexOf(QStringLiteral("See [notes]")));
    QCOMPARE(formatAt(QStringLiteral("See")).intProperty(QTextFormat::FontPixelSize), body);
    select(see + 15, see + 15);
    QTest::keyClick(m_editor, Qt::Key_Return);
    QTest::keyClicks(m_editor, QStringLiteral("==="));
    QVERIFY(formatAt(QStringLiteral("See")).intProperty(QTextFormat::FontPixelSize) > body);
    QCOMPARE(FormatCommands::blockStyleAt(doc, see), QStringLiteral("source"));
    const QString expected = QStringLiteral("Changes\n=======\n\n- **Editor**\n  - tables *wrap* now **bold**\n    1. nested\n\n"
                                            "See [notes][n].\n===\n\n[n]: https://example.org/notes");
    QCOMPARE(document->text(), expected);
    QTRY_COMPARE(fileText(), expected);
    // Display only: the bridge's Markdown is what the whole-document path writes for the text.
    QCOMPARE(document->text(), FormattedDocumentBridge::referenceMarkdown(*m_editor->codec(), doc));
}


// In a paragraph laid out in pieces, letters typed in a row are one undo step; a letter typed
// right after redo is not part of the step redone.
void WYSIWYGEditorTest::typingAfterRedoInALongParagraphIsAStepOfItsOwn()
{
    QString paragraph;
    while (paragraph.size() < 25000)
        paragraph += QStringLiteral("word ");
    paragraph += QStringLiteral("END");
    openAndClickAfter(paragraph + QStringLiteral("\n"), QStringLiteral("END"));
    QTest::keyClicks(m_editor, QStringLiteral("abc"));
    QTest::keyClick(m_editor, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(m_editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(m_editor->document()->toPlainText().endsWith(QStringLiteral("ENDabc")));
    QTest::keyClicks(m_editor, QStringLiteral("d"));
    QTest::keyClick(m_editor, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(m_editor->document()->toPlainText().endsWith(QStringLiteral("ENDabc")));
    QTRY_VERIFY_WITH_TIMEOUT(fileText().endsWith(QStringLiteral("ENDabc\n")), 10000);
}

QTEST_MAIN(WYSIWYGEditorTest)
#include "tst_wysiwygeditor.moc"
