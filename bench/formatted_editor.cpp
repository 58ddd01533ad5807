// Formatted editor figures: a keystroke, a checklist toggle and a block command over 100
// paragraphs, each until the open document holds the new Markdown, on generated 1 MB and 10 MB
// documents that mix every construct.
//
//   formatted_editor                      prints the figures (offscreen unless DISPLAY is set)
//   formatted_editor --window FILE        shows the toolbar and the editor over FILE, prints the pid
//       [--dark] [--size N] [--width W] [--height H] [--shot PNG] [--toolbar-shot PNG]
//       [--scroll F]                     with --shot: scrolled to F (0..1) of the way down
//                                         with --shot: saves a picture of the window and quits
//   formatted_editor --parse [MB]         times the loader's worker parse alone (default 10 MB)

#include "Foundation/LargeAllocations.h"
#include "Documents/OpenDocument.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/WYSIWYGEditor.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/MarkdownLoader.h"
#include "Markdown/MarkdownRichTextCodec.h"
#include "WidgetKit/AppTheme.h"
#include "BenchDocuments.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Returns generated Markdown for the requested size in bytes; both the timed runs and the
// parse-only mode take their text from here.
QString generated(qsizetype bytes)
{
    return mixedMarkdown(bytes);
}

OpenDocument *openFile(const QString &path)
{
    // Spins the event loop in waits of up to 50 ms until the document reports loaded or failed, so
    // callers get a document that has finished either way and must look at its state themselves.
    OpenDocument *document = OpenDocument::open(QUrl::fromLocalFile(path));
    document->load();
    while (!document->isLoaded() && document->state() != OpenDocument::State::failed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return document;
}

void typeKey(QWidget *widget, Qt::Key key, const QString &text)
{
    // sendEvent delivers synchronously, so the editor has handled both press and release before
    // this returns, and a timer around the call measures the whole handling.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

void click(QWidget *widget, const QPoint &point)
{
    // The press carries LeftButton in the held-buttons state and the release carries NoButton, as
    // a real mouse does after letting go; the global position is derived from the widget-local
    // point.
    const QPointF global = widget->mapToGlobal(QPointF(point));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(point), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(point), global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

// The main thread's CPU time in ms: the machine is shared, so wall time alone says little.
double threadCpuMs()
{
    // Per-thread CPU clock, converted to milliseconds: tv_sec 2 and tv_nsec 500000 give 2000.5 ms.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Median and 95th percentile of one series, in milliseconds.
struct Figures {
    double p50;
    double p95;
};

// Takes the series by value so that sorting leaves the caller's vector in run order.
Figures percentiles(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    // Picks the sample at round(q × (n − 1)), clamped to the last index: with 30 runs, q = 0.95
    // gives 27.55 + 0.5 → index 28 and q = 0.5 gives index 15, both in the sorted list.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

void report(const char *what, const char *size, const std::vector<double> &ms, double target,
            const std::vector<double> &cpu = {})
{
    const Figures f = percentiles(ms);
    std::printf("%-44s %-6s p50 %9.2f ms  p95 %9.2f ms  (target p95 <= %g ms, %zu runs)", what, size, f.p50, f.p95,
                target, ms.size());
    // The CPU column is printed only for series that were timed with threadCpuMs.
    if (!cpu.empty()) {
        const Figures c = percentiles(cpu);
        std::printf("  cpu p50 %.2f p95 %.2f ms", c.p50, c.p95);
    }
    std::printf("\n");
    std::fflush(stdout);
}

void measure(const QString &dir, qsizetype bytes, const char *label, int runs, double target)
{
    // One file per size in the temporary directory; the inner scope closes the QFile so the text
    // is fully written before openFile reads it.
    const QString path = dir + QStringLiteral("/bench_%1.md").arg(bytes);
    {
        QFile file(path);
        // If the file cannot be created, this size is skipped without any output.
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(generated(bytes).toUtf8());
    }
    QElapsedTimer timer;
    timer.start();
    // The timer started above covers writing nothing but the open and load, which is printed as
    // the file read time.
    OpenDocument *document = openFile(path);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *editor = new WYSIWYGEditor(&window);
    layout->addWidget(editor);
    window.resize(1000, 800);
    window.show();
    // Open: until the first screen shows and until the editor takes keys, with the longest time
    // the event loop was held up meanwhile.
    qint64 lastTurn = timer.elapsed();
    qint64 longestStall = 0;
    QTimer turns;
    turns.setInterval(0);
    // A zero-interval timer fires once per event-loop turn, so the gap between two firings is how
    // long the loop was held up; the largest gap is kept.
    QObject::connect(&turns, &QTimer::timeout, &turns, [&] {
        longestStall = std::max(longestStall, timer.elapsed() - lastTurn);
        lastTurn = timer.elapsed();
    });
    const qint64 modelReady = timer.elapsed();
    // The timer restarts here, so lastTurn is reset to 0 to match; longestStall starts at the
    // duration of setDocumentModel, because that call blocks the loop before the turn timer runs.
    timer.restart();
    lastTurn = 0;
    editor->setDocumentModel(document);
    longestStall = timer.elapsed();
    turns.start();
    qint64 firstScreen = -1;
    while (editor->isReadOnly()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        // An empty QTextDocument still counts one character, its final paragraph separator, so
        // more than one means some text has been filled in.
        if (firstScreen < 0 && editor->document()->characterCount() > 1)
            firstScreen = timer.elapsed();
    }
    turns.stop();
    // If the editor became editable before any text was seen, the first screen is counted at that
    // same moment.
    if (firstScreen < 0)
        firstScreen = timer.elapsed();
    editor->setFocus();
    std::printf("open into the formatted editor              %-6s first screen %6lld ms, editable %6lld ms, "
                "longest stall %5lld ms (file read %lld ms)\n",
                label, firstScreen, qint64(timer.elapsed()), longestStall, modelReady);
    {
        // Reference, same run: Qt alone holding the same text as plain blocks, set in one call.
        QTextDocument bare;
        bare.setUndoRedoEnabled(false);
        QElapsedTimer fill;
        fill.start();
        // Undo is off, so the figure is only the fill of plain blocks, with no undo history
        // recorded.
        bare.setPlainText(document->text());
        std::printf("  reference: a bare QTextDocument takes the same file as plain text in %lld ms, "
                    "blocking (%d blocks)\n",
                    qint64(fill.elapsed()), bare.blockCount());
    }
    std::fflush(stdout);

    QTextDocument *doc = editor->document();
    // The block holding the character midpoint: a document of 1,000,001 characters gives the block
    // at position 500,000.
    const QTextBlock middle = doc->findBlock(doc->characterCount() / 2);

    std::vector<double> keys, keysCpu;
    // Every run types at the end of the middle block, so the document grows by one character at
    // the same place each time.
    QTextCursor cursor(middle);
    cursor.movePosition(QTextCursor::EndOfBlock);
    editor->setTextCursor(cursor);
    for (int i = 0; i < runs; ++i) {
        const quint64 revision = document->revision();
        const double cpuBefore = threadCpuMs();
        timer.restart();
        typeKey(editor, Qt::Key_A, QStringLiteral("a"));
        keys.push_back(double(timer.nsecsElapsed()) / 1e6);
        keysCpu.push_back(threadCpuMs() - cpuBefore);
        // A revision that did not move means the keystroke was handled without changing the model,
        // and the printed time then does not measure an update.
        if (document->revision() == revision)
            std::printf("  keystroke did not reach the model\n");
    }
    report("keystroke -> model updated", label, keys, target, keysCpu);

    // The same in a part kept as source (a nested list), which is restyled as Markdown source.
    QTextBlock source = middle;
    // Walks forward from the middle to the first block the format commands report as "source"; if
    // there is none, this part is left out of the output.
    while (source.isValid() && FormatCommands::blockStyleAt(doc, source.position()) != QLatin1String("source"))
        source = source.next();
    if (source.isValid()) {
        std::vector<double> sourceKeys, sourceCpu;
        QTextCursor at(source);
        at.movePosition(QTextCursor::EndOfBlock);
        editor->setTextCursor(at);
        for (int i = 0; i < runs; ++i) {
            const quint64 revision = document->revision();
            const double cpuBefore = threadCpuMs();
            timer.restart();
            typeKey(editor, Qt::Key_A, QStringLiteral("a"));
            sourceKeys.push_back(double(timer.nsecsElapsed()) / 1e6);
            sourceCpu.push_back(threadCpuMs() - cpuBefore);
            if (document->revision() == revision)
                std::printf("  keystroke did not reach the model\n");
        }
        report("keystroke in a source part -> model updated", label, sourceKeys, target, sourceCpu);
    }

    // The bridge's share: the same keystroke's Markdown edit, without the editor; and for the
    // ratio, the whole-document path the editor used to take (restyle and write everything).
    {
        // A separate document and bridge loaded with the same text, so the editor's widgets and
        // event handling are not in these timings.
        QTextDocument plain;
        MarkdownRichTextCodec codec(17);
        FormattedDocumentBridge bridge(&plain, &codec);
        bridge.load(document->text());
        std::vector<double> bridgeOnly;
        std::vector<double> whole;
        const int at = plain.findBlock(plain.characterCount() / 2).position();
        // At most 10 runs. The insert happens before the timer starts, so only the bridge's
        // handling of the one-character change is timed.
        for (int i = 0; i < std::min(runs, 10); ++i) {
            QTextCursor c(&plain);
            c.setPosition(at);
            c.insertText(QStringLiteral("a"));
            timer.restart();
            bridge.documentEdited(at, 0, 1);
            bridgeOnly.push_back(double(timer.nsecsElapsed()) / 1e6);
            // The whole-document path is timed only on the first three runs; each of its samples
            // adds that run's edit time, so it covers edit, restyle and write together.
            if (i >= 3)
                continue;
            timer.restart();
            bridge.restyle();
            const QString markdown = FormattedDocumentBridge::referenceMarkdown(codec, &plain);
            whole.push_back(double(timer.nsecsElapsed()) / 1e6 + bridgeOnly.back());
        }
        report("  of which the bridge's documentEdited", label, bridgeOnly, target);
        report("  whole-document path (edit+restyle+write)", label, whole, target);
        // Ratio of the whole-document p50 to the editor keystroke p50, with the divisor floored at
        // 0.001 ms: 120 ms over 0.8 ms prints 150.0x.
        std::printf("  gain over the whole-document path        %-6s %9.1fx (p50)\n", label,
                    percentiles(whole).p50 / std::max(percentiles(keys).p50, 1e-3));
    }

    // A task box in the middle, scrolled into view.
    QTextBlock task = middle;
    // A null rectangle means the block has no task box, so the search moves forward from the
    // middle until one is found or the document ends.
    while (task.isValid() && editor->taskBoxRect(task.position()).isNull())
        task = task.next();
    std::vector<double> toggles, togglesCpu;
    if (task.isValid()) {
        editor->setTextCursor(QTextCursor(task));
        editor->ensureCursorVisible();
        for (int i = 0; i < runs; ++i) {
            // The box centre is read again on every run, in viewport coordinates, which is where
            // the click is sent.
            const QPoint box = editor->taskBoxRect(task.position()).center().toPoint();
            const double cpuBefore = threadCpuMs();
            timer.restart();
            click(editor->viewport(), box);
            toggles.push_back(double(timer.nsecsElapsed()) / 1e6);
            togglesCpu.push_back(threadCpuMs() - cpuBefore);
        }
        report("checklist toggle -> model updated", label, toggles, target, togglesCpu);
    }

    std::vector<double> blocks, blocksCpu;
    QTextBlock last = middle;
    // Moves at most 99 blocks past the middle, so the selection spans up to 100 blocks, or fewer
    // near the document's end.
    for (int i = 0; i < 99 && last.next().isValid(); ++i)
        last = last.next();
    // A third of the keystroke runs, with at least two: 30 gives 10 and 20 gives 6.
    for (int i = 0; i < std::max(2, runs / 3); ++i) {
        QTextCursor selection(doc);
        selection.setPosition(middle.position());
        // position + length − 1 is the end of the last block without its separator, so the
        // selection stops inside that block.
        selection.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
        editor->setTextCursor(selection);
        const double cpuBefore = threadCpuMs();
        timer.restart();
        editor->applyFormat(QStringLiteral("quote"));
        blocks.push_back(double(timer.nsecsElapsed()) / 1e6);
        blocksCpu.push_back(threadCpuMs() - cpuBefore);
    }
    report("block command over 100 paragraphs", label, blocks, target, blocksCpu);
    // Closed by URL after all the measurements on this document are done.
    OpenDocument::close(document->url());
}

// What the loader works out on its worker before the fill can start, without the editor.
int parseOnly(const QStringList &args)
{
    const qsizetype i = args.indexOf(QStringLiteral("--parse"));
    // The value after --parse is read as megabytes; a missing value gives 10, and a non-number
    // parses as 0 and is raised to 1.
    const int mb = i + 1 < args.size() ? std::max(1, args[i + 1].toInt()) : 10;
    // Megabytes to bytes by a shift of 20: 10 gives 10,485,760.
    const QString markdown = generated(qsizetype(mb) << 20);
    MarkdownRichTextCodec codec(17);
    // Three runs on the same text, so the first run can be compared with the two after it.
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto loaded = MarkdownLoader::prepare(markdown, codec, std::nullopt);
        std::printf("worker parse %d MB: %lld ms (%d characters shown)\n", mb, qint64(timer.elapsed()),
                    loaded->styled.length());
        std::fflush(stdout);
    }
    return 0;
}

int showWindow(const QStringList &args)
{
    // Returns the argument after the flag, or the fallback when the flag is absent or is the last
    // argument.
    auto value = [&](const QString &flag, const QString &fallback = QString()) {
        const qsizetype i = args.indexOf(flag);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const QString file = QFileInfo(value(QStringLiteral("--window"))).absoluteFilePath();
    AppThemes::apply(args.contains(QStringLiteral("--dark")) ? AppTheme::dark : AppTheme::light);
    OpenDocument *document = openFile(file);

    auto *window = new QWidget;
    window->setWindowTitle(QStringLiteral("Formatted editor"));
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *toolbar = new FormatToolbarView(window);
    auto *editor = new WYSIWYGEditor(window);
    layout->addWidget(toolbar);
    layout->addWidget(editor);
    // Font size defaults to 17 when --size is not given.
    editor->setEditorFontSize(value(QStringLiteral("--size"), QStringLiteral("17")).toDouble());
    toolbar->setDocumentModel(document);
    editor->setDocumentModel(document);
    window->resize(value(QStringLiteral("--width"), QStringLiteral("1000")).toInt(),
                   value(QStringLiteral("--height"), QStringLiteral("900")).toInt());
    window->show();
    editor->setFocus();
    // Typing waits until the document is whole and the editor takes keys.
    while (editor->isReadOnly() && document->isLoaded())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Printed only after the editor accepts keys, or after a failed load.
    std::printf("pid %lld\n", qint64(QCoreApplication::applicationPid()));
    std::fflush(stdout);

    const QString shot = value(QStringLiteral("--shot"));
    if (!shot.isEmpty()) {
        // Bound to the window as context, so the shot is dropped if the window is destroyed before
        // 800 ms have passed.
        QTimer::singleShot(800, window, [=] {
            // The same picture whatever the idle layout has reached by now.
            if (auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout())) {
                layout->finishLayout();
                QCoreApplication::processEvents();
            }
            QScrollBar *bar = editor->verticalScrollBar();
            // The fraction scales the final maximum: 0.5 with a maximum of 12000 scrolls to 6000.
            bar->setValue(qRound(value(QStringLiteral("--scroll"), QStringLiteral("0")).toDouble() * bar->maximum()));
            window->grab().save(shot);
            const QString toolbarShot = value(QStringLiteral("--toolbar-shot"));
            if (!toolbarShot.isEmpty())
                toolbar->grab().scaled(toolbar->size() * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(toolbarShot);
            QCoreApplication::quit();
        });
    }
    // Without --shot the loop runs until the application quits, for example when its window is
    // closed.
    return QApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    keepLargeAllocationsMapped(); // as the application does, before anything large is allocated
    // The platform must be chosen before QApplication is built; offscreen is used only when
    // neither a display nor an explicit platform is set.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // --window is checked before --parse, so it wins when both are given.
    if (args.contains(QStringLiteral("--window")))
        return showWindow(args);
    if (args.contains(QStringLiteral("--parse")))
        return parseOnly(args);

    // The generated files live in this directory, which is removed when it goes out of scope at
    // return.
    QTemporaryDir dir;
    std::printf("Formatted editor over the incremental bridge\n");
    // --small skips the 10 MB run and --large-only skips the 1 MB run; with both, nothing is
    // measured.
    const bool large = !args.contains(QStringLiteral("--small"));
    if (!args.contains(QStringLiteral("--large-only")))
        measure(dir.path(), 1 << 20, "1 MB", 30, 4);
    if (large)
        measure(dir.path(), 10 << 20, "10 MB", 20, 16);
    return 0;
}
