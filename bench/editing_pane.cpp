// Figures of the editor pane: opening a 10 MB file in the raw editor (longest main-thread stall),
// a raw-mode keystroke on 10 MB (keystroke -> model updated) and switching between two open
// 1 MB files (to the first painted frame). The reference lines do the same with a bare
// QPlainTextEdit filled in one go (the whole-text path).

#include "Foundation/LargeAllocations.h"
#include "BenchTiming.h"

#include "Documents/DocumentStore.h"
#include "Documents/OpenDocument.h"
#include "Editing/EditorAreaView.h"
#include "Editing/MarkdownEditor.h"
#include "Editing/ViewMode.h"
#include "Foundation/Settings.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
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
