// Documents that used to freeze the window: a very long line, a very wide table, a very large
// file. The fixtures are small; the limits they go beyond are lowered to match.

#include "Documents/DocumentStore.h"
#include "Documents/FormattingLimits.h"
#include "Editing/EditorAreaView.h"
#include "Editing/EditorControlToolbar.h"
#include "Editing/FindBar.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/ViewModeSelector.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/Settings.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/StyledTextDocument.h"
#include "WidgetKit/AppTheme.h"
#include "Editing/ThemePicker.h"
#include "Workspace/WorkspaceState.h"
#include "support/EditorAreaTest.h"
#include "support/TestHome.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QScrollBar>
#include <QToolButton>

#include <optional>

namespace {
QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// One line of words, some of them outside the Basic Multilingual Plane, with no line break.
QString longLine(int characters)
{
    static const QString words[] = {QStringLiteral("alpha "), QStringLiteral("be\U0001F600ta "),
                                    QStringLiteral("gamma, "), QStringLiteral("\U0001F680\U0001F680 ")};
    QString line;
    for (int i = 0; line.size() < characters; ++i)
        line += words[i % 4];
    return line;
}
} // namespace

class TestHugeInputs : public EditorAreaTest {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpOnce()); }

    void init()
    {
        Settings::shared().remove(ViewModes::SettingsKey);
        FormattingLimits::setCurrentForTesting(FormattingLimits::defaults());
        QVERIFY(showArea());
    }

    void cleanup() { QVERIFY(closeArea()); }

    // The raw editor shows a long line cut into blocks it can lay out at every keystroke; typing,
    // deleting across a cut and copying all act on the file's one line.
    void aLongLineIsShownInPiecesAndWrittenWhole()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("line.md");
        QString expected = longLine(13000);
        writeFile(path, expected.toUtf8());
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->page() == EditorAreaView::Page::editing && m_area->rawEditor()
                    && !m_area->rawEditor()->isFilling());
        MarkdownEditor *editor = m_area->rawEditor();
        QTextDocument *view = editor->document();
        QVERIFY2(view->blockCount() >= 3, qPrintable(QString::number(view->blockCount())));
        for (QTextBlock block = view->begin(); block.isValid(); block = block.next()) {
            QVERIFY(block.length() - 1 <= 4096);
            // Never between the halves of a surrogate pair.
            QVERIFY(!block.text().isEmpty() && !block.text().back().isHighSurrogate());
        }
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        const QTextBlock second = view->begin().next();
        // The model position of the second block's start: the first block's text.
        const int cut = int(view->begin().text().size());

        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(10);
        editor->setTextCursor(cursor);
        QTest::keyClick(editor, Qt::Key_Z);
        expected.insert(10, u'z');
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // Backspace just after a cut takes the character before it.
        cursor.setPosition(second.position());
        editor->setTextCursor(cursor);
        QTest::keyClick(editor, Qt::Key_Backspace);
        // The first block grew by the z; a character may be a surrogate pair.
        if (expected.at(cut).isLowSurrogate())
            expected.remove(cut - 1, 2);
        else
            expected.remove(cut, 1);
        QTRY_COMPARE(contents(path), expected.toUtf8());
        // Delete just before a cut takes the character after it.
        cursor = editor->textCursor();
        cursor.setPosition(editor->document()->begin().next().position() - 1);
        editor->setTextCursor(cursor);
        const int before = int(editor->document()->begin().text().size());
        QTest::keyClick(editor, Qt::Key_Delete);
        expected.remove(before, expected.at(before).isHighSurrogate() ? 2 : 1);
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // Copying across a cut gives the file's text, with no line break.
        const int at = editor->document()->begin().next().position(); // just after the cut
        const QString first = editor->document()->begin().text();
        const QString next = editor->document()->begin().next().text();
        int from = int(first.size()) - 20;
        while (first.at(from).isLowSurrogate())
            --from;
        int to = 20;
        while (next.at(to).isLowSurrogate())
            ++to;
        cursor.setPosition(from);
        cursor.setPosition(at + to, QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);
        QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
        // The view and the file agree up to the cut, and differ by the cut after it.
        const int modelTo = at + to - 1;
        QCOMPARE(QApplication::clipboard()->text(), expected.mid(from, modelTo - from));

        // Typing over a selection across a cut, and Return, write what was typed.
        QTest::keyClick(editor, Qt::Key_Q);
        expected.replace(from, modelTo - from, QStringLiteral("q"));
        QTest::keyClick(editor, Qt::Key_Return);
        expected.insert(from + 1, u'\n');
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // What is shown, cuts taken out, is what was written.
        m_state->setActiveFileURL(std::nullopt);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->rawEditor() && !m_area->rawEditor()->isFilling());
        QVERIFY(m_area->rawEditor()->document()->blockCount() >= 4);
        QString shown;
        for (QTextBlock block = m_area->rawEditor()->document()->begin(); block.isValid(); block = block.next())
            shown += block.text();
        QCOMPARE(shown, QString(expected).remove(u'\n'));
    }

    // Home and End go to the ends of the line as shown, and pressed again to those of the file's
    // line, across the cuts; the find bar finds text that a cut runs through.
    void homeEndAndFindReachAcrossTheCuts()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("words.md");
        // Words that are each in the line once, so that any stretch of it is too.
        QString line;
        for (int i = 0; line.size() < 13000; ++i)
            line += QStringLiteral("w%1 ").arg(i);
        const QString tail = QStringLiteral("\nnext line\n");
        writeFile(path, (line + tail).toUtf8());
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->page() == EditorAreaView::Page::editing && m_area->rawEditor()
                    && !m_area->rawEditor()->isFilling());
        MarkdownEditor *editor = m_area->rawEditor();
        QVERIFY(editor->document()->blockCount() >= 4);
        editor->activateWindow();
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        const auto caretAt = [&](int position) {
            QTextCursor cursor = editor->textCursor();
            cursor.setPosition(position);
            editor->setTextCursor(cursor);
        };

        // The find bar finds words that a cut runs through; typing replaces them in the file.
        const int cut = int(editor->document()->begin().text().size());
        QVERIFY(cut < line.size());
        const QString needle = line.mid(cut - 6, 12);
        caretAt(0);
        QTest::keyClick(editor, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(m_area->findBar()->isVisible());
        QTest::keyClicks(m_area->findBar()->field(), needle);
        QTest::keyClick(m_area->findBar()->field(), Qt::Key_Return);
        QCOMPARE(editor->textCursor().selectionStart(), cut - 6);
        QCOMPARE(editor->textCursor().selectionEnd(), cut - 6 + 12 + 1); // the cut is in the view only
        QTest::keyClick(m_area->findBar()->field(), Qt::Key_Escape);
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        QTest::keyClicks(editor, QStringLiteral("F"));
        line.replace(cut - 6, 12, QStringLiteral("F"));
        QTRY_COMPARE(contents(path), (line + tail).toUtf8());
        QVERIFY(editor->document()->blockCount() >= 3); // cuts are left further on

        // End stops where the shown line wraps, then goes to the end of the file's line.
        caretAt(10);
        QTest::keyClick(editor, Qt::Key_End);
        const int wrapped = editor->textCursor().position();
        QVERIFY2(wrapped > 10 && wrapped < 4096, qPrintable(QString::number(wrapped)));
        QTest::keyClick(editor, Qt::Key_End);
        QTest::keyClicks(editor, QStringLiteral("E"));
        QString expected = line + QStringLiteral("E") + tail;
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // Home twice from the last piece: the start of the file's line.
        QTest::keyClick(editor, Qt::Key_Home);
        QTest::keyClick(editor, Qt::Key_Home);
        QTest::keyClicks(editor, QStringLiteral("S"));
        expected.prepend(u'S');
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // Shift+End twice selects the rest of the file's line; typing replaces it.
        caretAt(50);
        QTest::keyClick(editor, Qt::Key_End, Qt::ShiftModifier);
        QTest::keyClick(editor, Qt::Key_End, Qt::ShiftModifier);
        QTest::keyClicks(editor, QStringLiteral("T"));
        expected = expected.left(50) + QStringLiteral("T") + tail;
        QTRY_COMPARE(contents(path), expected.toUtf8());
    }

    // The formatted editor lays a paragraph of tens of thousands of characters out in pieces: a
    // click, typing, End, Home, Down and Up across a piece's edge, a selection across it, copying
    // and Backspace there all act on the file's one line.
    void aLongLineOpensFormattedAndIsEditedInPieces()
    {
        const QString path = m_dir->filePath("long.md");
        QString expected = longLine(60000).trimmed() + u'\n';
        WYSIWYGEditor *editor = openFormatted(path, expected.toUtf8());
        QVERIFY(editor);
        QVERIFY(!m_area->rawEditor());
        QCOMPARE(m_area->controlBar()->note(), QString());
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
        const QTextBlock block = editor->document()->firstBlock();
        QVERIFY(layout && layout->isLaidOutInPieces(block));
        QCOMPARE(block.text() + u'\n', expected);
        const int middle = int(layout->pieceState(block).starts.size()) / 2;
        const auto cut = [&] { return layout->pieceState(block).starts.at(middle); };
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        const auto caret = [&](int position) { return layout->caretRect(position); };
        const auto place = [&](int position) {
            QTextCursor cursor = editor->textCursor();
            cursor.setPosition(position);
            editor->setTextCursor(cursor);
        };

        // A click a few characters before a cut puts the caret there and leaves the view still.
        int at = cut() - 8;
        while (expected.at(at).isLowSurrogate())
            --at;
        editor->verticalScrollBar()->setValue(int(caret(at).y()) - 200);
        const int scrolled = editor->verticalScrollBar()->value();
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {},
                          QPoint(qRound(caret(at).x() + 1), qRound(caret(at).center().y()) - scrolled));
        QCOMPARE(editor->textCursor().position(), at);
        QCOMPARE(editor->verticalScrollBar()->value(), scrolled);
        QTest::keyClick(editor, Qt::Key_Z);
        expected.insert(at, u'z');
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // End: the end of the shown line, the next position starting the line below. (Positions
        // are compared with positions asked for together: laying out a piece for the first time
        // moves what is below it.)
        const int typed = editor->textCursor().position();
        QTest::keyClick(editor, Qt::Key_End);
        const int end = editor->textCursor().position();
        const qreal lineY = caret(typed).y();
        QCOMPARE(caret(end).y(), lineY);
        QVERIFY(caret(end + 1).y() > lineY);
        QTest::keyClick(editor, Qt::Key_E);
        expected.insert(end, u'e');
        // Home: the start of the shown line.
        QTest::keyClick(editor, Qt::Key_Home);
        const int start = editor->textCursor().position();
        const qreal left = caret(0).x();
        const qreal before = caret(start - 1).y();
        QCOMPARE(caret(start).y(), caret(end + 1).y());
        QCOMPARE(caret(start).x(), left);
        QVERIFY(before < caret(start).y());
        QTest::keyClick(editor, Qt::Key_H);
        expected.insert(start, u'h');
        QTRY_COMPARE(contents(path), expected.toUtf8());

        // Down from the last line of a piece reaches the first line of the next; Up comes back.
        place(cut() - 3);
        const QRectF above = caret(cut() - 3);
        QTest::keyClick(editor, Qt::Key_Down);
        const int below = editor->textCursor().position();
        QVERIFY(below > cut());
        QVERIFY(caret(below).y() > above.y() && caret(below).y() < above.y() + 2 * above.height());
        QTest::keyClick(editor, Qt::Key_Up);
        QVERIFY(editor->textCursor().position() < cut());
        QCOMPARE(caret(editor->textCursor().position()).y(), above.y());

        // Page Down and Page Up move the caret by a view's height and back, the text unchanged.
        place(cut());
        const QRectF from = caret(cut());
        QTest::keyClick(editor, Qt::Key_PageDown);
        const QRectF paged = caret(editor->textCursor().position());
        const qreal page = editor->viewport()->height();
        QVERIFY2(std::abs(paged.y() - from.y() - page) < 2 * from.height(), qPrintable(QString::number(paged.y() - from.y())));
        QTest::keyClick(editor, Qt::Key_PageUp);
        QVERIFY(std::abs(caret(editor->textCursor().position()).y() - from.y()) < 2 * from.height());

        // A selection across the cut copies the file's text, with no break at the cut.
        place(cut() - 3);
        for (int i = 0; i < 6; ++i)
            QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
        QTextCursor selection = editor->textCursor();
        QCOMPARE(selection.selectionStart(), cut() - 3);
        QVERIFY(selection.selectionEnd() > cut());
        QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(),
                 expected.mid(selection.selectionStart(), selection.selectionEnd() - selection.selectionStart()));
        // It is painted where it is, on both sides of the cut (the window's pixels, as shown).
        const auto highlighted = [&](int from, int to) {
            QCoreApplication::processEvents();
            const QImage shot = m_area->screen()->grabWindow(m_area->winId()).toImage();
            const QPointF offset(editor->horizontalScrollBar()->value(), editor->verticalScrollBar()->value());
            const QRectF band = caret(from).united(caret(to)).translated(-offset);
            const QColor highlight = editor->palette().color(QPalette::Highlight);
            int count = 0;
            for (int x = int(band.left()); x < int(band.right()); ++x) {
                const QPoint at = editor->viewport()->mapTo(&*m_area, QPoint(x, int(band.center().y())));
                count += shot.rect().contains(at) && shot.pixelColor(at) == highlight;
            }
            return count;
        };
        QVERIFY(highlighted(cut() - 3, cut() - 1) > 3);
        QVERIFY(highlighted(cut(), cut() + 3) > 3);

        // Backspace at the start of a piece takes the character before it.
        const int edge = cut();
        place(edge);
        QTest::keyClick(editor, Qt::Key_Backspace);
        expected.remove(edge - 1, 1);
        QTRY_COMPARE(contents(path), expected.toUtf8());
        QCOMPARE(editor->document()->firstBlock().text() + u'\n', expected);
    }

    // Keys typed into a long paragraph, with the real widget: the file on disk is, after each,
    // what a whole write of the document gives, whether the key was written through a piece of
    // the paragraph or through all of it.
    void keysInALongParagraphSaveAsAWholeWrite()
    {
        QString prose;
        while (prose.size() < 40000)
            prose += QStringLiteral("plain words here, **bold words** then *italic* and [link text](http://x.y/z) and "
                                    "`code span` plus a&b snake_case and tilde ");
        const QString path = m_dir->filePath("paragraph.md");
        WYSIWYGEditor *editor = openForTyping(path, (prose.trimmed() + u'\n').toUtf8());
        QVERIFY(editor);
        MarkdownFileForm form;
        form.finalEnding = true;
        // Each anchor is found after the middle.
        const KeyRow rows[] = {
            {"plain words", 3, {}, "xy z"},
            {"bold words", 2, {}, "bo"},
            {"link text", 4, {}, "ed"},
            {"code span", 4, {}, "s"},
            {"bold words", 10, {}, "s"},
            {"bold words", 0, {}, "a "},
            {"plain words", 5, {}, "*"},
            {"plain words", 5, {}, "_"},
            {"snake_case", 5, {}, "_"},
            {"plain words", 5, {}, "\\"},
            {"plain words", 0, {}, "<"},
            {"plain words", 5, {}, "["},
            {"plus a&b", 6, {}, "amp;"},
            {"words here", 5, {}, "  "},
            {"bold words", 10, {Qt::Key_Backspace}, ""},
            {"bold words", 9, {Qt::Key_Delete}, ""},
            {"bold words", 0, {Qt::Key_Delete}, ""},
            {"italic", 0, {Qt::Key_Backspace, Qt::Key_Backspace}, ""},
            {"link text", 9, {Qt::Key_Delete, Qt::Key_Backspace}, ""},
        };
        for (const KeyRow &row : rows) {
            const QString text = editor->document()->firstBlock().text();
            cursor(editor, int(text.indexOf(QLatin1String(row.anchor), text.size() / 2)) + row.offset);
            typeAndCompareWithAWholeWrite(editor, row, path, form);
            if (QTest::currentTestFailed())
                return;
        }
        // The paragraph looks as it would styled afresh: bold, italic and links where they are.
        const auto looks = [&] {
            const auto *formats =
                dynamic_cast<const IncrementalDocumentLayout::BlockFormats *>(editor->document()->firstBlock().userData());
            return formats ? formats->layoutFormats() : QList<QTextLayout::FormatRange>();
        };
        const QList<QTextLayout::FormatRange> shown = looks();
        QVERIFY(!shown.isEmpty());
        StyledTextDocument::restyle(editor->document(), *editor->codec());
        QVERIFY(looks() == shown);
    }

    // A paragraph longer than a slice of the fill comes in over several slices into one block.
    // It looks as it would styled afresh; each piece shown holds the paragraph's text and formats
    // at its place; a click far into it puts the caret at the glyph, where it blinks; keys typed
    // there show the caret at once and land on disk where they were typed.
    void aParagraphFilledInSlicesIsShownAndEditedWhole()
    {
        QString prose;
        while (prose.size() < 300000)
            prose += QStringLiteral("plain words here, **bold words** then *italic* and [link text](http://x.y/z) and ");
        QString expected = prose.trimmed() + u'\n';
        const QString path = m_dir->filePath("slices.md");
        WYSIWYGEditor *editor = openFormatted(path, expected.toUtf8());
        QVERIFY(editor);
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
        const QTextBlock block = editor->document()->firstBlock();
        QVERIFY(layout && layout->isLaidOutInPieces(block));
        const QString text = block.text();
        QVERIFY(text.size() > 3 * 65536); // more than three slices
        const auto *own = dynamic_cast<const IncrementalDocumentLayout::BlockFormats *>(block.userData());
        QVERIFY(own);
        const QList<QTextLayout::FormatRange> shown = own->layoutFormats();

        QScrollBar *down = editor->verticalScrollBar();
        // The caret, a column of the text's colour at its rectangle (which may start between pixels,
        // and is as high as the font, not the line).
        const auto caretPainted = [&] {
            const QRectF caret = layout->caretRect(editor->textCursor().position());
            const QImage shot = editor->viewport()->grab().toImage();
            const QColor ink = editor->palette().color(QPalette::Text);
            const qreal x = caret.x() - editor->horizontalScrollBar()->value();
            for (int column = int(std::floor(x)) - 1; column <= int(std::ceil(x)) + 1; ++column) {
                int dark = 0, all = 0;
                for (int y = qRound(caret.top() - down->value()) + 2; y < qRound(caret.bottom() - down->value()) - 2; ++y, ++all)
                    dark += shot.pixelColor(column, y) == ink;
                if (all > 0 && dark >= all * 3 / 4)
                    return true;
            }
            return false;
        };
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        // Inside the last "italic", in the paragraph's last slice.
        const int at = int(text.lastIndexOf(u"italic")) + 3;
        down->setValue(qRound(layout->caretRect(at).y()) - 200);
        const QRectF target = layout->caretRect(at);
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {},
                          QPoint(qRound(target.x() + 1), qRound(target.center().y()) - down->value()));
        QCOMPARE(editor->textCursor().position(), at);

        // The pieces with lines hold the block's text and formats (the document's, then the
        // block's own over them) at their place, character by character.
        const auto merged = [](const QList<QTextLayout::FormatRange> &ranges, int from, int length) {
            std::vector<QTextCharFormat> out(static_cast<size_t>(length));
            for (const QTextLayout::FormatRange &range : ranges)
                for (int i = std::max(range.start, from); i < std::min(range.start + range.length, from + length); ++i)
                    out[size_t(i - from)].merge(range.format);
            return out;
        };
        QList<QTextLayout::FormatRange> whole;
        int offset = 0;
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            whole.append({offset, it.fragment().length(), it.fragment().charFormat()});
            offset += it.fragment().length();
        }
        whole += own->layoutFormats();
        // Every piece laid out, those at the ends of the fill's slices among them.
        for (const int start : layout->pieceState(block).starts)
            layout->caretRect(block.position() + start);
        const IncrementalDocumentLayout::PieceState pieces = layout->pieceState(block);
        QCOMPARE(pieces.lines.size(), pieces.starts.size());
        bool sawTarget = false;
        for (const auto &piece : pieces.lines) {
            QCOMPARE(piece.text, text.mid(piece.start, piece.text.size()));
            QVERIFY(merged(whole, piece.start, int(piece.text.size())) == merged(piece.formats, 0, int(piece.text.size())));
            sawTarget = sawTarget || (at >= piece.start && at < piece.start + piece.text.size());
        }
        QVERIFY(sawTarget);
        StyledTextDocument::restyle(editor->document(), *editor->codec());
        const auto *fresh = dynamic_cast<const IncrementalDocumentLayout::BlockFormats *>(block.userData());
        QVERIFY(fresh && fresh->layoutFormats() == shown);

        // The caret blinks at the glyph it was put at.
        QTRY_VERIFY_WITH_TIMEOUT(caretPainted(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!caretPainted(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(caretPainted(), 5000);
        // Keys typed while it is hidden show it at once, after what they typed.
        QTRY_VERIFY_WITH_TIMEOUT(!caretPainted(), 5000);
        QTest::keyClicks(editor, "QZ");
        QCOMPARE(editor->textCursor().position(), at + 2);
        QVERIFY(caretPainted());
        expected.insert(expected.lastIndexOf(u"*italic*") + 4, u"QZ");
        QTRY_COMPARE(contents(path), expected.toUtf8());
    }

    // Keys in a table's cells write only their row's line or cell: after each, the file holds
    // what a fresh write of the whole document gives, in the file's own line endings, and the
    // table looks as it would styled afresh.
    void keysInATableSaveAsAWholeWrite_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::newRow("LF") << QByteArray("\n");
        QTest::newRow("CRLF") << QByteArray("\r\n");
    }
    void keysInATableSaveAsAWholeWrite()
    {
        QFETCH(QByteArray, ending);
        QByteArray bytes = "Before the table.\n\n"
                           "| head1 | head2 | h3 |\n"
                           "| --- | --- | --- |\n"
                           "| plain | **bold** | `co\\|de` |\n"
                           "| [link](http://x.y) | back\\\\slash | a\\|b |\n"
                           "| second | narrow | third |\n"
                           "| last | x | y |\n"
                           "\nAfter the table.\n";
        bytes.replace("\n", ending);
        const QString path = m_dir->filePath("table.md");
        WYSIWYGEditor *editor = openForTyping(path, bytes);
        QVERIFY(editor);
        const MarkdownFileForm form = MarkdownFileForm::of(QString::fromUtf8(bytes));
        const KeyRow rows[] = {
            {"plain", 2, {}, "xy"},
            {"plxyain", 0, {}, "|"},                    // at the row's start
            {"bold", 2, {}, "\\"},
            {"bo\\ld", 0, {Qt::Key_Delete}, ""},          // at a cell's start
            {"co|de", 2, {}, "`"},
            {"co`|de", 6, {Qt::Key_Backspace}, ""},      // at a cell's end
            {"head2", 5, {}, "*"},
            {"link", 4, {}, "*"},
            {"slash", 0, {}, "|\\"},
            {"a|b", 3, {}, "\\"},
            {"narrow", 0, {Qt::Key_Backspace}, ""},      // takes the tab before the cell
            {"secondnarrow", 12, {Qt::Key_Delete}, ""}, // and the one after it
            {"secondnarrowthird", 17, {Qt::Key_Tab}, "new cell"}, // Tab: on to the next row
            {"head1", 5, {Qt::Key_Tab}, "h"},           // and to the next header cell
            {"\tx\t", 2, {}, " a much longer text that makes its column wider"},
            {"last", 0, {Qt::Key_Backspace}, ""},       // at a row's first cell: joins two rows
            {"h3", 2, {Qt::Key_Delete}, ""},            // at the header's end
            {"After", 5, {}, "z"},
            {"Before", 0, {}, "|"},
        };
        for (const KeyRow &row : rows) {
            const int at = positionOf(editor, QString::fromUtf8(row.anchor));
            QVERIFY2(at >= 0, row.anchor);
            cursor(editor, at + row.offset);
            typeAndCompareWithAWholeWrite(editor, row, path, form);
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY(contents(path).contains("plxyain"));
        // Every block looks as it would styled afresh.
        const auto looks = [&] {
            QList<QList<QTextLayout::FormatRange>> all;
            for (QTextBlock b = editor->document()->begin(); b.isValid(); b = b.next())
                all.append(StyledTextDocument::blockFormats(b));
            return all;
        };
        const auto shown = looks();
        StyledTextDocument::restyle(editor->document(), *editor->codec());
        QVERIFY(looks() == shown);
    }

    // Beyond a limit the formatted editor cannot keep, a Markdown file opens in the raw editor,
    // says so in the control bar, and is shown formatted with one click on "Editor".
    void beyondTheLimitsAFileOpensRawWithANote_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("note"); // empty: opens formatted
        QByteArray lines;
        for (int i = 0; i < 100; ++i)
            lines += "Line " + QByteArray::number(i) + " of a file.\n";
        QByteArray wide = "|", rule = "|", row = "|";
        for (int c = 0; c < 30; ++c) {
            wide += " h" + QByteArray::number(c) + " |";
            rule += " --- |";
            row += " c |";
        }
        QTest::newRow("within") << QByteArray("Short.\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n") << QString();
        QTest::newRow("as many columns as the limit")
            << "Text.\n\n" + wide.left(wide.indexOf(" h20 ")) + "\n" + rule.left(20 * 6 + 1) + "\n" << QString();
        QTest::newRow("size") << lines << QStringLiteral("Too large to format");
        QTest::newRow("long line") << QByteArray(700, 'x') + "\n" << QStringLiteral("Line too long to format");
        QTest::newRow("wide table") << "Text.\n\n" + wide + "\n" + rule + "\n" + row + "\n"
                                    << QStringLiteral("Table too wide to format");
    }
    void beyondTheLimitsAFileOpensRawWithANote()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, note);
        FormattingLimits::setCurrentForTesting({1000, 500, 20});
        const QString path = m_dir->filePath("limits.md");
        writeFile(path, bytes);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        if (note.isEmpty()) {
            QVERIFY(m_area->formattedEditor() && !m_area->rawEditor());
            QCOMPARE(m_area->controlBar()->note(), QString());
            return;
        }
        QTRY_VERIFY(m_area->rawEditor() && !m_area->rawEditor()->isFilling());
        QVERIFY(!m_area->formattedEditor());
        QCOMPARE(m_area->controlBar()->note(), note);
        QCOMPARE(m_area->currentViewMode(), ViewMode::rawMarkdown);
        ViewModeSelector *selector = m_area->controlBar()->viewModeSelector();
        QVERIFY(selector->button("rawMarkdown")->isChecked());
        // The stored choice stays the user's.
        QCOMPARE(ViewModes::stored(), ViewMode::editor);

        MarkdownEditor *raw = m_area->rawEditor();
        raw->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), raw);
        QTextCursor cursor = raw->textCursor();
        cursor.movePosition(QTextCursor::Start);
        raw->setTextCursor(cursor);
        QTest::keyClick(raw, Qt::Key_Z);
        QTRY_COMPARE(contents(path), "z" + bytes);

        // Typing on never swaps the editor, even past a limit.
        QTest::keyClicks(raw, QString(600, u'y'));
        QCOMPARE(m_area->rawEditor(), raw);
        QTRY_COMPARE(contents(path), "z" + QByteArray(600, 'y') + bytes);

        // One click shows it formatted, at the user's risk.
        QTest::mouseClick(selector->button("editor"), Qt::LeftButton);
        QTRY_VERIFY(m_area->formattedEditor() && !m_area->formattedEditor()->isFilling());
        QVERIFY(!m_area->rawEditor());
        QCOMPARE(m_area->controlBar()->note(), QString());
        WYSIWYGEditor *formatted = m_area->formattedEditor();
        QTRY_COMPARE(QApplication::focusWidget(), formatted);
        cursor = formatted->textCursor();
        cursor.movePosition(QTextCursor::End);
        formatted->setTextCursor(cursor);
        QTest::keyClick(formatted, Qt::Key_W);
        QTRY_VERIFY(contents(path).contains("w"));
        QVERIFY(contents(path).startsWith("z" + QByteArray(600, 'y')));

        // Another file is judged on its own.
        const QString small = m_dir->filePath("small.md");
        writeFile(small, "Small.\n");
        m_state->setActiveFileURL(QUrl::fromLocalFile(small));
        QTRY_VERIFY(m_area->page() == EditorAreaView::Page::editing && m_area->formattedEditor());
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->page() == EditorAreaView::Page::editing && m_area->formattedEditor());
    }

    // A wide table, shown formatted: its columns fit what their cells hold, measured per cell,
    // and a keystroke in a cell is written to that cell.
    void aWideTableIsLaidOutByItsCells_data()
    {
        QTest::addColumn<int>("columns");
        QTest::newRow("fits the column") << 8;
        QTest::newRow("wider than the column") << 200;
    }
    void aWideTableIsLaidOutByItsCells()
    {
        QFETCH(int, columns);
        QByteArray head = "|", rule = "|", row = "|";
        for (int c = 0; c < columns; ++c) {
            head += c == 3 ? " a much wider header |" : " h |";
            rule += " --- |";
            row += " c |";
        }
        const QString path = m_dir->filePath("wide.md");
        writeFile(path, head + "\n" + rule + "\n" + row + "\n");
        FormattingLimits::setCurrentForTesting({1 << 20, 1 << 20, 1000});
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->formattedEditor() && !m_area->formattedEditor()->isFilling());
        WYSIWYGEditor *editor = m_area->formattedEditor();
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
        QVERIFY(layout);
        const QList<qreal> edges = layout->tableColumnEdges(editor->document()->begin());
        QCOMPARE(edges.size(), columns + 1);
        QCOMPARE(layout->tableColumnEdges(editor->document()->lastBlock()), edges);
        QList<qreal> widths;
        for (int c = 0; c < columns; ++c) {
            widths.append(edges[c + 1] - edges[c]);
            QVERIFY(widths.back() > 0);
        }
        // Column 3 holds the wide header; the others are alike.
        if (columns < 20)
            QVERIFY2(widths[3] > 3 * widths[2], qPrintable(QStringLiteral("%1 %2").arg(widths[3]).arg(widths[2])));
        QCOMPARE(widths[0], widths[columns - 1]);

        cursor(editor, editor->document()->lastBlock().position() + 2);
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        QTest::keyClick(editor, Qt::Key_K);
        QTRY_VERIFY(contents(path).endsWith("| c | kc | c |" + QByteArray(columns > 3 ? " c |" : "").repeated(columns - 3) + "\n"));
    }

    // A keystroke in a far cell of a wide table is written to that cell, and only the edited row
    // is laid out again, not every row of the table: when the columns stay as they were, and
    // when the key widens its column (the cells right of it in the other rows only move).
    void aKeyInAWideTableLaysOutOnlyItsRow()
    {
        const int columns = 300;
        QByteArray head = "|", rule = "|", row = "|";
        for (int c = 0; c < columns; ++c) {
            head += " head" + QByteArray::number(c) + " |";
            rule += " --- |";
            row += " cell" + QByteArray::number(c) + " |";
        }
        const QByteArray bytes = "Before.\n\n" + head + "\n" + rule + "\n" + row + "\n" + row + "\n" + row + "\n\nAfter.\n";
        const QString path = m_dir->filePath("wide.md");
        WYSIWYGEditor *editor = openLaidOut(path, bytes, {1 << 20, 1 << 20, 1000});
        QVERIFY(editor);
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
        const QList<qreal> edges = layout->tableColumnEdges(editor->document()->begin().next());
        QCOMPARE(edges.size(), columns + 1);

        // The second body row, in cell 280, after its "c".
        const QTextBlock target = editor->document()->begin().next().next().next();
        const int at = target.position() + int(target.text().indexOf(u"cell280")) + 1;
        cursor(editor, at);
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        for (const Qt::Key key : {Qt::Key_Z, Qt::Key_Y}) {
            const quint64 before = layout->blocksLaidOut();
            QTest::keyClick(editor, key);
            editor->viewport()->repaint();
            QCOMPARE(layout->tableColumnEdges(target), edges);
            QCOMPARE(layout->blocksLaidOut() - before, quint64(1));
        }
        // Wider than its header now: column 280 grows with each key.
        for (int i = 0; i < 8; ++i) {
            const qreal wasRight = layout->tableColumnEdges(target).value(281);
            const quint64 before = layout->blocksLaidOut();
            QTest::keyClick(editor, Qt::Key_W);
            editor->viewport()->repaint();
            if (i < 4)
                continue;
            const QList<qreal> now = layout->tableColumnEdges(target);
            QVERIFY2(now[281] > wasRight, qPrintable(QStringLiteral("%1 %2").arg(now[281]).arg(wasRight)));
            QCOMPARE(now[280], edges[280]);
            QCOMPARE(layout->blocksLaidOut() - before, quint64(1));
            // In the row above, cell 290 starts at its column's new place, and a click there finds it.
            const QTextBlock above = target.previous();
            const int cellStart = int(above.text().indexOf(u"cell290"));
            const QRectF caret = layout->caretRect(above.position() + cellStart);
            QCOMPARE(caret.x(), now[290] + IncrementalDocumentLayout::tableCellPadding);
            QCOMPARE(layout->hitTest(QPointF(now[290] + IncrementalDocumentLayout::tableCellPadding + 1, caret.center().y()),
                                     Qt::FuzzyHit),
                     above.position() + cellStart);
        }
        QByteArray expected = bytes;
        const qsizetype second = expected.indexOf(row) + row.size() + 1;
        expected.insert(expected.indexOf("cell280", second) + 1, "zywwwwwwww");
        QTRY_COMPARE(contents(path), expected);
    }

    // A table too wide for the text column keeps readable columns and makes the view scroll
    // sideways; a click into a far cell after scrolling puts the caret in that cell, and what is
    // typed there lands in that cell on disk. An ordinary table scrolls nothing.
    void aWideTableScrollsSidewaysAndTakesClicksInFarCells()
    {
        const int columns = 400;
        QByteArray row;
        const QByteArray bytes = wideTableBetweenParagraphs(columns, " a much longer cell number ", row);
        const QString path = m_dir->filePath("wide.md");
        WYSIWYGEditor *editor = openLaidOut(path, bytes, {1 << 20, 1 << 20, 1000});
        QVERIFY(editor);
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());

        const QTextBlock target = editor->document()->begin().next().next().next();
        const QList<qreal> edges = layout->tableColumnEdges(target);
        QCOMPARE(edges.size(), columns + 1);
        for (int c = 0; c < columns; ++c)
            QVERIFY2(edges[c + 1] - edges[c] >= IncrementalDocumentLayout::tableReadableColumn,
                     qPrintable(QStringLiteral("column %1: %2").arg(c).arg(edges[c + 1] - edges[c])));
        QScrollBar *sideways = editor->horizontalScrollBar();
        QTRY_VERIFY(sideways->isVisible());
        // As far as the table's right border and the margin beside it.
        QTRY_VERIFY(sideways->maximum() > edges.back() - editor->viewport()->width()
                    && sideways->maximum() < edges.back() + 40 - editor->viewport()->width());

        // Cell 390 of the second body row, scrolled into view, clicked in the middle of its first line.
        const int cell = 390;
        sideways->setValue(qRound(edges[cell]) - 50);
        QCOMPARE(sideways->value(), qRound(edges[cell]) - 50);
        const QString text = target.text();
        int cellStart = 0;
        for (int c = 0; c < cell; ++c)
            cellStart = int(text.indexOf(u'\t', cellStart)) + 1;
        const QRectF caret = layout->caretRect(target.position() + cellStart + 2);
        QVERIFY(caret.x() > edges[cell] && caret.x() < edges[cell + 1]);
        const QPoint click(qRound(caret.x() - sideways->value()),
                           qRound(caret.center().y() - editor->verticalScrollBar()->value()));
        QVERIFY(editor->viewport()->rect().contains(click));
        // Hit testing at that point finds the position; the click puts the caret there.
        QCOMPARE(layout->hitTest(QPointF(click) + QPointF(sideways->value(), editor->verticalScrollBar()->value()),
                                 Qt::FuzzyHit),
                 target.position() + cellStart + 2);
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, click);
        QCOMPARE(editor->textCursor().position(), target.position() + cellStart + 2);
        QTest::keyClicks(editor, "XY");
        QCOMPARE(sideways->value(), qRound(edges[cell]) - 50);
        QByteArray expected = bytes;
        const qsizetype rowAt = expected.indexOf(row, expected.indexOf(row) + 1);
        const QByteArray cellText = " a much longer cell number " + QByteArray::number(cell) + " |";
        expected.insert(expected.indexOf(cellText, rowAt) + 3, "XY");
        QTRY_COMPARE(contents(path), expected);

        // With the table deleted, nothing is left to scroll to.
        QTextCursor table(editor->document()->begin().next());
        table.setPosition(editor->document()->lastBlock().position(), QTextCursor::KeepAnchor);
        editor->setTextCursor(table);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTRY_COMPARE(sideways->maximum(), 0);
        QTRY_VERIFY(!contents(path).contains("cell number"));

        // An ordinary table fits: nothing scrolls sideways.
        const QString small = m_dir->filePath("small.md");
        writeFile(small, "| Name | Qty |\n| --- | --- |\n| Apple | 3 |\n");
        m_state->setActiveFileURL(QUrl::fromLocalFile(small));
        QTRY_VERIFY(m_area->formattedEditor() && !m_area->formattedEditor()->isFilling()
                    && m_area->formattedEditor()->document()->toPlainText().contains(u"Apple"));
        QTRY_COMPARE(m_area->formattedEditor()->horizontalScrollBar()->maximum(), 0);
        QVERIFY(!m_area->formattedEditor()->horizontalScrollBar()->isVisible());
    }

    // In a far cell of a wide table (laid out a cell at a time), real clicks and keys: the caret
    // is painted where the text lands, Home, End, Up and Down keep to the cell, a selection
    // across two cells is painted in both, a cell that wraps makes its row taller, and the file
    // gets every key in its cell.
    void aFarCellOfAWideTableTakesClicksKeysAndSelections()
    {
        const int columns = 200;
        QByteArray row;
        const QByteArray bytes = wideTableBetweenParagraphs(columns, " cell", row);
        const QString path = m_dir->filePath("far.md");
        WYSIWYGEditor *editor = openLaidOut(path, bytes, {1 << 20, 1 << 20, 1000});
        QVERIFY(editor);
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
        const QTextBlock target = editor->document()->begin().next().next();
        const QTextBlock below = target.next();
        QVERIFY(layout->isLaidOutInPieces(target));
        const QList<qreal> edges = layout->tableColumnEdges(target);
        QCOMPARE(edges.size(), columns + 1);
        QScrollBar *sideways = editor->horizontalScrollBar();
        QScrollBar *down = editor->verticalScrollBar();
        const int cell = 150;
        sideways->setValue(qRound(edges[cell]) - 100);
        const int cellStart = int(target.text().indexOf(u"cell150"));
        const auto viewPoint = [&](const QRectF &caret) {
            return QPoint(qRound(caret.x() - sideways->value()), qRound(caret.center().y() - down->value()));
        };
        // The caret, one pixel wide in the text's colour, painted at its rectangle.
        const auto caretPainted = [&] {
            const QRectF caret = layout->caretRect(editor->textCursor().position());
            const QImage shot = editor->viewport()->grab().toImage();
            const QColor ink = editor->palette().color(QPalette::Text);
            const int x = viewPoint(caret).x();
            int dark = 0, all = 0;
            for (int y = qRound(caret.top() - down->value()) + 2; y < qRound(caret.bottom() - down->value()) - 2; ++y, ++all)
                dark += shot.pixelColor(x, y) == ink;
            return all > 0 && dark == all;
        };

        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, viewPoint(layout->caretRect(target.position() + cellStart + 4)));
        QCOMPARE(editor->textCursor().position(), target.position() + cellStart + 4);
        QTest::keyClicks(editor, "AB");
        QCOMPARE(editor->textCursor().position(), target.position() + cellStart + 6);
        QTRY_VERIFY_WITH_TIMEOUT(caretPainted(), 10000);
        // The caret stands right after the B: the glyph's right edge.
        const QRectF afterB = layout->caretRect(editor->textCursor().position());
        QVERIFY(afterB.x() > layout->caretRect(editor->textCursor().position() - 1).x());

        QTest::keyClick(editor, Qt::Key_End);
        QCOMPARE(editor->textCursor().position(), target.position() + cellStart + 9); // "cellAB150"
        QTest::keyClick(editor, Qt::Key_Home);
        QCOMPARE(editor->textCursor().position(), target.position() + cellStart);
        QTest::keyClick(editor, Qt::Key_Down);
        const int belowStart = int(below.text().indexOf(u"cell150"));
        QCOMPARE(editor->textCursor().position(), below.position() + belowStart);
        QTest::keyClick(editor, Qt::Key_End);
        QTest::keyClicks(editor, "C");
        QTest::keyClick(editor, Qt::Key_Up);
        QCOMPARE(layout->tableCellAt(target.text(), editor->textCursor().position() - target.position()), cell);

        // From the end of cell 150 of the lower row into cell 151, selected with the keyboard.
        cursor(editor, below.position() + belowStart + 6);
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(editor->textCursor().selectedText().size(), 4);
        QVERIFY(editor->textCursor().selectedText().contains(QChar::ParagraphSeparator) == false);
        const QImage shot = editor->viewport()->grab().toImage();
        const QColor highlight = editor->palette().color(QPalette::Highlight);
        const auto highlighted = [&](qreal from, qreal to) {
            const QRectF band = layout->blockBoundingRect(below);
            int found = 0;
            for (int x = qRound(from - sideways->value()); x < qRound(to - sideways->value()); ++x)
                for (int y = qRound(band.top() - down->value()); y < qRound(band.bottom() - down->value()); ++y)
                    found += x >= 0 && x < shot.width() && y >= 0 && y < shot.height() && shot.pixelColor(x, y) == highlight;
            return found;
        };
        QVERIFY(highlighted(edges[cell], edges[cell + 1]) > 0);
        QVERIFY(highlighted(edges[cell + 1], edges[cell + 2]) > 0);
        QCOMPARE(highlighted(edges[cell - 1], edges[cell]), 0);

        // Text that wraps in its column makes the row taller; the other row keeps its height.
        const qreal rowHeight = layout->blockBoundingRect(target).height();
        cursor(editor, below.position() + belowStart);
        QTest::keyClicks(editor, QString(QStringLiteral("many words to wrap ")).repeated(4));
        QTRY_VERIFY(layout->blockBoundingRect(below).height() > 2 * rowHeight);
        QCOMPARE(layout->blockBoundingRect(target).height(), rowHeight);

        QByteArray expected = bytes;
        const qsizetype first = expected.indexOf(row);
        const qsizetype second = expected.indexOf(row, first + 1);
        expected.insert(expected.indexOf("cell150", second), "many words to wrap many words to wrap many words to wrap many "
                                                             "words to wrap ");
        expected.insert(expected.indexOf("cell150", second + 80) + 7, "C");
        expected.insert(expected.indexOf("cell150", first) + 4, "AB");
        QTRY_COMPARE(contents(path), expected);
    }

    // Cells measured at their edges still wrap between words: each wrapped line of a cell, and
    // the last one, is as wide as its words need.
    void wrappedCellsBreakBetweenWords()
    {
        const QString path = m_dir->filePath("wrap.md");
        writeFile(path, "| Name | Description | Qty |\n| --- | --- | --- |\n| Apple | A round fruit that grows on trees in "
                        "orchards all over the temperate world, eaten raw or cooked | 3 |\n| Fig | a longer note that "
                        "should wrap inside its own column when the column is narrow enough to need it | 12 |\n");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->formattedEditor() && !m_area->formattedEditor()->isFilling());
        WYSIWYGEditor *editor = m_area->formattedEditor();
        m_area->resize(700, 700);
        for (const int width : {700, 560, 900}) {
            m_area->resize(width, 700);
            QTRY_VERIFY(!qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout())->isLayoutPending());
            editor->viewport()->repaint();
            int wrapped = 0;
            for (QTextBlock row = editor->document()->begin().next(); row.isValid(); row = row.next()) {
                const QTextLayout *layout = row.layout();
                const QString text = row.text();
                for (int i = 0; i < layout->lineCount(); ++i) {
                    const QTextLine line = layout->lineAt(i);
                    const int end = line.textStart() + line.textLength();
                    if (end >= text.size())
                        continue;
                    const QChar last = text.at(end - 1);
                    QVERIFY2(last == u' ' || last == u'\t', qPrintable(QStringLiteral("%1: %2|%3").arg(width).arg(
                                 text.mid(line.textStart(), line.textLength()), text.mid(end, 8))));
                    wrapped += last == u' ';
                }
            }
            QVERIFY(wrapped > 0);
        }
    }

    // One paragraph with a link on each of its lines, longer than a slice of the fill: every
    // link keeps its own destination, in both themes, and a key typed at its end lands on disk
    // with every link.
    void aParagraphDenseWithLinksOpensAndTakesKeys()
    {
        const int links = 6000;
        QByteArray text;
        for (int i = 0; i < links; ++i)
            text += "lorem ipsum dolor sit amet, sed do eiusmod [tempor " + QByteArray::number(i)
                + "](https://example.com/p" + QByteArray::number(i) + ")\n";
        const QString path = m_dir->filePath("links.md");
        WYSIWYGEditor *editor = openFormatted(path, text);
        QVERIFY(editor);
        QCOMPARE(editor->document()->blockCount(), 1);
        const auto destinations = [&] {
            const QTextBlock block = editor->document()->firstBlock();
            QStringList found;
            for (const QTextLayout::FormatRange &range : StyledTextDocument::blockFormats(block)) {
                if (!range.format.isAnchor())
                    continue;
                const QString shown = block.text().mid(range.start, range.length);
                if (QStringLiteral("https://example.com/p") + shown.section(u' ', 1) != range.format.anchorHref())
                    return QStringList{shown + QStringLiteral(" -> ") + range.format.anchorHref()};
                if (found.isEmpty() || found.back() != shown)
                    found << shown;
            }
            return found;
        };
        QStringList found = destinations();
        QCOMPARE(found.size(), links);
        QCOMPARE(found.back(), QStringLiteral("tempor %1").arg(links - 1));

        // A new palette makes every look afresh.
        EditorControlToolbar *bar = m_area->controlBar();
        for (const char *theme : {"Dark", "Light"}) {
            QTest::mouseClick(bar->themePicker()->button(theme), Qt::LeftButton);
            AppThemes::apply(AppThemes::stored()); // as the window does when the setting changes
            QTRY_VERIFY(editor->palette().color(QPalette::Base) == QApplication::palette().color(QPalette::Base));
            found = destinations();
            QCOMPARE(found.size(), links);
        }
        Settings::shared().setValue(AppThemes::SettingsKey, "System");

        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Z);
        // Typed at a link's end, the key goes on the link's text.
        const QByteArray last = QByteArray::number(links - 1);
        QTRY_VERIFY2(contents(path).contains("[tempor " + last + "z](https://example.com/p" + last + ")"),
                     contents(path).right(120).constData());
        const QByteArray written = contents(path);
        QCOMPARE(written.count("](https://example.com/p"), links);
        for (int i : {0, links / 2, links - 2})
            QVERIFY(written.contains("[tempor " + QByteArray::number(i) + "](https://example.com/p"
                                     + QByteArray::number(i) + ")"));
    }

    // A paragraph of many lines with a link on each, as one writes prose: keys typed with the
    // real widget around and inside the links save, after each, what a whole write of the
    // document gives, every link keeps its destination, and letters and spaces in plain text or
    // in a link's text are written through one piece of the paragraph, not all of it.
    void keysAroundLinksInAParagraphOfManyLinesSaveAsAWholeWrite()
    {
        const int links = 400;
        QByteArray text;
        for (int i = 0; i < links; ++i)
            text += "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod [tempor "
                + QByteArray::number(i) + "](https://example.com/p" + QByteArray::number(i) + ")\n";
        const QString path = m_dir->filePath("links.md");
        WYSIWYGEditor *editor = openFormatted(path, text);
        QVERIFY(editor);
        QCOMPARE(editor->document()->blockCount(), 1);
        QTRY_VERIFY(editor->bridge()->longParagraphReady());
        editor->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        MarkdownFileForm form;
        form.finalEnding = true;
        // Each anchor is found after the middle; piecewise: the pieces take the key.
        const KeyRow rows[] = {
            {"dolor sit", 2, {}, "xy", true},
            {"dolor sit", 5, {}, " ", true},
            {"tempor 2", 3, {}, "ab", true},
            {"tempor 2", 6, {}, " q", true},
            {"tempor 2", 8, {}, "7", true},
            {"tempor 31", 0, {}, "w", true},
            {"lorem ipsum dolor sit amet, consectetur", 0, {}, "k", true},
            {"tempor 2", 3, {Qt::Key_Backspace}, "", true},
            {"consectetur", 2, {Qt::Key_Delete}, "", true},
            {"consectetur", 2, {}, "*", false},
            {"tempor 34", 2, {}, "]", false},
            {"tempor 35", 2, {}, "[", false},
            {"tempor 36", 0, {Qt::Key_Backspace}, "", false},
            {"dolor", 0, {}, "(", false},
        };
        int changedLinks = 0;
        for (const KeyRow &row : rows) {
            const QString shown = editor->document()->firstBlock().text();
            const int at = int(shown.indexOf(QLatin1String(row.anchor), shown.size() / 2));
            QVERIFY2(at >= 0, row.anchor);
            cursor(editor, at + row.offset);
            const int before = editor->bridge()->piecewiseEdits();
            typeAndCompareWithAWholeWrite(editor, row, path, form);
            if (QTest::currentTestFailed())
                return;
            if (row.piecewise)
                QVERIFY2(editor->bridge()->piecewiseEdits() > before, row.anchor);
            changedLinks += QByteArray(row.anchor).startsWith("tempor");
        }
        // Each link keeps its destination: those whose text was not typed into read as they did.
        const QByteArray written = contents(path);
        QCOMPARE(written.count("](https://example.com/p"), links);
        int intact = 0;
        for (int i = 0; i < links; ++i)
            intact += written.contains("[tempor " + QByteArray::number(i) + "](https://example.com/p"
                                       + QByteArray::number(i) + ")");
        QVERIFY2(intact >= links - changedLinks, QByteArray::number(intact).constData());
    }

private:
    // Keys typed at a place: at anchor, offset characters on, the Qt keys, then typed as text.
    struct KeyRow {
        const char *anchor;
        int offset;
        QList<int> keys;
        const char *typed;
        bool piecewise = false; // whether the pieces of a long paragraph take it, where a test asks
    };

    // The file written and opened in the formatted editor, filled; null where it never gets there.
    WYSIWYGEditor *openFormatted(const QString &path, const QByteArray &bytes)
    {
        writeFile(path, bytes);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        if (!QTest::qWaitFor([&] {
                return m_area->page() == EditorAreaView::Page::editing && m_area->formattedEditor()
                    && !m_area->formattedEditor()->isFilling();
            }))
            return nullptr;
        return m_area->formattedEditor();
    }

    // The same, with the keyboard focus in the editor.
    WYSIWYGEditor *openForTyping(const QString &path, const QByteArray &bytes)
    {
        WYSIWYGEditor *editor = openFormatted(path, bytes);
        if (!editor)
            return nullptr;
        editor->setFocus();
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == editor; }) ? editor : nullptr;
    }

    // The row's keys and text typed at the caret; the file on disk must then come to hold what a
    // whole write of the document gives. The caller returns when this fails.
    static void typeAndCompareWithAWholeWrite(WYSIWYGEditor *editor, const KeyRow &row, const QString &path,
                                              const MarkdownFileForm &form)
    {
        for (int key : row.keys)
            QTest::keyClick(editor, Qt::Key(key));
        QTest::keyClicks(editor, QString::fromUtf8(row.typed));
        const QString whole = FormattedDocumentBridge::referenceMarkdown(*editor->codec(), editor->document(), form);
        QTRY_COMPARE(contents(path), whole.toUtf8());
    }

    // A paragraph, a table of two equal rows (row gets one) whose cells read cell and their
    // column's number, a paragraph.
    static QByteArray wideTableBetweenParagraphs(int columns, const QByteArray &cell, QByteArray &row)
    {
        QByteArray head = "|", rule = "|";
        row = "|";
        for (int c = 0; c < columns; ++c) {
            head += " h" + QByteArray::number(c) + " |";
            rule += " --- |";
            row += cell + QByteArray::number(c) + " |";
        }
        return "Before.\n\n" + head + "\n" + rule + "\n" + row + "\n" + row + "\n\nAfter.\n";
    }

    // The file opened in the formatted editor under these limits, laid out and painted.
    WYSIWYGEditor *openLaidOut(const QString &path, const QByteArray &bytes, const FormattingLimits &limits)
    {
        writeFile(path, bytes);
        FormattingLimits::setCurrentForTesting(limits);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        if (!QTest::qWaitFor([&] { return m_area->formattedEditor() && !m_area->formattedEditor()->isFilling(); }))
            return nullptr;
        WYSIWYGEditor *editor = m_area->formattedEditor();
        auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
        if (!QTest::qWaitFor([&] { return !layout->isLayoutPending(); }))
            return nullptr;
        editor->viewport()->repaint();
        return editor;
    }

    static int positionOf(WYSIWYGEditor *editor, const QString &text)
    {
        return int(editor->document()->toPlainText().indexOf(text));
    }

    static void cursor(WYSIWYGEditor *editor, int position)
    {
        QTextCursor c = editor->textCursor();
        c.setPosition(position);
        editor->setTextCursor(c);
    }
};

QTEST_MAIN(TestHugeInputs)
#include "tst_hugeinputs.moc"
