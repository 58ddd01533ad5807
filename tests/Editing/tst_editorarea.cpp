/*
 * Drives EditorAreaView the way a user would, through state inherited from EditorAreaTest
 * (m_state, m_area, m_dir, showArea and closeArea). It sets the active file on the workspace
 * state, clicks toolbar and selector buttons and types keys. It then checks the page shown, the
 * editors present and the exact bytes written to disk. Many tests run the formatted and raw
 * editors side by side and check that keys in either pane reach the file and the other pane. This
 * includes keys typed while an editor is still filling or while the raw pane catches up in slices.
 * init clears the stored view mode and font size, and a few tests lengthen the autosave delay and
 * set it back at the end.
 */
#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "App/ContentView.h"
#include "Editing/EditorAreaView.h"
#include "Editing/EditorControlToolbar.h"
#include "Editing/FindBar.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/ThemePicker.h"
#include "Editing/ViewModeSelector.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/Settings.h"
#include "Markdown/StyledTextDocument.h"
#include "WidgetKit/AppTheme.h"
#include "WidgetKit/Color.h"
#include "Workspace/WorkspaceState.h"
#include "support/EditorAreaTest.h"
#include "support/TestHome.h"

#include <QApplication>
#include <QSplitter>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTest>
#include <QScopeGuard>
#include <QScrollBar>
#include <QToolButton>

#include <cmath>
#include <utime.h>

namespace {
// Reads the whole file, or returns '<missing>' if it cannot be opened, for comparing with what the
// editor saved.
QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

void writeAged(const QString &path, const QByteArray &bytes, int secondsAgo = 0)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    file.close();
    // With secondsAgo at zero the file keeps the time its write gave it. Otherwise both times move
    // that many seconds back, so the conflict tests see a file changed since it was loaded.
    if (secondsAgo) {
        struct utimbuf times {};
        times.actime = times.modtime = ::time(nullptr) - secondsAgo;
        ::utime(QFile::encodeName(path).constData(), &times);
    }
}

// Keyboard focus as a user gives it: the window active, then the widget.
bool giveFocus(QWidget *widget)
{
    // The window must be active before setFocus can give the widget keyboard focus, so the wait
    // comes first; false is returned if either step fails within its timeout.
    widget->window()->activateWindow();
    if (!QTest::qWaitForWindowActive(widget->window()))
        return false;
    widget->setFocus(Qt::MouseFocusReason);
    return QTest::qWaitFor([&] { return QApplication::focusWidget() == widget; }, 2000);
}

// Collects, in posting order, the payload map of each spied notification with the given name; each
// spy entry holds the name at index 0 and the map at index 1.
QList<QVariantMap> posted(const QSignalSpy &spy, const QString &name)
{
    QList<QVariantMap> result;
    for (const auto &args : spy)
        if (args.at(0).toString() == name)
            result.append(args.at(1).toMap());
    return result;
}
} // namespace

class TestEditorArea : public EditorAreaTest {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpOnce()); }

    void init()
    {
        // Clearing the stored view mode and font size makes each test start from the defaults;
        // tests that need a mode set it themselves.
        Settings::shared().remove(ViewModes::SettingsKey);
        Settings::shared().remove(EditorFontSize::SettingsKey);
        QVERIFY(showArea());
    }

    void cleanup() { QVERIFY(closeArea()); }

    void stateTable()
    {
        QCOMPARE(m_area->page(), EditorAreaView::Page::empty);
        const QString path = m_dir->filePath("later.md");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        // The page switches to opening at once, before any read returns; because the file does not
        // exist yet, the read fails and the page moves to failed.
        QCOMPARE(m_area->page(), EditorAreaView::Page::opening);
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::failed);
        auto *retry = m_area->findChild<QPushButton *>("tryAgainButton");
        QVERIFY(retry && retry->isVisible());

        writeFile(path, "# Title\n");
        // Try again reads the file, which now exists, and passes through opening on the way to
        // editing.
        QTest::mouseClick(retry, Qt::LeftButton);
        QCOMPARE(m_area->page(), EditorAreaView::Page::opening);
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        QVERIFY(m_area->formatToolbar()->isVisible());
        QVERIFY(m_area->formatToolbar()->isEnabled());
        QVERIFY(m_area->formattedEditor()); // editor mode by default

        // Clearing the active file shows the empty page at once, with no intermediate state.
        m_state->setActiveFileURL(std::nullopt);
        QCOMPARE(m_area->page(), EditorAreaView::Page::empty);
        // A held text is shown at once when the file is active again.
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QCOMPARE(m_area->page(), EditorAreaView::Page::editing);
    }

    void viewModesFollowTheDocumentKind()
    {
        const QString md = m_dir->filePath("a.md");
        const QString txt = m_dir->filePath("b.txt");
        writeFile(md, "text");
        writeFile(txt, "text");
        // Split is stored before a plain-text file opens. That file offers only plainText, but the
        // stored choice must stay untouched for the Markdown file that follows.
        Settings::shared().setValue(ViewModes::SettingsKey, "split");
        m_state->setActiveFileURL(QUrl::fromLocalFile(txt));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        QTRY_COMPARE(m_area->availableViewModes(), QList<ViewMode>{ViewMode::plainText});
        QVERIFY(m_area->rawEditor());
        // For a plain-text file the raw editor's identity ends in '-plain-text-editor', and no
        // format toolbar is shown.
        QVERIFY(m_area->rawEditor()->identity().endsWith("-plain-text-editor"));
        QVERIFY(!m_area->formatToolbar()->isVisible());
        QCOMPARE(Settings::shared().string(ViewModes::SettingsKey), QStringLiteral("split"));

        m_state->setActiveFileURL(QUrl::fromLocalFile(md));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        // Back on the Markdown file, the stored split applies again and both panes appear in the
        // splitter.
        QCOMPARE(m_area->currentViewMode(), ViewMode::split);
        QVERIFY(m_area->splitter() && m_area->rawEditor() && m_area->formattedEditor());
        // Each pane keeps a minimum width of at least 200 pixels, so neither can be squeezed away.
        QVERIFY(m_area->rawEditor()->minimumWidth() >= 200 && m_area->formattedEditor()->minimumWidth() >= 200);

        // Choosing a mode in the bar stores it; an unknown stored value reads as editor.
        ViewModeSelector *selector = m_area->controlBar()->viewModeSelector();
        // A Markdown file offers exactly three modes, and the names editor, rawMarkdown and split
        // are used to pick them below.
        QCOMPARE(selector->buttons().size(), 3);
        QTest::mouseClick(selector->button("rawMarkdown"), Qt::LeftButton);
        QCOMPARE(Settings::shared().string(ViewModes::SettingsKey), QStringLiteral("rawMarkdown"));
        QVERIFY(m_area->rawEditor() && !m_area->formattedEditor());
        Settings::shared().setValue(ViewModes::SettingsKey, "nonsense");
        QCOMPARE(m_area->currentViewMode(), ViewMode::editor);
    }

    // A switch of view mode keeps the caret where the user was working, in every direction, and
    // its line in view: the next key lands there in the file on disk.
    void aModeSwitchKeepsTheCaret()
    {
        // Sixty paragraphs make the text taller than the view, so where the caret sits on screen
        // and how the view scrolls both matter.
        QByteArray bytes = "# Notes\n";
        for (int n = 1; n <= 60; ++n)
            bytes += "\nParagraph " + QByteArray::number(n) + " has **bold " + QByteArray::number(n)
                     + "** and [a link](http://example.com/" + QByteArray::number(n) + ") and more text "
                     + QByteArray::number(n) + ".\n";
        const QString path = m_dir->filePath("caret.md");
        writeFile(path, bytes);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        ViewModeSelector *selector = m_area->controlBar()->viewModeSelector();

        // The steps run in order, each starting from the mode the previous step chose, so the
        // editor clicked must exist in that mode. The third step, for example, clicks the
        // formatted editor after the second chose editor mode.
        struct Step {
            const char *editor; // the editor clicked: "formatted" or "raw"
            QString before;     // the caret is put just before this text
            const char *mode;   // then this mode is chosen
            QString typed;
        };
        // Each 'before' text occurs once in the file and in both editors. 'more text 3.' with its
        // period is not a prefix of 'more text 30.', and 'old 45' matches inside 'bold 45' whether
        // or not the asterisks are shown.
        const QList<Step> steps = {
            {"formatted", "more text 3.", "rawMarkdown", "X"},
            {"raw", "link](http://example.com/30)", "editor", "Y"},
            {"formatted", "old 45", "split", "Z"},
            {"formatted", "Paragraph 50 ", "editor", "W"},
            {"formatted", "more text 58", "split", "V"},
            {"raw", "text 12.", "rawMarkdown", "U"},
            {"raw", "Paragraph 2 ", "split", "T"},
        };
        QByteArray expected = bytes;
        for (const Step &step : steps) {
            const QString row = QStringLiteral("%1 before '%2' to %3").arg(step.editor, step.before, step.mode);
            const bool formatted = qstrcmp(step.editor, "formatted") == 0;
            QAbstractScrollArea *from = formatted ? static_cast<QAbstractScrollArea *>(m_area->formattedEditor())
                                                  : m_area->rawEditor();
            QVERIFY2(from, qPrintable(row));
            QTextDocument *document = formatted ? m_area->formattedEditor()->document() : m_area->rawEditor()->document();
            // find returns the match as a selection, and the caret goes to the start of it, so the
            // typed text lands just before the match.
            const QTextCursor found = document->find(step.before);
            QVERIFY2(!found.isNull(), qPrintable(row));
            QTextCursor at(document);
            at.setPosition(found.selectionStart());
            // Brought to the middle of the view as the user scrolls there, then clicked.
            QRect caret;
            if (formatted) {
                WYSIWYGEditor *editor = m_area->formattedEditor();
                editor->setTextCursor(at);
                editor->ensureCursorVisible();
                QScrollBar *bar = editor->verticalScrollBar();
                // Scrolls by the distance from the caret's line to the middle of the viewport, as
                // a user would before clicking; ensureCursorVisible alone scrolls only as far as
                // needed.
                bar->setValue(bar->value() + editor->cursorRect(at).center().y() - editor->viewport()->height() / 2);
                caret = editor->cursorRect(at);
            } else {
                m_area->rawEditor()->setTextCursor(at);
                m_area->rawEditor()->centerCursor();
                caret = m_area->rawEditor()->cursorRect(at);
            }
            // Clicking at the caret's own point leaves it in place but makes it a real user
            // placement, and the mode button is clicked right after.
            QTest::mouseClick(from->viewport(), Qt::LeftButton, {}, caret.center());
            QTest::mouseClick(selector->button(step.mode), Qt::LeftButton);
            // After the switch, focus must be in one of the shown editors, and the typed keys go
            // to whichever one has it.
            QWidget *typing = QApplication::focusWidget();
            QVERIFY2(typing == m_area->rawEditor() || typing == m_area->formattedEditor(), qPrintable(row));
            // The caret's line is in view in every editor shown, near the height it had.
            // (Near the end of the text, as near as the view scrolls.)
            const auto keptInView = [&](QAbstractScrollArea *editor, QRect now) {
                const QScrollBar *bar = editor->verticalScrollBar();
                // off is how far the caret's line moved vertically from its height before the
                // switch. Up to two line heights counts as kept. A larger move is accepted only
                // when the scroll bar is already at the end it would have to move toward.
                const int off = now.top() - caret.top();
                return editor->viewport()->rect().contains(now.center())
                       && (std::abs(off) <= 2 * now.height() || (off > 0 && bar->value() == bar->maximum())
                           || (off < 0 && bar->value() == 0));
            };
            if (WYSIWYGEditor *editor = m_area->formattedEditor())
                QTRY_VERIFY2(keptInView(editor, editor->cursorRect()), qPrintable(row));
            if (MarkdownEditor *editor = m_area->rawEditor())
                QTRY_VERIFY2(keptInView(editor, editor->cursorRect()), qPrintable(row));
            QTest::keyClicks(typing, step.typed);
            // The typed text goes into the expected bytes at the first match of the step's text,
            // the same spot as the caret.
            const qsizetype place = expected.indexOf(step.before.toUtf8());
            QVERIFY2(place >= 0, qPrintable(row));
            expected.insert(place, step.typed.toUtf8());
            // Waits up to 10 seconds for the file to hold exactly the expected bytes, so every
            // earlier insertion is checked again at each step.
            QTRY_COMPARE_WITH_TIMEOUT(contents(path), expected, 10000);
        }
    }

    // Into an editor that is still filling its text, the caret goes once the text is in, and keys
    // typed meanwhile land there.
    void aModeSwitchCarriesTheCaretIntoALoadingEditor()
    {
        QByteArray bytes = "# Long\n";
        for (int n = 1; n <= 2000; ++n)
            bytes += "\nParagraph " + QByteArray::number(n) + " has **bold** and [a link](http://example.com/"
                     + QByteArray::number(n) + ") and more text " + QByteArray::number(n) + ".\n";
        // 2000 paragraphs, more than 150 KiB, so the editor switched to is still filling when the
        // key arrives, as the check below requires.
        QVERIFY(bytes.size() > 150 * 1024);
        const QString path = m_dir->filePath("long.md");
        writeFile(path, bytes);
        // Starts in raw mode and waits until that editor has finished filling, so the first switch
        // goes into a formatted editor that is still loading.
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        QTRY_VERIFY(m_area->rawEditor() && !m_area->rawEditor()->isFilling());
        ViewModeSelector *selector = m_area->controlBar()->viewModeSelector();
        QByteArray expected = bytes;

        const QList<std::pair<QString, const char *>> steps = {{"more text 1700.", "editor"}, {"text 1900.", "rawMarkdown"}};
        for (const auto &[before, mode] : steps) {
            // The editor clicked is whichever the previous step left: the raw editor for the first
            // step and the formatted one for the second.
            const bool formatted = m_area->formattedEditor() != nullptr;
            QAbstractScrollArea *from = formatted ? static_cast<QAbstractScrollArea *>(m_area->formattedEditor())
                                                  : m_area->rawEditor();
            QTextDocument *document = formatted ? m_area->formattedEditor()->document() : m_area->rawEditor()->document();
            QTextCursor at(document);
            at.setPosition(document->find(before).selectionStart());
            QRect caret;
            if (formatted) {
                m_area->formattedEditor()->setTextCursor(at);
                m_area->formattedEditor()->ensureCursorVisible();
                caret = m_area->formattedEditor()->cursorRect(at);
            } else {
                m_area->rawEditor()->setTextCursor(at);
                m_area->rawEditor()->ensureCursorVisible();
                caret = m_area->rawEditor()->cursorRect(at);
            }
            QTest::mouseClick(from->viewport(), Qt::LeftButton, {}, caret.center());
            QTest::mouseClick(selector->button(mode), Qt::LeftButton);
            // Typed at once, while the new editor fills.
            const bool filling = m_area->formattedEditor() ? m_area->formattedEditor()->isFilling()
                                                          : m_area->rawEditor()->isFilling();
            // The new editor must still be filling when the key is typed; otherwise the step would
            // not exercise the loading case.
            QVERIFY2(filling, mode);
            // The key goes to whatever has focus and must land at the carried caret once the text
            // is in.
            QTest::keyClicks(QApplication::focusWidget(), "Q");
            expected.insert(expected.indexOf(before.toUtf8()), "Q");
            // Allows 20 seconds, because the long text must finish loading before the edit reaches
            // disk.
            QTRY_COMPARE_WITH_TIMEOUT(contents(path), expected, 20000);
            if (WYSIWYGEditor *editor = m_area->formattedEditor())
                QTRY_VERIFY2(editor->viewport()->rect().contains(editor->cursorRect().center()), mode);
            if (MarkdownEditor *editor = m_area->rawEditor())
                QTRY_VERIFY2(editor->viewport()->rect().contains(editor->cursorRect().center()), mode);
        }
    }

    // Every character of the file survives a load and an edit elsewhere, byte for byte.
    void rawEditorKeepsEveryCharacter_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("crlf") << QByteArray("one\r\ntwo\r\n");
        QTest::newRow("cr") << QByteArray("one\rtwo\r");
        // The row's name lists what these bytes hold: mixed CR LF, CR and LF endings plus
        // characters that must come back byte for byte.
        QTest::newRow("mixed, nbsp, separators") << QByteArray("a\r\nb\rc\nd\xc2\xa0" "e\xe2\x80\xa8" "f\xe2\x80\xa9g");
        QTest::newRow("bom") << QByteArray("\xef\xbb\xbfhead\r\n");
    }
    void rawEditorKeepsEveryCharacter()
    {
        QFETCH(QByteArray, bytes);
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("keep.md");
        writeFile(path, bytes);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        MarkdownEditor *editor = m_area->rawEditor();
        QVERIFY(editor);
        // Caret at the start and a single key: the file must be the old bytes with 'z' inserted,
        // with nothing else rewritten.
        editor->setFocus();
        QTextCursor cursor = editor->textCursor();
        cursor.movePosition(QTextCursor::Start);
        editor->setTextCursor(cursor);
        QTest::keyClick(editor, Qt::Key_Z);
        // With a leading byte-order mark, its three bytes stay first and the 'z' follows them.
        QTRY_COMPARE(contents(path), bytes.startsWith("\xef\xbb\xbf") ? QByteArray("\xef\xbb\xbfz") + bytes.mid(3)
                                                                       : QByteArray("z") + bytes);
        // Enter takes the file's usual ending.
        if (bytes.startsWith("one\r\n")) {
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_COMPARE(contents(path), QByteArray("z\r\none\r\ntwo\r\n"));
        }
    }

    void editsFromElsewhereReachTheRawEditorIncrementally()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("inc.md");
        writeFile(path, "alpha\r\nbeta\r\ngamma");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        MarkdownEditor *editor = m_area->rawEditor();
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(3);
        editor->setTextCursor(cursor);
        // contentsChange carries position, characters removed and characters added, so the spy
        // shows how much of the raw document was touched.
        QSignalSpy undoable(editor->document(), &QTextDocument::contentsChange);
        // Replaces model characters 7 to 10, 'beta', after 'alpha' and its two-character CR LF,
        // directly on the shared document.
        m_area->document()->replace(7, 4, "BETA"); // another editor's edit
        QCOMPARE(undoable.size(), 1);
        // One change that adds fewer than 10 characters means the raw editor patched the word
        // instead of resetting its whole text.
        QVERIFY(undoable.first().at(2).toInt() < 10); // not the whole text
        // In the editor each CR LF is a single block break, shown as U+2029 in the raw text, while
        // the file keeps CR LF.
        QCOMPARE(editor->document()->toRawText(), QStringLiteral("alpha\u2029BETA\u2029gamma"));
        // The caret at 3 lies before the edit, so it stays where it was.
        QCOMPARE(editor->textCursor().position(), 3);
        QTRY_COMPARE(contents(path), QByteArray("alpha\r\nBETA\r\ngamma"));
    }

    // The first key in the formatted editor writes the whole file in the codec's form; the raw
    // editor beside it takes only the lines that changed, keeping the rest of its blocks.
    void theFirstFormattedKeyChangesOnlyTheRawLinesThatDiffer()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "split");
        const QString path = m_dir->filePath("forms.md");
        QByteArray bytes;
        for (int i = 0; i < 120; ++i)
            bytes += "Paragraph " + QByteArray::number(i) + " says a little more than nothing.\n\n* one\n* two\n\n";
        // 120 repeats of a paragraph and a two-item list; chop removes one of the two final
        // newlines so the text ends with a single one.
        bytes.chop(1);
        writeFile(path, bytes);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        WYSIWYGEditor *formatted = m_area->formattedEditor();
        MarkdownEditor *raw = m_area->rawEditor();
        QVERIFY(formatted && raw);
        QTRY_VERIFY(!formatted->isFilling() && !formatted->isReadOnly());
        QTRY_COMPARE(raw->document()->toPlainText(), QString::fromUtf8(bytes));
        // Blocks far from the first list and from the edit, marked to tell them from new ones.
        const QTextBlock kept = raw->document()->findBlockByNumber(5 * 60);
        QVERIFY(kept.text().startsWith("Paragraph 60 "));
        // The marker is lost if the raw editor replaces this block, so finding it at the end shows
        // the block was kept.
        QTextBlock(kept).setUserState(4242);
        QTextCursor rawCaret = raw->textCursor();
        rawCaret.setPosition(kept.position() + 3);
        raw->setTextCursor(rawCaret);

        typeAtTheFirstLineEnd(formatted, Qt::Key_Exclam);
        if (QTest::currentTestFailed())
            return;

        // The first formatted key rewrites every '* ' item as '- ', and the '!' goes after '
        // nothing.' (9 characters) of paragraph 0, where the formatted caret sits.
        QByteArray expected = QByteArray(bytes).replace("* ", "- ");
        expected.insert(expected.indexOf(" nothing.") + 9, '!');
        QTRY_COMPARE(contents(path), expected);
        QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(expected));
        QCOMPARE(raw->document()->findBlockByNumber(5 * 60).userState(), 4242);
        // The raw caret stays 3 characters into the kept block.
        QCOMPARE(raw->textCursor().position(), kept.position() + 3);
    }

    // A file the codec writes otherwise in many lines: the first formatted key rewrites them (from
    // the normal form a worker made after the load), and the raw pane takes that in the
    // background, in slices, while both panes are typed into.
    void typingInBothPanesWhileTheRawPaneCatchesUp()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "split");
        // Seven lines per slice make the raw pane's catch-up take many steps, so keys can arrive
        // mid-sync; the guard resets the value to 0 when the test returns.
        MarkdownEditor::setSyncSliceLinesForTesting(7);
        const auto unslice = qScopeGuard([] { MarkdownEditor::setSyncSliceLinesForTesting(0); });
        const QByteArray bytes = otherFormText();
        // The first pass types in both panes during the catch-up; the second pass undoes the whole
        // rewrite from the raw pane.
        for (const bool undo : {false, true}) {
            const QString path = m_dir->filePath(undo ? "otherform-undo.md" : "otherform.md");
            WYSIWYGEditor *formatted = nullptr;
            MarkdownEditor *raw = nullptr;
            openInBothPanes(path, bytes, formatted, raw);
            if (QTest::currentTestFailed())
                return;
            // The raw caret at the end of paragraph 60.
            const QTextBlock line = raw->document()->findBlockByNumber(7 * 60);
            QVERIFY(line.text().startsWith("Paragraph 60 "));
            QTextCursor rawCaret = raw->textCursor();
            // length counts the block's trailing separator, so subtracting one puts the caret at
            // the end of the line.
            rawCaret.setPosition(line.position() + line.length() - 1);
            raw->setTextCursor(rawCaret);

            typeAtTheFirstLineEnd(formatted, Qt::Key_Exclam);
            if (QTest::currentTestFailed())
                return;
            // The codec's form turns '+ ' items into '- ' and '* * *' rules into '---', and the
            // '!' goes after the 6-character ' more.' of paragraph 0.
            QByteArray expected = QByteArray(bytes).replace("+ ", "- ").replace("* * *", "---");
            expected.insert(expected.indexOf(" more.") + 6, '!');
            if (undo) {
                // Undo is tried only after the raw pane has caught up; then a single Ctrl+Z in it
                // must bring the original bytes back on disk and in the pane.
                QTRY_VERIFY(!raw->isSyncing());
                QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(expected));
                // The whole rewrite is one step in the raw pane's undo.
                QVERIFY(giveFocus(raw));
                QTest::keyClick(raw, Qt::Key_Z, Qt::ControlModifier);
                QTRY_COMPARE(contents(path), bytes);
                QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(bytes));
                continue;
            }
            // Keys in both panes while the raw pane is still behind.
            QVERIFY(raw->isSyncing());
            // 'XY' goes at the raw caret at the end of paragraph 60, and '?' goes after the
            // formatted '!', both while the sync is still running.
            QTest::keyClicks(raw, "XY");
            QTest::keyClick(formatted, Qt::Key_Question);
            QVERIFY(raw->isSyncing());
            expected.insert(expected.indexOf("!") + 1, '?');
            const QByteArray paragraph60 = "Paragraph 60 says *a little* more.";
            // The raw keys land at the end of paragraph 60's source line, after its emphasis
            // markers.
            expected.insert(expected.indexOf(paragraph60) + paragraph60.size(), "XY");
            QTRY_VERIFY(!raw->isSyncing());
            QTRY_COMPARE(contents(path), expected);
            QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(expected));
            // And once it has caught up, in turn again.
            QTest::keyClick(raw, Qt::Key_Z);
            QTest::keyClick(formatted, Qt::Key_Period);
            // 'z' follows the raw pane's 'XY', and '.' follows the formatted '!?'.
            expected.insert(expected.indexOf("XY") + 2, 'z');
            expected.insert(expected.indexOf("!?") + 2, '.');
            QTRY_COMPARE(contents(path), expected);
            QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(expected));
            // The formatted pane shows the line without its emphasis markers, with all three
            // formatted keys at its end.
            QCOMPARE(formatted->document()->findBlockByNumber(0).text(), QStringLiteral("Paragraph 0 says a little more.!?."));
            QVERIFY(formatted->document()->toPlainText().contains("Paragraph 60 says a little more.XYz"));
        }
    }

    // Keys in the raw pane first leave the formatted side holding the text as typed; its first key
    // then writes the codec's form throughout, the raw keys kept where they were.
    void typingInTheRawPaneFirstThenInBoth()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "split");
        const QByteArray bytes = otherFormText();
        const QString path = m_dir->filePath("otherform-rawfirst.md");
        WYSIWYGEditor *formatted = nullptr;
        MarkdownEditor *raw = nullptr;
        openInBothPanes(path, bytes, formatted, raw);
        if (QTest::currentTestFailed())
            return;

        // Raw keys at the end of paragraph 60 and of the last one: the file keeps its form.
        QVERIFY(giveFocus(raw));
        const auto typeAtEndOf = [&](int block, const QString &keys) {
            const QTextBlock line = raw->document()->findBlockByNumber(block);
            QTextCursor c = raw->textCursor();
            c.setPosition(line.position() + line.length() - 1);
            raw->setTextCursor(c);
            QTest::keyClicks(raw, keys);
        };
        // 7 * 299 is block 2093, the line of paragraph 299, the last one.
        typeAtEndOf(7 * 299, "W");
        typeAtEndOf(7 * 60, "XY");
        QByteArray expected = bytes;
        // lastIndexOf finds paragraph 299's ' more.'. The file keeps its '+ ' items and '* * *'
        // rules, since only raw keys have been typed so far.
        expected.insert(expected.lastIndexOf(" more.") + 6, 'W');
        const QByteArray paragraph60 = "Paragraph 60 says *a little* more.";
        expected.insert(expected.indexOf(paragraph60) + paragraph60.size(), "XY");
        QTRY_COMPARE(contents(path), expected);

        // The first formatted key writes the codec's form throughout.
        typeAtTheFirstLineEnd(formatted, Qt::Key_Exclam);
        if (QTest::currentTestFailed())
            return;
        // Now the codec's form applies throughout, and the raw insertions 'W' and 'XY' are kept.
        expected.replace("+ ", "- ").replace("* * *", "---");
        expected.insert(expected.indexOf(" more.") + 6, '!');
        QTRY_COMPARE(contents(path), expected);
        QTRY_VERIFY(!raw->isSyncing());
        QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(expected));

        // Then in turn again.
        QVERIFY(giveFocus(raw));
        QTest::keyClick(raw, Qt::Key_Z);
        QVERIFY(giveFocus(formatted));
        QTest::keyClick(formatted, Qt::Key_Period);
        expected.insert(expected.indexOf("XY") + 2, 'z');
        // ' more.!' is paragraph 0's line after the earlier '!', so the '.' goes after it.
        expected.insert(expected.indexOf(" more.!") + 7, '.');
        QTRY_COMPARE(contents(path), expected);
        QTRY_VERIFY(!raw->isSyncing());
        QCOMPARE(raw->document()->toPlainText(), QString::fromUtf8(expected));
        QVERIFY(formatted->document()->toPlainText().contains("Paragraph 60 says a little more.XYz"));
        QVERIFY(formatted->document()->toPlainText().contains("Paragraph 299 says a little more.W"));
    }

    void reloadClampsTheSelection()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("clamp.md");
        writeFile(path, "a long first text");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        MarkdownEditor *editor = m_area->rawEditor();
        QTextCursor cursor = editor->textCursor();
        // Selects 2 to 15 in 'a long first text'; the file is then rewritten as the 5-character
        // 'short', with an older time.
        cursor.setPosition(2);
        cursor.setPosition(15, QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);
        writeAged(path, "short", 100);
        // The external-update notification makes the area reload, and the selection is clipped to
        // 2..5, the end of the new text.
        NotificationCenter::instance().post(Notifications::FileDidUpdateExternally,
                                            {{Notifications::Key::Url, QUrl::fromLocalFile(path)}});
        QTRY_COMPARE(editor->toPlainText(), QStringLiteral("short"));
        QCOMPARE(editor->textCursor().selectionStart(), 2);
        QCOMPARE(editor->textCursor().selectionEnd(), 5);
    }

    void insertionTable_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("caret");
        // Expected carets: with no selection, bold puts the caret between the two marker pairs at
        // 4; with 'XY' selected, it goes after the closing '**' at 8.
        QTest::newRow("bold empty") << "bold" << "" << "ab****cd" << 4;
        QTest::newRow("bold word") << "bold" << "XY" << "ab**XY**cd" << 8;
        QTest::newRow("h1 mid line") << "h1" << "" << "ab# cd" << 4;
        QTest::newRow("codeBlock empty") << "codeBlock" << "" << "ab```\n\n```cd" << 6;
        // For a link with no selection, the caret goes inside the empty brackets at 3; with a
        // selection, it goes after the whole link at 11.
        QTest::newRow("link empty") << "link" << "" << "ab[](url)cd" << 3;
        QTest::newRow("link word") << "link" << "XY" << "ab[XY](url)cd" << 11;
        QTest::newRow("image empty") << "image" << "" << "ab![](url)cd" << 4;
        QTest::newRow("task") << "task" << "" << "ab- [ ] cd" << 8;
        QTest::newRow("hr drops selection") << "hr" << "XY" << "ab---cd" << 5;
        // The table replaces 'XY', and 59 is the 2 characters of 'ab' plus the 57-character table.
        QTest::newRow("table drops selection") << "table" << "XY"
                                               << "ab| Header 1 | Header 2 |\n| --- | --- |\n| Cell 1 | Cell 2 |cd" << 59;
        // An unknown type changes nothing, and -1 skips the caret check.
        QTest::newRow("unknown type") << "underline" << "XY" << "abXYcd" << -1;
    }
    void insertionTable()
    {
        QFETCH(QString, type);
        QFETCH(QString, selected);
        QFETCH(QString, expected);
        QFETCH(int, caret);
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("insert.md");
        // The file holds the selected text between 'ab' and 'cd', and the selection below covers
        // exactly that text.
        writeFile(path, ("ab" + selected + "cd").toUtf8());
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        MarkdownEditor *editor = m_area->rawEditor();
        QVERIFY(giveFocus(editor));
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(2);
        cursor.setPosition(2 + int(selected.size()), QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);
        // The insertion acts on the focused editor, which is why giveFocus runs above, and the
        // document text changes before post returns.
        NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, type}});
        QCOMPARE(m_area->document()->text(), expected);
        if (caret >= 0) {
            QVERIFY(!editor->textCursor().hasSelection());
            QCOMPARE(editor->textCursor().position(), caret);
        }
    }

    // Formats given with the toolbar's buttons are written so that the file, opened again,
    // shows them as they were: the bold between an italic and a code span stays bold.
    void formatsFromTheToolbarSurviveReopening()
    {
        const QString path = m_dir->filePath("formats.md");
        writeFile(path, "italic, code");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->page() == EditorAreaView::Page::editing && m_area->formattedEditor()
                    && !m_area->formattedEditor()->isFilling());
        WYSIWYGEditor *editor = m_area->formattedEditor();
        QVERIFY(giveFocus(editor));
        FormatToolbarView *toolbar = m_area->formatToolbar();
        const auto click = [&](const char *type) { QTest::mouseClick(toolbar->button(type), Qt::LeftButton); };
        const auto select = [&](int from, int count) {
            QTest::keyClick(editor, Qt::Key_Home);
            for (int i = 0; i < from; ++i)
                QTest::keyClick(editor, Qt::Key_Right);
            for (int i = 0; i < count; ++i)
                QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
        };
        // Ctrl+A and bold make all of 'italic, code' bold. Then italic goes on characters 0 to 5
        // and the code span on characters 8 to 11.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        click("bold");
        select(0, 6);
        click("italic");
        select(8, 4);
        click("codeInline");
        // Nested markers as written: the outer '**' encloses both the italic and the code span.
        QTRY_COMPARE(contents(path), QByteArray("***italic*, `code`**"));

        // Closing and showing the area again makes the file be read afresh.
        QVERIFY(closeArea());
        QVERIFY(showArea());
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_VERIFY(m_area->page() == EditorAreaView::Page::editing && m_area->formattedEditor()
                    && !m_area->formattedEditor()->isFilling());
        const StyledText shown = StyledTextDocument::read(m_area->formattedEditor()->document());
        QCOMPARE(shown.text(), QStringLiteral("italic, code"));
        const auto formats = [&](int at) {
            const TextAttributes &a = shown.attributesAt(at);
            return QStringLiteral("%1%2%3").arg(a.bold() ? "b" : "", a.italic() ? "i" : "", a.inlineCode() ? "c" : "");
        };
        // Offsets 0, 6, 7 and 8 sample the italic word, the comma, the space and the code span.
        QCOMPARE(formats(0), QStringLiteral("bi"));
        QCOMPARE(formats(6), QStringLiteral("b"));
        QCOMPARE(formats(7), QStringLiteral("b"));
        QCOMPARE(formats(8), QStringLiteral("bc"));
    }

    void onlyTheFocusedEditorActsButClearingReachesAll()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("focus.md");
        writeFile(path, "word");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        MarkdownEditor *editor = m_area->rawEditor();
        editor->selectAll();
        // The selection is made, then focus moves to the control bar, so the raw editor is not
        // focused when bold is posted.
        m_area->controlBar()->setFocus();
        QSignalSpy notes(&NotificationCenter::instance(), &NotificationCenter::notified);
        NotificationCenter::instance().post(Notifications::InsertMarkdownFormat, {{Notifications::Key::Type, "bold"}});
        // The unfocused editor ignores the insertion, and the text stays 'word'.
        QCOMPARE(m_area->document()->text(), QStringLiteral("word"));
        // Clearing reaches the editor even without focus, and leaves the caret at 0.
        NotificationCenter::instance().post(Notifications::ClearEditorTextSelection);
        QVERIFY(!editor->textCursor().hasSelection());
        QCOMPARE(editor->textCursor().position(), 0);
        // Selecting posts the selected source text; an empty selection posts no info.
        editor->selectAll();
        const QList<QVariantMap> selections = posted(notes, Notifications::EditorTextSelectionChanged);
        QVERIFY(!selections.isEmpty());
        QCOMPARE(selections.last().value("sourceText").toString(), QStringLiteral("word"));
        // The first selection posting, made when the selection was cleared, carries an empty map.
        QVERIFY(posted(notes, Notifications::EditorTextSelectionChanged).first().isEmpty());
    }

    void findBarSearchesAndWraps()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("find.md");
        // 'needle' occurs at 0 and at 11.
        writeFile(path, "needle hay needle");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        MarkdownEditor *editor = m_area->rawEditor();
        QVERIFY(giveFocus(editor));
        QTest::keyClick(editor, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(m_area->findBar()->isVisible());
        QTest::keyClicks(m_area->findBar()->field(), "needle");
        QTest::keyClick(m_area->findBar()->field(), Qt::Key_Return);
        QCOMPARE(editor->textCursor().selectionStart(), 0);
        QTest::keyClick(m_area->findBar()->field(), Qt::Key_Return);
        // Each Return in the field finds the next match after the current selection, here the one
        // at 11.
        QCOMPARE(editor->textCursor().selectionStart(), 11);
        QTest::keyClick(m_area->findBar()->field(), Qt::Key_Return); // wraps
        QCOMPARE(editor->textCursor().selectionStart(), 0);
        QTest::keyClick(m_area->findBar()->field(), Qt::Key_Escape);
        QVERIFY(!m_area->findBar()->isVisible());
    }

    void zoomBounds_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("notification");
        QTest::addColumn<double>("expected");
        // The rows name 17 as the size read when nothing is stored, so one step in gives 18 and
        // one step out gives 16.
        QTest::newRow("default in") << QVariant() << Notifications::ZoomInFont << 18.0;
        QTest::newRow("at 40 in") << QVariant(40.0) << Notifications::ZoomInFont << 40.0;
        QTest::newRow("at 10 out") << QVariant(10.0) << Notifications::ZoomOutFont << 10.0;
        QTest::newRow("45 in stays") << QVariant(45.0) << Notifications::ZoomInFont << 45.0;
        QTest::newRow("45 out") << QVariant(45.0) << Notifications::ZoomOutFont << 44.0;
        // A fractional size steps by whole points: 17.5 out gives 16.5.
        QTest::newRow("fraction") << QVariant(17.5) << Notifications::ZoomOutFont << 16.5;
        QTest::newRow("negative reads 17") << QVariant(-3.0) << Notifications::ZoomInFont << 18.0;
        QTest::newRow("nan reads 17") << QVariant(std::nan("")) << Notifications::ZoomOutFont << 16.0;
        QTest::newRow("text reads 17") << QVariant("big") << Notifications::ZoomInFont << 18.0;
    }
    void zoomBounds()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, notification);
        QFETCH(double, expected);
        // Rows without a stored value keep the setting as init cleared it.
        if (stored.isValid())
            Settings::shared().setValue(EditorFontSize::SettingsKey, stored);
        NotificationCenter::instance().post(notification);
        QCOMPARE(EditorFontSize::stored(), expected);
    }

    void controlBarButtonsAndTheme()
    {
        m_area->resize(1400, 700);
        const QString path = m_dir->filePath("sub/guide.md");
        QDir(m_dir->path()).mkpath("sub");
        writeFile(path, "x");
        // The file lies under the project, so the badge and tooltip show its path relative to the
        // project root.
        m_state->setProjects({ProjectReference{QUrl::fromLocalFile(m_dir->path())}});
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        EditorControlToolbar *bar = m_area->controlBar();
        QVERIFY(!bar->isCompact());
        QVERIFY(bar->fileInfo()->isBadgeShown());
        QCOMPARE(bar->fileInfo()->toolTip(), QStringLiteral("sub/guide.md"));

        Settings::shared().setValue(EditorFontSize::SettingsKey, 11.0);
        FontSizeAdjuster *size = bar->fontSizeAdjuster();
        QCOMPARE(size->labelText(), QStringLiteral("11pt"));
        // Two clicks from 11: the first gives 10, and the second leaves it at 10, while the minus
        // button stays enabled.
        QTest::mouseClick(size->minusButton(), Qt::LeftButton);
        QTest::mouseClick(size->minusButton(), Qt::LeftButton);
        QCOMPARE(EditorFontSize::stored(), 10.0);
        QVERIFY(size->minusButton()->isEnabled());
        QCOMPARE(bar->fontSizeAdjuster()->labelText(), QStringLiteral("10pt"));

        // The raw editor follows the theme, both ways (it sets its own colours, so the window's
        // new palette alone would leave its text light or dark).
        Settings::shared().setValue(ViewModes::SettingsKey, "split");
        QTRY_VERIFY(m_area->rawEditor());
        MarkdownEditor *raw = m_area->rawEditor();
        const auto rawColours = [raw] {
            return std::pair{raw->viewport()->palette().color(QPalette::Base), raw->palette().color(QPalette::Text)};
        };
        for (const char *theme : {"Dark", "Light", "Dark"}) {
            QTest::mouseClick(bar->themePicker()->button(theme), Qt::LeftButton);
            QCOMPARE(Settings::shared().string(AppThemes::SettingsKey), QString::fromLatin1(theme));
            QVERIFY(bar->themePicker()->button(theme)->isChecked());
            AppThemes::apply(AppThemes::stored()); // as the window does when the setting changes
            const QPalette applied = qstrcmp(theme, "Dark") == 0 ? AppThemes::darkPalette() : AppThemes::lightPalette();
            // For each switch, the raw editor's viewport base must match the theme's editor
            // background, and its text colour must match the theme's text colour.
            QTRY_COMPARE(rawColours(), (std::pair{Color::editorBackground(applied), applied.color(QPalette::Text)}));
        }
        // init does not clear the theme, so it is set back to System here.
        Settings::shared().setValue(AppThemes::SettingsKey, "System");
        AppThemes::apply(AppThemes::stored());
        Settings::shared().setValue(ViewModes::SettingsKey, "editor");

        // Narrow: compact row, no badge, icon-only segments, same tooltip.
        m_area->resize(520, 700);
        QTRY_VERIFY(bar->isCompact());
        QVERIFY(!bar->fileInfo()->isBadgeShown());
        QVERIFY(!bar->viewModeSelector()->showsLabels());
        QCOMPARE(bar->fileInfo()->toolTip(), QStringLiteral("sub/guide.md"));
        m_area->resize(1400, 700);
        QTRY_VERIFY(!bar->isCompact());
    }

    void switchingFilesSavesTheFileLeft()
    {
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        // A one-minute autosave delay means only the switch to b.md can have saved 'A1'.
        DocumentStore::shared().setAutosaveDelayForTesting(60000);
        const QString a = m_dir->filePath("a.md");
        const QString b = m_dir->filePath("b.md");
        writeFile(a, "A");
        writeFile(b, "B");
        m_state->setActiveFileURL(QUrl::fromLocalFile(a));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        m_area->rawEditor()->setFocus();
        QTest::keyClick(m_area->rawEditor(), Qt::Key_End);
        QTest::keyClick(m_area->rawEditor(), Qt::Key_1);
        m_state->setActiveFileURL(QUrl::fromLocalFile(b));
        QTRY_COMPARE(contents(a), QByteArray("A1"));
        // Back to A before B's read returns: A shows its held text at once.
        m_state->setActiveFileURL(QUrl::fromLocalFile(a));
        QCOMPARE(m_area->page(), EditorAreaView::Page::editing);
        QCOMPARE(m_area->rawEditor()->toPlainText(), QStringLiteral("A1"));
        DocumentStore::shared().setAutosaveDelayForTesting(20);
    }

    void newDocumentFlow_data()
    {
        QTest::addColumn<QString>("choice"); // cancel, inside, outside, failing
        QTest::newRow("cancelled") << "cancel";
        QTest::newRow("inside a project") << "inside";
        QTest::newRow("outside every project") << "outside";
        QTest::newRow("write fails") << "failing";
    }
    void newDocumentFlow()
    {
        QFETCH(QString, choice);
        const QUrl projectRoot = QUrl::fromLocalFile(m_dir->filePath("project"));
        QDir(m_dir->path()).mkpath("project");
        QDir(m_dir->path()).mkpath("elsewhere");
        m_state->setProjects({ProjectReference{projectRoot}});
        std::optional<QUrl> answer;
        if (choice == "inside")
            answer = QUrl::fromLocalFile(m_dir->filePath("project/New.md"));
        else if (choice == "outside")
            answer = QUrl::fromLocalFile(m_dir->filePath("elsewhere/New.md"));
        else if (choice == "failing")
            answer = QUrl::fromLocalFile(m_dir->filePath("missing/New.md"));
        // The chooser records the request and answers at once, with std::nullopt for the cancel
        // row.
        EditorAreaView::SaveRequest asked;
        m_area->setSaveChooser([&](QWidget *, const EditorAreaView::SaveRequest &request, auto done) {
            asked = request;
            done(answer);
        });
        QSignalSpy notes(&NotificationCenter::instance(), &NotificationCenter::notified);
        QTest::mouseClick(m_area->findChild<QPushButton *>("newDocumentButton"), Qt::LeftButton);
        QCOMPARE(asked.title, QStringLiteral("New Document"));
        QCOMPARE(asked.proposedName, QStringLiteral("Untitled.md"));
        // The dialog starts in the folder of the only project.
        QCOMPARE(asked.startFolder, m_dir->filePath("project"));

        if (choice == "cancel") {
            // One pass of the event loop lets queued work from the cancelled choice run before
            // checking that nothing opened.
            QTest::qWait(0);
            QVERIFY(!m_state->activeFileURL());
            QVERIFY(posted(notes, Notifications::ProjectFilesChanged).isEmpty());
            return;
        }
        if (choice == "failing") {
            QTRY_VERIFY(m_area->saveAlert());
            QCOMPARE(m_area->saveAlert()->windowTitle(), QStringLiteral("Couldn’t Save Document"));
            // The folder 'missing' does not exist, so the write fails, and the alert text starts
            // with the file name.
            QVERIFY2(m_area->saveAlert()->text().startsWith("New.md: "), qPrintable(m_area->saveAlert()->text()));
            QVERIFY(!m_state->activeFileURL());
            QCOMPARE(m_state->projects().size(), 1);
            return;
        }
        QTRY_COMPARE(m_state->activeFileURL(), answer);
        QCOMPARE(contents(answer->toLocalFile()), QByteArray(""));
        QCOMPARE(m_area->page(), EditorAreaView::Page::editing);
        QCOMPARE(m_state->openFiles().size(), 1);
        // A new file outside every project adds a second project; a file inside one does not.
        QCOMPARE(m_state->projects().size(), choice == "inside" ? 1 : 2);
        QCOMPARE(posted(notes, Notifications::ProjectFilesChanged).size(), 1);
    }

    void conflictAlertOffersTheChoice_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("keep my version") << true;
        QTest::newRow("reload from disk") << false;
    }
    void conflictAlertOffersTheChoice()
    {
        QFETCH(bool, keep);
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        const QString path = m_dir->filePath("both.md");
        writeFile(path, "base");
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        // The older time makes the next save see the file as changed since the load.
        writeAged(path, "theirs", 100);
        m_area->rawEditor()->setFocus();
        // 'm' typed at the start gives 'mbase', which the save refuses because the disk now holds
        // 'theirs'.
        QTest::keyClick(m_area->rawEditor(), Qt::Key_M);
        QTRY_VERIFY(m_area->saveAlert());
        QMessageBox *alert = m_area->saveAlert();
        QCOMPARE(alert->windowTitle(), QStringLiteral("Couldn’t Save Document"));
        QVERIFY2(alert->text().startsWith("both.md: "), qPrintable(alert->text()));
        QCOMPARE(contents(path), QByteArray("theirs"));
        if (keep) {
            alert->findChild<QPushButton *>("keepMyVersion")->click();
            QTRY_COMPARE(contents(path), QByteArray("mbase"));
            return;
        }
        alert->findChild<QPushButton *>("reloadFromDisk")->click();
        QMessageBox *confirm = nullptr;
        // Reload asks for confirmation first, and the typed text stays until the confirmation is
        // given.
        QTRY_VERIFY((confirm = m_area->findChild<QMessageBox *>("confirmReload")));
        QCOMPARE(m_area->document()->text(), QStringLiteral("mbase")); // nothing dropped before the word
        confirm->findChild<QPushButton *>("confirmReloadButton")->click();
        QTRY_COMPARE(m_area->rawEditor()->toPlainText(), QStringLiteral("theirs"));
        QVERIFY(!m_area->document()->hasUnsavedEdits());
    }

    // Not a check: with INKWRIGHT_SCREENSHOT_DIR set, writes one PNG per state of the pane in the
    // real main-window content, for looking at (run under a real display).
    void screenshots()
    {
        const QString out = qEnvironmentVariable("INKWRIGHT_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("INKWRIGHT_SCREENSHOT_DIR not set");
        QDir().mkpath(out);
        // Drops the area built by init so that the full ContentView is grabbed instead.
        m_area.reset();
        const QString root = m_dir->filePath("Field Notes");
        writeFile(root + "/guide.md", "# Field guide\r\n\r\nNotes from the **spring survey**, with a list:\r\n\r\n"
                                       "- Oak\u00a0trees along the ridge\r\n- [ ] Count the nests\r\n\r\n"
                                       "> Quiet mornings are best.\r\n\r\n```\r\nsurvey --area north\r\n```\r\n");
        writeFile(root + "/todo.txt", "Buy film\nCharge the recorder\n");
        ContentView view;
        view.resize(1440, 860);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.workspace()->setProjects({ProjectReference{QUrl::fromLocalFile(root)}});
        view.splitter()->setSizes({260, 800, 380});
        EditorAreaView *area = view.editorArea();
        const auto shot = [&](const QString &name) {
            QTest::qWait(120); // let layouts and paints settle before grabbing
            QVERIFY(view.grab().save(out + "/" + name + ".png"));
        };
        Settings::shared().setValue(AppThemes::SettingsKey, "Light");
        shot("01-empty");
        const QUrl guide = QUrl::fromLocalFile(root + "/guide.md");
        view.openFile(QUrl::fromLocalFile(root + "/missing.md"));
        // Grabbed at once, without the pause in shot, to catch the opening page before the read
        // fails.
        QVERIFY(view.grab().save(out + "/02-opening.png"));
        QTRY_COMPARE(area->page(), EditorAreaView::Page::failed);
        shot("03-failed");
        for (const char *mode : {"editor", "rawMarkdown", "split"}) {
            Settings::shared().setValue(ViewModes::SettingsKey, mode);
            view.openFile(guide);
            QTRY_COMPARE(area->page(), EditorAreaView::Page::editing);
            shot(QStringLiteral("04-editing-%1").arg(mode));
        }
        view.openFile(QUrl::fromLocalFile(root + "/todo.txt"));
        QTRY_COMPARE(area->page(), EditorAreaView::Page::editing);
        shot("05-editing-plainText");
        Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
        view.openFile(guide);
        QTRY_COMPARE(area->page(), EditorAreaView::Page::editing);
        area->rawEditor()->setFocus();
        QTest::keyClick(area->rawEditor(), Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(area->findBar()->field(), "survey");
        QTest::keyClick(area->findBar()->field(), Qt::Key_Return);
        shot("06-find-bar");
        Settings::shared().setValue(AppThemes::SettingsKey, "Dark");
        Settings::shared().setValue(ViewModes::SettingsKey, "split");
        shot("07-dark-split");
        view.splitter()->setSizes({350, 560, 530});
        shot("08-dark-compact");
        Settings::shared().setValue(AppThemes::SettingsKey, "Light");
        shot("09-light-compact");
        Settings::shared().setValue(AppThemes::SettingsKey, "System");
    }


private:
    // Three hundred paragraphs, each with a list and a rule the codec writes in another form.
    static QByteArray otherFormText()
    {
        // Each repeat is seven lines: paragraph, blank, two '+' items, blank, rule, blank. chop
        // then leaves a single final newline.
        QByteArray bytes;
        for (int i = 0; i < 300; ++i)
            bytes += "Paragraph " + QByteArray::number(i) + " says *a little* more.\n\n+ one\n+ two\n\n* * *\n\n";
        bytes.chop(1);
        return bytes;
    }

    // Writes the file, opens it in split mode and waits until both panes hold all of it.
    void openInBothPanes(const QString &path, const QByteArray &bytes, WYSIWYGEditor *&formatted,
                         MarkdownEditor *&raw)
    {
        writeFile(path, bytes);
        m_state->setActiveFileURL(QUrl::fromLocalFile(path));
        QTRY_COMPARE(m_area->page(), EditorAreaView::Page::editing);
        formatted = m_area->formattedEditor();
        raw = m_area->rawEditor();
        QVERIFY(formatted && raw);
        QTRY_VERIFY(!formatted->isFilling() && !formatted->isReadOnly() && !raw->isFilling());
        // Waits until the raw pane holds the file exactly, so block numbers match the repeats from
        // here on.
        QTRY_COMPARE(raw->document()->toPlainText(), QString::fromUtf8(bytes));
    }

    // A key at the end of the formatted editor's first line, the editor focused first.
    void typeAtTheFirstLineEnd(WYSIWYGEditor *formatted, Qt::Key key)
    {
        QVERIFY(giveFocus(formatted));
        QTextCursor cursor = formatted->textCursor();
        // Start, then end of block, puts the caret right after paragraph 0's text.
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::EndOfBlock);
        formatted->setTextCursor(cursor);
        QTest::keyClick(formatted, key);
    }
};

// QTEST_MAIN rather than the GUI-less form, since these tests create widgets.
QTEST_MAIN(TestEditorArea)
#include "tst_editorarea.moc"
