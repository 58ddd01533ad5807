// Figures of the editor pane: opening a 10 MB file in the raw editor (longest main-thread stall),
// a raw-mode keystroke on 10 MB (keystroke -> model updated) and switching between two open
// 1 MB files (to the first painted frame); "split" gives split mode at 10 MB (the first key in
// each pane, then typing in turn). The reference lines do the same with a bare
// QPlainTextEdit filled in one go (the whole-text path).

#include "Foundation/LargeAllocations.h"
#include "BenchTiming.h"

#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "Editing/EditorAreaView.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/ViewMode.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/Settings.h"
#include "Workspace/WorkspaceState.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>
#include <vector>

namespace {

QByteArray generate(qsizetype size)
{
    static const char *const lines[] = {
        "# Heading of a section\n", "Some paragraph text with *emphasis*, **strong** and `code` in it.\n",
        "- a list item\n", "  - a nested item with [a link](https://example.com)\n", "1. numbered\n",
        "> a quote line\n", "```\ncode block line\n```\n", "| a | b |\n| --- | --- |\n| 1 | 2 |\n",
        "- [ ] a task\n", "\n", "Text with a footnote[^1] and a [ref][r].\n", "[r]: https://example.org\n"};
    QByteArray out;
    out.reserve(size + 128);
    for (int i = 0; out.size() < size; ++i)
        out += lines[i % (sizeof lines / sizeof *lines)];
    return out;
}

// Runs the event loop until done() holds, recording the longest gap between timer ticks.
template <typename Done>
double longestStallMs(Done done, int timeoutMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticker.start(1);
    while (!done() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    }
    return longest / 1e6;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * values.size()))];
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

// The same kinds of lines, but most of them in a form the codec writes otherwise ('*' emphasis,
// '+' bullets, '*' rules): the first formatted edit rewrites a line in two.
QByteArray generateOtherForm(qsizetype size)
{
    static const char *const lines[] = {
        "# Heading of a section\n\n", "Some paragraph text with *emphasis* and `code` in it.\n\n",
        "+ a list item with *stress*\n+ another item\n\n", "A paragraph *leaning* twice, *here* too.\n\n",
        "* * *\n\n", "> a quote with *emphasis*\n\n"};
    QByteArray out;
    out.reserve(size + 128);
    for (int i = 0; out.size() < size; ++i)
        out += lines[i % (sizeof lines / sizeof *lines)];
    return out;
}

// Runs the event loop for ms milliseconds.
void runFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Split mode at 10 MB: the first key in the formatted editor (it writes the whole file in the
// codec's form, which the raw side takes), then typing in turn in both panes; the first key in
// the raw editor; the same edits in a bare QPlainTextEdit as the reference.
// only: with "mixed" or "other" one file, with "formatted" or "raw" one first key.
void splitRows(const QString &dir, const QByteArray &only)
{
    Settings::shared().setValue(ViewModes::SettingsKey, "split");
    for (const auto &[label, bytes] : {std::pair{"mixed constructs", generate(10 * 1024 * 1024)},
                                       std::pair{"codec form differs in most lines", generateOtherForm(10 * 1024 * 1024)}}) {
        const bool other = bytes.startsWith("# Heading of a section\n\n");
        if ((only.contains("mixed") && other) || (only.contains("other") && !other))
            continue;
        std::printf("split mode, 10 MB, %s\n", label);
        for (const bool rawFirst : {false, true}) {
            if ((only.contains("formatted") && rawFirst) || (only.contains("raw") && !rawFirst))
                continue;
            // What the last case left to free goes before this one is timed.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            runFor(500);
            const QString path = dir + (rawFirst ? "/split-raw-" : "/split-formatted-") + QString::number(bytes.size()) + ".md";
            writeFile(path, bytes);
            WorkspaceState state;
            EditorAreaView area(&state);
            area.resize(1400, 800);
            area.show();
            area.activateWindow();
            if (!QTest::qWaitForWindowActive(&area))
                std::printf("  (the window did not become active)\n");
            state.setActiveFileURL(QUrl::fromLocalFile(path));
            longestStallMs([&] {
                return area.page() == EditorAreaView::Page::editing && area.rawEditor() && area.formattedEditor()
                    && !area.rawEditor()->isFilling() && !area.formattedEditor()->isFilling();
            });
            runFor(1500); // what the load hands back in the background
            MarkdownEditor *raw = area.rawEditor();
            WYSIWYGEditor *formatted = area.formattedEditor();
            OpenDocument *document = area.document();
            int editPosition = 0, editRemoved = 0, editAdded = 0;
            const QMetaObject::Connection watch =
                QObject::connect(document, &OpenDocument::edited, &area, [&](int p, int r, int a, const QObject *) {
                if (r > editRemoved) {
                    editPosition = p;
                    editRemoved = r;
                    editAdded = a;
                }
            });
            const QString before = document->content().toString();
            const auto sameText = [&] {
                return raw->document()->toPlainText() == document->content().toString();
            };
            // One key into an editor, its time until the key click returns.
            const auto key = [](QWidget *editor, std::vector<double> &times) {
                QElapsedTimer timer;
                timer.start();
                QTest::keyClick(editor, Qt::Key_E);
                times.push_back(timer.nsecsElapsed() / 1e6);
            };
            // The end of a paragraph of prose in the middle (not a definition line, whose change
            // restyles every link that uses it).
            const auto middleProse = [](QTextDocument *document) {
                QTextBlock block = document->findBlock(document->characterCount() / 2);
                while (block.next().isValid() && !block.text().startsWith(QLatin1String("Some paragraph")))
                    block = block.next();
                QTextCursor c(block);
                c.movePosition(QTextCursor::EndOfBlock);
                return c;
            };
            std::vector<double> first;
            double firstStall = 0;
            {
                GapWatch gaps;
                if (rawFirst) {
                    raw->setTextCursor(middleProse(raw->document()));
                    raw->setFocus();
                    key(raw, first);
                } else {
                    formatted->setTextCursor(middleProse(formatted->document()));
                    formatted->setFocus();
                    key(formatted, first);
                }
                QElapsedTimer settle;
                settle.start();
                while (settle.elapsed() < 1500)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                firstStall = gaps.longestMs();
            }
            QObject::disconnect(watch);
            const QString afterFirst = document->content().toString();
            std::printf("  first key in the %s editor: %.1f ms to return, longest main-thread stall %.1f ms (target <= 50); "
                        "its largest model change %d -> %d characters\n",
                        rawFirst ? "raw" : "formatted", first.front(), firstStall, editRemoved, editAdded);
            // Typing in turn: 20 keys in the formatted pane, 20 in the raw one, twice, 30 ms apart.
            std::vector<double> typed;
            std::vector<double> typedFormatted, typedRaw;
            double typingStall = 0;
            {
                GapWatch gaps;
                for (int round = 0; round < 2; ++round) {
                    formatted->setFocus();
                    for (int i = 0; i < 20; ++i) {
                        key(formatted, typedFormatted);
                        runFor(30);
                    }
                    raw->setFocus();
                    for (int i = 0; i < 20; ++i) {
                        key(raw, typedRaw);
                        runFor(30);
                    }
                }
                runFor(500);
                typingStall = gaps.longestMs();
            }
            longestStallMs([&] { return !raw->isSyncing(); });
            typed = typedFormatted;
            typed.insert(typed.end(), typedRaw.begin(), typedRaw.end());
            std::printf("  typing in turn in both panes: key p50 %.2f ms, max %.2f ms (formatted %.2f, raw %.2f), "
                        "longest main-thread stall %.1f ms; panes alike: %s\n",
                        percentile(typed, 0.5), percentile(typed, 1.0), percentile(typedFormatted, 1.0),
                        percentile(typedRaw, 1.0), typingStall, sameText() ? "yes" : "NO");
            if (!rawFirst) {
                // Ctrl+A then Bold from the toolbar, with the formatted editor focused.
                formatted->setFocus();
                GapWatch gaps;
                QElapsedTimer timer;
                timer.start();
                QTest::keyClick(formatted, Qt::Key_A, Qt::ControlModifier);
                QTest::mouseClick(area.formatToolbar()->button("bold"), Qt::LeftButton);
                const double returned = timer.nsecsElapsed() / 1e6;
                longestStallMs([&] { return !formatted->isApplyingCommand() && !raw->isSyncing(); }, 120000);
                const double done = timer.nsecsElapsed() / 1e6;
                runFor(300);
                std::printf("  Ctrl+A then Bold: %.1f ms to return, both panes done in %.0f ms, longest main-thread "
                            "stall %.1f ms; panes alike: %s\n",
                            returned, done, gaps.longestMs(), sameText() ? "yes" : "NO");
            }
            document->saveNow();
            if (rawFirst)
                continue;
            // Reference: a bare QPlainTextEdit holding the same text takes the largest model change
            // as one replace, then keys.
            QPlainTextEdit bare;
            bare.resize(700, 800);
            bare.show();
            bare.setPlainText(before);
            const QString &after = afterFirst;
            QElapsedTimer timer;
            timer.start();
            QTextCursor c(bare.document());
            c.setPosition(editPosition);
            c.setPosition(editPosition + editRemoved, QTextCursor::KeepAnchor);
            c.insertText(after.mid(editPosition, editAdded));
            bare.repaint();
            const double replaceMs = timer.nsecsElapsed() / 1e6;
            bare.setFocus();
            std::vector<double> bareKeys;
            for (int i = 0; i < 40; ++i)
                key(&bare, bareKeys);
            std::printf("  reference: bare QPlainTextEdit takes the same change as one replace in %.1f ms; "
                        "its keys p50 %.2f ms, max %.2f ms\n",
                        replaceMs, percentile(bareKeys, 0.5), percentile(bareKeys, 1.0));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    keepLargeAllocationsMapped(); // as the application does, before anything large is allocated
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    Settings::shared().reload();
    Settings::shared().setValue(ViewModes::SettingsKey, "rawMarkdown");
    DocumentStore::shared().setAutosaveDelayForTesting(300);
    // "split" runs only the split-mode rows.
    if (argc > 1 && QByteArray(argv[1]) == "split") {
        splitRows(home.path(), argc > 2 ? QByteArray(argv[2]) : QByteArray());
        return 0;
    }

    const QString big = home.filePath("big.md");
    const QByteArray bigBytes = generate(10 * 1024 * 1024);
    writeFile(big, bigBytes);
    const QString one = home.filePath("one.md");
    const QString two = home.filePath("two.md");
    writeFile(one, generate(1024 * 1024));
    writeFile(two, generate(1024 * 1024));

    std::printf("editor pane (raw mode), %.1f MB file\n", bigBytes.size() / 1048576.0);

    // Reference: the whole text into a bare QPlainTextEdit at once.
    {
        QPlainTextEdit bare;
        bare.resize(900, 700);
        bare.show();
        const QString text = QString::fromUtf8(bigBytes);
        QElapsedTimer timer;
        timer.start();
        bare.setPlainText(text);
        bare.repaint();
        std::printf("  reference: setPlainText 10 MB into QPlainTextEdit: %.1f ms stall\n", timer.nsecsElapsed() / 1e6);
        QTextCursor cursor = bare.textCursor();
        cursor.setPosition(int(text.size() / 2));
        bare.setTextCursor(cursor);
        bare.setFocus();
        std::vector<double> keys;
        for (int i = 0; i < 100; ++i) {
            QElapsedTimer key;
            key.start();
            QTest::keyClick(&bare, Qt::Key_A);
            keys.push_back(key.nsecsElapsed() / 1e6);
        }
        std::printf("  reference: keystroke in bare QPlainTextEdit, 10 MB: p50 %.2f ms, p95 %.2f ms\n",
                    percentile(keys, 0.5), percentile(keys, 0.95));
    }

    WorkspaceState state;
    EditorAreaView area(&state);
    area.resize(1000, 800);
    area.show();
    area.activateWindow();
    if (!QTest::qWaitForWindowActive(&area))
        std::printf("  (the window did not become active)\n");
    QCoreApplication::processEvents();

    // Opening 10 MB.
    {
        QElapsedTimer timer;
        timer.start();
        double firstScreen = -1;
        state.setActiveFileURL(QUrl::fromLocalFile(big));
        const double stall = longestStallMs([&] {
            if (firstScreen < 0 && area.page() == EditorAreaView::Page::editing && area.rawEditor()) {
                area.repaint();
                firstScreen = timer.nsecsElapsed() / 1e6;
            }
            return area.rawEditor() && !area.rawEditor()->isFilling();
        });
        std::printf("  open 10 MB in raw mode: first screen %.1f ms, whole text in %.1f ms, longest main-thread stall %.1f ms (target <= 50)\n",
                    firstScreen, timer.nsecsElapsed() / 1e6, stall);
    }

    // Keystrokes on 10 MB: key click -> model updated.
    {
        MarkdownEditor *editor = area.rawEditor();
        OpenDocument *document = area.document();
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(editor->document()->characterCount() / 2);
        editor->setTextCursor(cursor);
        editor->setFocus();
        std::vector<double> keys;
        for (int i = 0; i < 300; ++i) {
            const quint64 before = document->revision();
            QElapsedTimer key;
            key.start();
            QTest::keyClick(editor, Qt::Key_A);
            keys.push_back(key.nsecsElapsed() / 1e6);
            if (document->revision() == before)
                std::printf("  (a keystroke did not reach the model)\n");
            if (i % 20 == 19)
                QCoreApplication::processEvents(); // let autosaves run now and then, as in real typing
        }
        std::printf("  raw keystroke -> model updated, 10 MB: p50 %.2f ms, p95 %.2f ms (target p95 <= 16)\n",
                    percentile(keys, 0.5), percentile(keys, 0.95));
        document->saveNow();
    }

    // Switching between two open 1 MB files.
    {
        state.setActiveFileURL(QUrl::fromLocalFile(one));
        longestStallMs([&] { return area.rawEditor() && !area.rawEditor()->isFilling() && area.page() == EditorAreaView::Page::editing; });
        state.setActiveFileURL(QUrl::fromLocalFile(two));
        longestStallMs([&] { return area.rawEditor() && !area.rawEditor()->isFilling() && area.page() == EditorAreaView::Page::editing; });
        std::vector<double> switches;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer timer;
            timer.start();
            state.setActiveFileURL(QUrl::fromLocalFile(i % 2 ? two : one));
            area.repaint();
            switches.push_back(timer.nsecsElapsed() / 1e6);
            longestStallMs([&] { return area.rawEditor() && !area.rawEditor()->isFilling(); });
        }
        std::printf("  switch between two open 1 MB files -> first painted frame: median %.1f ms, max %.1f ms (target <= 50)\n",
                    percentile(switches, 0.5), percentile(switches, 1.0));
    }
    return 0;
}
