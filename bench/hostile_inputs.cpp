// Inputs that used to freeze the window: a 5 MB line with no line break (raw and formatted
// editor), a table of 5,000 columns (formatted editor) and a 100 MB file (formatted editor asked
// for). Each row prints the time until the document is shown and until all of it is in, the
// longest gap of a 5 ms main-thread timer meanwhile (how long the window would not answer), the
// time of a keystroke (key press to painted view) and the growth of the resident memory. Before
// each row, a bare Qt widget takes the same text (QPlainTextEdit::setPlainText, and
// QTextEdit::setPlainText for the formatted rows) as the reference of the same run.
//
// In the formatted editor the wide row's caret (a Markdown offset) lands in the paragraph after
// the table; that row then also types into the middle column's cell, printed on a line of its own.
//
// long-layout measures the formatted editor's layout and key handling alone on the 5 MB line: the
// editor shows a bare QTextDocument holding the line, with no Markdown behind it.
//
// links-line and links-paragraph (formatted editor asked for) take as many bytes (--long-mb) with
// a link about every 100 characters, in one line or in one paragraph of 100-character lines.
//
//   hostile_inputs [--rows=long-raw,long-formatted,long-layout,links-line,links-paragraph,wide,huge] [--long-mb=5] [--columns=5000]
//                  [--huge-mb=100] [--limit-s=300] [--keys=20] [--no-reference] [--formatted-anyway]
//                  [--table-rows=2]
//
// The references run in a child process of this one (--reference-of=FILE,MODE,CARET): a bare
// QPlainTextEdit leaves gigabytes of freed small blocks in the heap, into which the editor's
// growing arrays would then be placed and copied, a cost no use of the application has.
//
// --formatted-anyway lifts the limits above which a document opens in the raw editor, to
// measure the formatted editor itself.

#include "Foundation/LargeAllocations.h"
#include "BenchTiming.h"

#include "Documents/DocumentStore.h"
#include "Documents/FormattingLimits.h"
#include "Documents/OpenDocument.h"
#include "Editing/EditorAreaView.h"
#include "Editing/EditorControlToolbar.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/ViewMode.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/Settings.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

namespace {

struct Figures {
    double shownMs = -1; // the document is on screen
    double totalMs = -1; // all of it is in (-1: not within the limit)
    double freezeMs = 0;
    long rssGrowthMb = 0;
    double keyMedianMs = -1;
    double keyMaxMs = -1;
};

int limitMs = 300000;

// Runs start, then the event loop until done() holds, with a 5 ms timer watching the gaps.
void watch(Figures &figures, const std::function<void()> &start, const std::function<bool()> &shown,
           const std::function<bool()> &done)
{
    const long rssBefore = residentKb();
    GapWatch gaps;
    QElapsedTimer wall;
    wall.start();
    bool started = false;
    QTimer::singleShot(0, [&] {
        start();
        started = true;
    });
    while (wall.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!started)
            continue;
        if (figures.shownMs < 0 && shown())
            figures.shownMs = wall.nsecsElapsed() / 1e6;
        if (figures.shownMs >= 0 && done()) {
            figures.totalMs = wall.nsecsElapsed() / 1e6;
            break;
        }
    }
    // Layout and painting of what came in count too.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    figures.freezeMs = gaps.longestMs();
    figures.rssGrowthMb = (residentKb() - rssBefore) / 1024;
}

// Keystrokes at the caret, each timed from the key press to the painted view.
void typeKeys(Figures &figures, QWidget *editor, QWidget *viewport, int count)
{
    std::vector<double> keys;
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < count && all.elapsed() < limitMs; ++i) {
        QElapsedTimer key;
        key.start();
        QTest::keyClick(editor, i % 5 == 4 ? Qt::Key_Space : Qt::Key_X);
        viewport->repaint();
        keys.push_back(key.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents();
    }
    if (keys.empty())
        return;
    figures.keyMaxMs = *std::max_element(keys.begin(), keys.end());
    std::sort(keys.begin(), keys.end());
    figures.keyMedianMs = keys[keys.size() / 2];
}

void print(const char *what, const Figures &f)
{
    char total[32];
    if (f.totalMs < 0)
        std::snprintf(total, sizeof total, "> %d s", limitMs / 1000);
    else
        std::snprintf(total, sizeof total, "%.0f ms", f.totalMs);
    std::printf("  %-44s shown %7.0f ms, all in %9s, freeze %7.1f ms, key p50 %7.2f ms max %7.2f ms, RSS +%ld MB\n",
                what, f.shownMs, total, f.freezeMs, f.keyMedianMs, f.keyMaxMs, f.rssGrowthMb);
    std::fflush(stdout);
}

template <typename Edit>
void reference(const char *what, const QString &text, int caret, int keys)
{
    Figures f;
    Edit edit;
    edit.resize(1000, 800);
    edit.show();
    QCoreApplication::processEvents();
    bool set = false;
    watch(
        f,
        [&] {
            edit.setPlainText(text);
            edit.viewport()->repaint();
            set = true;
        },
        [&] { return set; }, [&] { return set; });
    QTextCursor cursor = edit.textCursor();
    cursor.setPosition(std::min(caret, edit.document()->characterCount() - 1));
    edit.setTextCursor(cursor);
    edit.setFocus();
    typeKeys(f, &edit, edit.viewport(), keys);
    print(what, f);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

QByteArray longLine(qsizetype size)
{
    static const QByteArray words = "lorem ipsum dolor sit amet, *consectetur* adipiscing elit, sed do eiusmod tempor ";
    QByteArray out;
    out.reserve(size + words.size());
    while (out.size() < size)
        out += words;
    out.truncate(size);
    return out;
}

// A link about every 100 characters, in one line or in one paragraph of 100-character lines.
QByteArray linkedText(qsizetype size, bool lines)
{
    QByteArray out;
    out.reserve(size + 128);
    for (int i = 0; out.size() < size; ++i)
        out += "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod [tempor " + QByteArray::number(i)
            + "](https://example.com/p" + QByteArray::number(i) + ")" + (lines ? "\n" : " ");
    out.truncate(size);
    return out;
}

QByteArray wideTable(int columns, int bodyRows)
{
    QByteArray head = "|", rule = "|", row = "|";
    for (int c = 0; c < columns; ++c) {
        head += " h" + QByteArray::number(c) + " |";
        rule += " --- |";
        row += " c" + QByteArray::number(c) + " |";
    }
    return "A table:\n\n" + head + "\n" + rule + "\n" + (row + "\n").repeated(bodyRows) + "\nAfter it.\n";
}

QByteArray hugeFile(qsizetype size)
{
    static const char *const lines[] = {"# Heading of a section\n",
                                        "Some paragraph text with *emphasis*, **strong** and `code` in it.\n",
                                        "- a list item\n", "1. numbered\n", "> a quote line\n", "\n",
                                        "Plain text of a paragraph that goes on for a while, as prose does.\n", "\n"};
    QByteArray out;
    out.reserve(size + 128);
    for (int i = 0; out.size() < size; ++i)
        out += lines[i % (sizeof lines / sizeof *lines)];
    return out;
}

struct Row {
    QString name;
    QString file;
    QByteArray bytes;
    ViewMode mode;
    int caret; // where keys are typed, in the text
    // The formatted editor also takes keys after this text (a cell of the wide table), printed
    // on a line of their own.
    QString alsoAfter = {};
};

void inkwright(const char *what, const Row &row, int keys)
{
    Settings::shared().setValue(ViewModes::SettingsKey, ViewModes::rawValue(row.mode));
    WorkspaceState state;
    auto area = std::make_unique<EditorAreaView>(&state);
    area->resize(1000, 800);
    area->show();
    QCoreApplication::processEvents();
    Figures f;
    const auto editorReady = [&]() -> QWidget * {
        if (area->page() != EditorAreaView::Page::editing)
            return nullptr;
        if (area->rawEditor())
            return area->rawEditor();
        return area->formattedEditor();
    };
    watch(
        f, [&] { state.setActiveFileURL(QUrl::fromLocalFile(row.file)); },
        [&] {
            if (QWidget *editor = editorReady()) {
                area->repaint();
                return editor->isVisible();
            }
            return false;
        },
        [&] {
            if (area->rawEditor())
                return !area->rawEditor()->isFilling();
            if (WYSIWYGEditor *editor = area->formattedEditor()) {
                auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
                return !editor->isFilling() && !(layout && layout->isLayoutPending());
            }
            return false;
        });
    QWidget *editor = editorReady();
    if (!editor) {
        print(what, f);
        return;
    }
    auto *scroll = static_cast<QAbstractScrollArea *>(editor);
    if (area->rawEditor()) {
        QTextCursor cursor = area->rawEditor()->textCursor();
        cursor.setPosition(std::min(row.caret, area->rawEditor()->document()->characterCount() - 1));
        area->rawEditor()->setTextCursor(cursor);
    } else {
        QTextCursor cursor = area->formattedEditor()->textCursor();
        cursor.setPosition(std::min(row.caret, area->formattedEditor()->document()->characterCount() - 1));
        area->formattedEditor()->setTextCursor(cursor);
    }
    editor->setFocus();
    if (f.totalMs >= 0)
        typeKeys(f, editor, scroll->viewport(), keys);
    print(what, f);
    const QString note = area->controlBar()->note();
    if (!note.isEmpty())
        std::printf("  %-44s control bar says \"%s\" (%s editor)\n", "", qPrintable(note),
                    area->rawEditor() ? "raw" : "formatted");
    if (WYSIWYGEditor *formatted = area->formattedEditor(); formatted && !row.alsoAfter.isEmpty() && f.totalMs >= 0) {
        const QTextCursor found = formatted->document()->find(row.alsoAfter);
        if (!found.isNull()) {
            QTextCursor cursor = formatted->textCursor();
            cursor.setPosition(found.selectionEnd());
            formatted->setTextCursor(cursor);
            Figures cell = f;
            typeKeys(cell, formatted, formatted->viewport(), keys);
            print(qPrintable(QStringLiteral("  the same, keys after \"%1\"").arg(row.alsoAfter)), cell);
        }
    }
    if (OpenDocument *document = area->document())
        document->saveNow();
    state.setActiveFileURL(std::nullopt);
    QCoreApplication::processEvents();
}

void layoutOnly(const Row &row, int keys)
{
    Figures f;
    WYSIWYGEditor editor;
    editor.setReadOnly(false);
    editor.resize(1000, 800);
    editor.show();
    QCoreApplication::processEvents();
    const QString text = QString::fromUtf8(row.bytes);
    bool set = false;
    watch(
        f,
        [&] {
            editor.document()->setPlainText(text);
            editor.viewport()->repaint();
            set = true;
        },
        [&] { return set; }, [&] { return set; });
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(std::min(row.caret, editor.document()->characterCount() - 1));
    editor.setTextCursor(cursor);
    editor.setFocus();
    typeKeys(f, &editor, editor.viewport(), keys);
    print("inkwright: formatted editor, layout alone", f);
}

} // namespace

int main(int argc, char **argv)
{
    keepLargeAllocationsMapped(); // as the application does, before anything large is allocated
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    Settings::shared().reload();

    QStringList rows = {"long-raw", "long-formatted", "links-line", "links-paragraph", "wide", "huge"};
    double longMb = 5, hugeMb = 100;
    int columns = 5000, tableRows = 2, keys = 20;
    bool withReference = true;
    QString referenceOf;
    for (const QString &arg : app.arguments().mid(1)) {
        const QString value = arg.section(u'=', 1);
        if (arg.startsWith(u"--rows="))
            rows = value.split(u',');
        else if (arg.startsWith(u"--long-mb="))
            longMb = value.toDouble();
        else if (arg.startsWith(u"--huge-mb="))
            hugeMb = value.toDouble();
        else if (arg.startsWith(u"--columns="))
            columns = value.toInt();
        else if (arg.startsWith(u"--table-rows="))
            tableRows = value.toInt();
        else if (arg.startsWith(u"--limit-s="))
            limitMs = value.toInt() * 1000;
        else if (arg.startsWith(u"--keys="))
            keys = value.toInt();
        else if (arg.startsWith(u"--reference-of="))
            referenceOf = value;
        else if (arg == u"--no-reference")
            withReference = false;
        else if (arg == u"--formatted-anyway")
            FormattingLimits::setCurrentForTesting({std::numeric_limits<qsizetype>::max(),
                                                    std::numeric_limits<qsizetype>::max(),
                                                    std::numeric_limits<int>::max()});
    }
    if (!referenceOf.isEmpty()) {
        // The child: the bare Qt references of one row, then nothing else.
        const QStringList parts = referenceOf.split(u',');
        QFile file(parts.value(0));
        if (parts.size() != 3 || !file.open(QIODevice::ReadOnly))
            return 1;
        const QString text = QString::fromUtf8(file.readAll());
        const int caret = parts[2].toInt();
        reference<QPlainTextEdit>("bare Qt: QPlainTextEdit::setPlainText", text, caret, keys);
        if (parts[1] == u"textedit")
            reference<QTextEdit>("bare Qt: QTextEdit::setPlainText", text, caret, keys);
        return 0;
    }
    std::printf("targets: shown within 2000 ms, no freeze over 100 ms, a keystroke within 16 ms; "
                "100 MB within 8x its size in memory\n\n");

    // Warms up fonts and the editors.
    {
        const QString small = home.filePath("warm.md");
        writeFile(small, "# Warm\n\nup\n");
        inkwright("(warm-up)", Row{"warm", small, {}, ViewMode::editor, 3}, 1);
        std::printf("\n");
    }

    for (const QString &name : rows) {
        Row row;
        row.name = name;
        if (name == u"long-raw" || name == u"long-formatted" || name == u"long-layout") {
            row.bytes = longLine(qsizetype(longMb * 1024 * 1024));
            row.mode = name == u"long-raw" ? ViewMode::rawMarkdown : ViewMode::editor;
            row.caret = int(row.bytes.size() / 2);
        } else if (name == u"links-line" || name == u"links-paragraph") {
            row.bytes = linkedText(qsizetype(longMb * 1024 * 1024), name == u"links-paragraph");
            row.mode = ViewMode::editor;
            row.caret = int(row.bytes.size() / 2);
        } else if (name == u"wide") {
            row.bytes = wideTable(columns, tableRows);
            row.mode = ViewMode::editor;
            row.caret = int(row.bytes.indexOf("c2500 |") + 2);
            if (row.caret < 2)
                row.caret = int(row.bytes.size() / 2);
            row.alsoAfter = QStringLiteral("c%1").arg(columns / 2);
        } else if (name == u"huge") {
            row.bytes = hugeFile(qsizetype(hugeMb * 1024 * 1024));
            row.mode = ViewMode::editor;
            row.caret = 100;
        } else {
            std::printf("unknown row %s\n", qPrintable(name));
            continue;
        }
        row.file = home.filePath(name + QStringLiteral(".md"));
        writeFile(row.file, row.bytes);
        std::printf("%s: %.1f MB%s\n", qPrintable(name), row.bytes.size() / 1048576.0,
                    name == u"wide" ? qPrintable(QStringLiteral(", %1 columns").arg(columns)) : "");
        std::fflush(stdout);
        if (withReference) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            const bool textEdit = row.mode == ViewMode::editor && name != u"huge";
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--reference-of=%1,%2,%3")
                             .arg(row.file, textEdit ? QStringLiteral("textedit") : QStringLiteral("plain"))
                             .arg(row.caret),
                         QStringLiteral("--keys=%1").arg(keys), QStringLiteral("--limit-s=%1").arg(limitMs / 1000)});
            child.waitForFinished(-1);
        }
        if (name == u"long-layout")
            layoutOnly(row, keys);
        else
            inkwright(row.mode == ViewMode::editor ? "inkwright: formatted editor asked for" : "inkwright: raw editor",
                      row, keys);
        std::printf("\n");
        QFile::remove(row.file);
    }
    return 0;
}
