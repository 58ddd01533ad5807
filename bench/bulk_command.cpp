// A command over the whole text: Ctrl+A, then a click on the toolbar's Bold button, in the
// formatted editor over an open 1 MB and 10 MB document. Prints the longest time the main thread
// did not answer (a timer that fires every 5 ms), the time until the open document holds the
// bold text, until the editor shows all of it bold and its layout is settled, and the same for the Ctrl+Z that undoes it and the
// Ctrl+Shift+Z that does it again. The reference line does the same work in a bare QTextEdit over
// the same text: Ctrl+A, then QTextCursor::mergeCharFormat over the whole document, and Qt's
// layout of all of it.
//
//   bulk_command [--small] [--large-only]    (offscreen unless DISPLAY is set: run it under an X
//                                             server to include what the primary selection costs)

#include "Foundation/LargeAllocations.h"
#include "Documents/OpenDocument.h"
#include "Editing/FormatToolbarView.h"
#include "Editing/WYSIWYGEditor.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "BenchDocuments.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

const QString lastParagraph = QStringLiteral("The end of the text.");

QString generated(qsizetype bytes)
{
    return mixedMarkdown(bytes, false) + lastParagraph + u'\n';
}

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs the event loop with a timer that fires every 5 ms; step() is called from it and returns
// true when done. Returns the longest gap between two turns of the timer (a main-thread stall).
// The same in the main thread's CPU time (longestCpu): on a busy machine a stall in wall time is
// partly the time the thread waited for a core.
struct StallWatch {
    QElapsedTimer clock;
    qint64 last = 0;
    double longest = 0;
    double lastCpu = 0;
    double longestCpu = 0;
    QTimer ticker;
    StallWatch()
    {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, double(now - last) / 1e6);
            last = now;
            const double cpu = threadCpuMs();
            longestCpu = std::max(longestCpu, cpu - lastCpu);
            lastCpu = cpu;
        });
    }
    void reset()
    {
        longest = longestCpu = 0;
    }
    double ms() const { return double(clock.nsecsElapsed()) / 1e6; }
    // Runs until done() holds or timeoutMs pass; false on the timeout.
    bool run(const std::function<bool()> &done, int timeoutMs)
    {
        QEventLoop loop;
        bool ok = true;
        QTimer check;
        check.setInterval(1);
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
            else if (ms() > timeoutMs) {
                ok = false;
                loop.quit();
            }
        });
        clock.start();
        last = 0;
        lastCpu = threadCpuMs();
        reset();
        ticker.start();
        check.start();
        loop.exec();
        ticker.stop();
        check.stop();
        return ok;
    }
};

void measure(const QString &dir, qsizetype bytes, const char *label)
{
    const QString path = dir + QStringLiteral("/bulk_%1.md").arg(bytes);
    const QString original = generated(bytes);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(original.toUtf8());
    }
    OpenDocument *document = OpenDocument::open(QUrl::fromLocalFile(path));
    document->load();
    while (!document->isLoaded() && document->state() != OpenDocument::State::failed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    QWidget window;
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto *toolbar = new FormatToolbarView(&window);
    auto *editor = new WYSIWYGEditor(&window);
    column->addWidget(toolbar);
    column->addWidget(editor);
    toolbar->setDocumentModel(document);
    editor->setDocumentModel(document);
    window.resize(1000, 800);
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        std::printf("  (the window did not become active)\n");
    while (editor->isReadOnly())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    auto *layout = qobject_cast<IncrementalDocumentLayout *>(editor->document()->documentLayout());
    if (layout)
        layout->finishLayout();
    QTest::qWait(300);
    // A click in the text gives the editor the focus, as a user would.
    QTest::mouseClick(editor->viewport(), Qt::LeftButton, {}, QPoint(200, 60));
    QTest::qWait(100);
    // The first edit after a load writes the whole text in the editor's form: that is not the
    // command's cost (it is printed apart).
    QElapsedTimer firstEdit;
    firstEdit.start();
    QTest::keyClick(editor, Qt::Key_X);
    QTest::keyClick(editor, Qt::Key_Backspace);
    const double firstEditMs = double(firstEdit.nsecsElapsed()) / 1e6;
    QTest::qWait(300);

    StallWatch watch;
    double selectAllMs = -1, clickAt = -1, resultAt = -1, settledAt = -1, cpuBefore = threadCpuMs();
    // The end of the model's text, without a copy of all of it (this runs every millisecond).
    auto tail = [&] {
        const TextRope &text = document->content();
        return text.mid(std::max<qsizetype>(0, text.size() - 64));
    };
    auto bolded = [&] { return tail().contains(QStringLiteral("**") + lastParagraph + QStringLiteral("**")); };
    int phase = 0;
    const bool done = watch.run(
        [&] {
            const double now = watch.ms();
            if (phase == 0 && now > 50) {
                const double at = now;
                QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
                selectAllMs = watch.ms() - at;
                phase = 1;
            } else if (phase == 1 && now > 150) {
                QAbstractButton *bold = toolbar->button(QStringLiteral("bold"));
                // From here on the stall is the command's.
                watch.reset();
                clickAt = watch.ms();
                QTest::mouseClick(bold, Qt::LeftButton, {}, bold->rect().center());
                phase = 2;
            } else if (phase == 2 && bolded()) {
                resultAt = watch.ms() - clickAt;
                phase = 3;
            }
            // The look of the whole text follows the model's result in slices.
            if (phase == 3 && !editor->isApplyingCommand() && (!layout || !layout->isLayoutPending())) {
                settledAt = watch.ms() - clickAt;
                return true;
            }
            return false;
        },
        120000);
    const double cpu = threadCpuMs() - cpuBefore;
    std::printf("Ctrl+A then Bold, %-6s longest main-thread stall %7.1f ms from the click on (%.1f ms of CPU; target <= 50; "
                "Ctrl+A: %.1f ms), bold text in the model after %7.0f ms (target <= 1000), look complete and layout settled after %7.0f ms, "
                "main-thread CPU %.0f ms%s (first edit after the load, before: %.0f ms)\n",
                label, watch.longest, watch.longestCpu, selectAllMs, resultAt, settledAt, cpu, done ? "" : " (timed out)",
                firstEditMs);
    std::fflush(stdout);

    // One Ctrl+Z undoes it all.
    cpuBefore = threadCpuMs();
    double undoneAt = -1;
    quint64 revision = document->revision();
    phase = 0;
    const bool undone = watch.run(
        [&] {
            if (phase == 0 && watch.ms() > 20) {
                QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
                phase = 1;
            }
            if (phase == 1 && document->revision() != revision) {
                revision = document->revision();
                if (!bolded() && document->content().size() < original.size() + 64) {
                    undoneAt = watch.ms();
                    phase = 2;
                }
            }
            return phase == 2 && !editor->isApplyingCommand() && (!layout || !layout->isLayoutPending());
        },
        120000);
    std::printf("  Ctrl+Z of it,    %-6s longest main-thread stall %7.1f ms (%.1f ms of CPU), bold gone from the model "
                "after %7.0f ms, look complete and layout settled after %7.0f ms, main-thread CPU %.0f ms%s\n",
                label, watch.longest, watch.longestCpu, undoneAt, watch.ms(), threadCpuMs() - cpuBefore,
                undone ? "" : " (timed out)");
    std::fflush(stdout);

    // And Ctrl+Shift+Z does it again.
    cpuBefore = threadCpuMs();
    double redoneAt = -1;
    revision = document->revision();
    phase = 0;
    const bool redone = watch.run(
        [&] {
            if (phase == 0 && watch.ms() > 20) {
                QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
                phase = 1;
            }
            if (phase == 1 && document->revision() != revision) {
                revision = document->revision();
                if (bolded()) {
                    redoneAt = watch.ms();
                    phase = 2;
                }
            }
            return phase == 2 && !editor->isApplyingCommand() && (!layout || !layout->isLayoutPending());
        },
        120000);
    std::printf("  Ctrl+Shift+Z,    %-6s longest main-thread stall %7.1f ms (%.1f ms of CPU), bold back in the model "
                "after %7.0f ms, look complete and layout settled after %7.0f ms, main-thread CPU %.0f ms%s\n",
                label, watch.longest, watch.longestCpu, redoneAt, watch.ms(), threadCpuMs() - cpuBefore,
                redone ? "" : " (timed out)");
    std::fflush(stdout);

    // Reference: a bare QTextEdit over the same text.
    const QString plain = editor->document()->toPlainText();
    OpenDocument::close(document->url());
    {
        QTextEdit bare;
        bare.resize(1000, 800);
        bare.setPlainText(plain);
        bare.show();
        bare.activateWindow();
        if (!QTest::qWaitForWindowActive(&bare))
            std::printf("  (the window did not become active)\n");
        bare.document()->documentLayout()->documentSize(); // laid out in full
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(&bare, Qt::Key_A, Qt::ControlModifier);
        const double selectAll = double(timer.nsecsElapsed()) / 1e6;
        QTextCursor cursor = bare.textCursor();
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        timer.restart();
        cursor.mergeCharFormat(bold);
        const double merge = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        // Qt's layout of all of it: the last block's place needs every block above it.
        bare.document()->documentLayout()->blockBoundingRect(bare.document()->lastBlock());
        const double relayout = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        bare.document()->undo();
        bare.document()->documentLayout()->blockBoundingRect(bare.document()->lastBlock());
        const double undo = double(timer.nsecsElapsed()) / 1e6;
        std::printf("  reference, bare QTextEdit, %-6s Ctrl+A %.1f ms, mergeCharFormat over all %.1f ms (one stall), "
                    "Qt's layout of all of it %.0f ms, undo with its layout %.0f ms\n",
                    label, selectAll, merge, relayout, undo);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    keepLargeAllocationsMapped(); // as the application does, before anything large is allocated
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTemporaryDir dir;
    std::printf("A command over the whole text (%s)\n", qPrintable(QGuiApplication::platformName()));
    if (!args.contains(QStringLiteral("--large-only")))
        measure(dir.path(), 1 << 20, "1 MB");
    if (!args.contains(QStringLiteral("--small")))
        measure(dir.path(), 10 << 20, "10 MB");
    return 0;
}
