// Prints keystroke-to-model times of the formatted editor (QTextEdit + FormattedDocumentBridge),
// the raw editor (QPlainTextEdit) and split mode (raw keystroke, formatted side following) on
// generated documents, the whole-document path on the same 1 MB run as a ratio, the time to
// the first screen and the longest main-thread stall of an asynchronous 10 MB open, and the
// memory that an open 10 MB formatted document holds. The "keys" rows (also alone: "editing
// keys"; one size of them alone: "editing keys 10MB") type into the real formatted editor over
// the real open document at 100 KB, 1 MB and 10 MB, with the event loop running between keys,
// and print the CPU of the whole process per key, the first edit after a load, Return in a list
// and the longest main-thread stall while typing non-stop, each beside a bare QPlainTextEdit
// doing the same in the same run. "editing long" (or "long prose", "long delimiters") gives the
// CPU of a key in the middle of one very long paragraph, the Markdown and the look kept in step
// but nothing laid out, beside a bare QTextDocument doing the same insert; "bad" prints it too.
// Runs offscreen.
#include "Documents/OpenDocument.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/LargeAllocations.h"
#include "Markdown/FormatCommands.h"
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/StyledTextDocument.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <malloc.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

std::mt19937 rng(42);
int pick(int n) { return int(rng() % unsigned(n)); }
const char *lexicon[] = {"editor", "model", "block", "change", "document", "source", "marker", "quick", "layout",
                         "table", "list", "write", "parse", "keep", "small", "every", "line", "text"};
QString words(int n)
{
    QString s;
    for (int i = 0; i < n; ++i)
        s += QLatin1String(i ? " " : "") + QLatin1String(lexicon[pick(18)]);
    return s;
}

// Every construct: headings (ATX and setext), paragraphs with inline markup, lists, tasks,
// quotes, code, tables, rules, nested lists, reference links and footnotes.
QString generated(qsizetype size, bool realWorld)
{
    QString out;
    int ref = 0;
    while (out.size() < size) {
        const int k = realWorld ? (pick(4) == 0 ? 4 : pick(2) ? 12 : 3) : pick(14);
        switch (k) {
        case 0: out += QString(1 + pick(3), u'#') + u' ' + words(4) + QLatin1String("\n\n"); break;
        case 1: out += words(3) + QLatin1String("\n======\n\n"); break;
        case 2: case 3:
            out += words(8) + QLatin1String(" **") + words(2) + QLatin1String("** and `code` ") + words(6)
                + QLatin1String(" [link](https://example.com).\n\n");
            break;
        case 4: for (int i = 0; i < 4; ++i) out += QLatin1String("- ") + words(5) + u'\n'; out += u'\n'; break;
        case 5: for (int i = 1; i <= 3; ++i) out += QString::number(i) + QLatin1String(". ") + words(4) + u'\n'; out += u'\n'; break;
        case 6: out += QLatin1String("- [ ] ") + words(3) + QLatin1String("\n- [x] ") + words(3) + QLatin1String("\n\n"); break;
        case 7: out += QLatin1String("> ") + words(10) + QLatin1String("\n\n"); break;
        case 8: out += QLatin1String("```cpp\nint main() {\n    return 0;\n}\n```\n\n"); break;
        case 9: out += QLatin1String("| a | b |\n| --- | --- |\n| ") + words(1) + QLatin1String(" | ") + words(1) + QLatin1String(" |\n\n"); break;
        case 10: out += QLatin1String("---\n\n"); break;
        case 11: out += QLatin1String("Note[^") + QString::number(ref) + QLatin1String("].\n\n[^") + QString::number(ref)
                     + QLatin1String("]: ") + words(4) + QLatin1String("\n\n"); ++ref; break;
        default:
            out += QLatin1String("- ") + words(4) + QLatin1String("\n  - ") + words(3) + QLatin1String(" [see][r")
                + QString::number(ref) + QLatin1String("]\n    1. ") + words(2) + QLatin1String("\n\n[r")
                + QString::number(ref) + QLatin1String("]: https://example.com/") + QString::number(ref) + QLatin1String("\n\n");
            ++ref;
        }
    }
    return out;
}

double p95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
}

long rssKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * 4 : 0;
}

// Places the caret in the middle of the text, in a block with text.
void caretToMiddle(QTextEdit &edit)
{
    QTextCursor c(edit.document()->findBlock(edit.document()->characterCount() / 2));
    c.movePosition(QTextCursor::EndOfBlock);
    edit.setTextCursor(c);
}

// The formatted editor's document: laid out by its own layout, in place before any content.
QTextDocument *formattedDocument(QTextEdit &edit)
{
    auto *doc = new QTextDocument(&edit);
    doc->setDocumentLayout(new IncrementalDocumentLayout(doc));
    edit.setDocument(doc);
    return doc;
}

// keystroke -> model updated, in ms, for keys typed into a formatted editor.
struct Formatted {
    QTextEdit edit;
    MarkdownRichTextCodec codec{17};
    FormattedDocumentBridge bridge{formattedDocument(edit), &codec};
    TextRope model; // as the open document holds it
    bool whole = false;
    QElapsedTimer clock;
    qint64 keyAt = 0, updatedAt = 0;
    std::vector<double> bridgeMs; // time spent in the bridge alone
    double firstEditMs = 0;       // the first edit after the load
    Formatted()
    {
        edit.resize(900, 700);
        edit.show();
        QObject::connect(edit.document(), &QTextDocument::contentsChange, &edit, [this](int p, int r, int a) {
            if (whole) {
                // The whole-document path: restyle and serialise everything.
                StyledTextDocument::restyle(edit.document(), codec);
                model = StyledTextDocument::serializeMarkdown(codec, edit.document());
                updatedAt = clock.nsecsElapsed();
                return;
            }
            const qint64 before = clock.nsecsElapsed();
            const auto e = bridge.documentEdited(p, r, a);
            model.replace(e.position, e.removed, e.inserted);
            updatedAt = clock.nsecsElapsed();
            bridgeMs.push_back(double(updatedAt - before) / 1e6);
        });
    }
    void load(const QString &md) { bridge.load(md); model = md; }
    std::vector<double> type(int keys)
    {
        caretToMiddle(edit);
        // The first edit after a load writes the codec's form throughout: not a keystroke's cost.
        clock.start();
        keyAt = clock.nsecsElapsed();
        QTest::keyClick(&edit, Qt::Key_E);
        firstEditMs = double(updatedAt - keyAt) / 1e6;
        bridgeMs.clear();
        std::vector<double> times;
        for (int i = 0; i < keys; ++i) {
            keyAt = clock.nsecsElapsed();
            QTest::keyClick(&edit, i % 7 == 6 ? Qt::Key_Space : Qt::Key_E);
            times.push_back(double(updatedAt - keyAt) / 1e6);
        }
        return times;
    }
};

void formattedRun(const char *label, const QString &md, double target)
{
    Formatted f;
    f.load(md);
    const double ms = p95(f.type(40));
    std::printf("keystroke -> model, formatted, %-26s p95 %8.2f ms (target <= %g; bridge alone %.2f ms; "
                "first edit after the load %.0f ms)\n",
                label, ms, target, p95(f.bridgeMs), f.firstEditMs);
}

double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A key in the middle of one very long paragraph: the CPU of the insert and of bringing the
// Markdown and the look in step, without laying the line out (no view; a layout that lays out
// nothing), beside a bare QTextDocument doing the same insert.
void longLineRun(const char *label, const QString &md, int keys)
{
    // Lays out nothing: what a key costs before any layout.
    class NoLayout : public QAbstractTextDocumentLayout {
    public:
        using QAbstractTextDocumentLayout::QAbstractTextDocumentLayout;
        void draw(QPainter *, const PaintContext &) override {}
        int hitTest(const QPointF &, Qt::HitTestAccuracy) const override { return -1; }
        int pageCount() const override { return 1; }
        QSizeF documentSize() const override { return {}; }
        QRectF frameBoundingRect(QTextFrame *) const override { return {}; }
        QRectF blockBoundingRect(const QTextBlock &) const override { return {}; }
        void documentChanged(int, int, int) override {}
    };
    // The formatted editor's layout, told of no change: the look goes to the blocks' user data
    // as in the editor, and nothing is laid out.
    class LayoutLeftOut : public IncrementalDocumentLayout {
    public:
        using IncrementalDocumentLayout::IncrementalDocumentLayout;
        void documentChanged(int, int, int) override {}
    };
    QTextDocument document;
    document.setDocumentLayout(new LayoutLeftOut(&document));
    MarkdownRichTextCodec codec(17);
    FormattedDocumentBridge bridge(&document, &codec);
    TextRope model;
    std::vector<double> bridgeMs;
    QObject::connect(&document, &QTextDocument::contentsChange, &document, [&](int p, int r, int a) {
        const double before = threadCpuMs();
        const auto e = bridge.documentEdited(p, r, a);
        model.replace(e.position, e.removed, e.inserted);
        bridgeMs.push_back(threadCpuMs() - before);
    });
    bridge.load(md);
    model = md;
    QTextDocument bare;
    bare.setDocumentLayout(new NoLayout(&bare));
    bare.setPlainText(md);
    const auto typeInto = [&](QTextDocument &doc, std::vector<double> &ms) {
        QTextCursor cursor(&doc);
        cursor.setPosition(doc.firstBlock().length() / 2);
        for (int i = 0; i < keys + 1; ++i) {
            const double before = threadCpuMs();
            cursor.insertText(i % 7 == 6 ? QStringLiteral(" ") : QStringLiteral("e"));
            if (i > 0) // the first edit after a load writes the codec's form throughout
                ms.push_back(threadCpuMs() - before);
        }
    };
    std::vector<double> ours, reference;
    typeInto(document, ours);
    bridgeMs.erase(bridgeMs.begin());
    typeInto(bare, reference);
    std::printf("key in the middle, %-30s CPU p95 %8.2f ms, the bridge alone %.2f ms (target <= 16, no layout); "
                "bare QTextDocument insert %.3f ms\n",
                label, p95(ours), p95(bridgeMs), p95(reference));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (const double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

void sendKey(QWidget *widget, Qt::Key key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

// Runs the event loop for ms, sleeping while there is nothing to do (the CPU figures are the
// editor's, not this loop's).
void runEventsFor(qint64 ms)
{
    QEventLoop loop;
    QTimer::singleShot(int(ms), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// One editor under test: the real formatted editor over the real open document, or the
// reference, a bare QPlainTextEdit holding the same text.
struct KeysSubject {
    QWidget window;
    QTextEdit *formatted = nullptr;
    QPlainTextEdit *plain = nullptr;
    OpenDocument *document = nullptr;
    double firstEditMs = 0;

    KeysSubject(const QString &path, const QString &md, bool reference)
    {
        window.resize(1000, 800);
        if (reference) {
            plain = new QPlainTextEdit(&window);
            plain->resize(1000, 800);
            plain->setPlainText(md);
        } else {
            document = OpenDocument::open(QUrl::fromLocalFile(path));
            document->load();
            while (!document->isLoaded())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            auto *editor = new WYSIWYGEditor(&window);
            editor->resize(1000, 800);
            editor->setDocumentModel(document);
            formatted = editor;
        }
        window.show();
        QWidget *w = widget();
        w->setFocus();
        while (formatted && formatted->isReadOnly())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        // What is off screen is laid out in the background; let that end before measuring.
        if (formatted)
            if (auto *layout = qobject_cast<IncrementalDocumentLayout *>(formatted->document()->documentLayout()))
                layout->finishLayout();
        runEventsFor(200);
    }
    ~KeysSubject()
    {
        if (document) {
            document->saveNow().waitForFinished();
            OpenDocument::close(document->url());
        }
    }
    QWidget *widget() const { return formatted ? static_cast<QWidget *>(formatted) : plain; }
    QTextDocument *doc() const { return formatted ? formatted->document() : plain->document(); }
    void setCaret(int position)
    {
        QTextCursor c(doc());
        c.setPosition(position);
        if (formatted)
            formatted->setTextCursor(c);
        else
            plain->setTextCursor(c);
    }
    // The end of a paragraph in the middle, or of a list item there.
    int middle(bool listItem) const
    {
        QTextBlock b = doc()->findBlock(doc()->characterCount() / 2);
        for (; b.isValid(); b = b.next()) {
            const QString style = formatted ? FormatCommands::blockStyleAt(doc(), b.position()) : QString();
            const bool item = formatted ? style == QLatin1String("bullet") || style.startsWith(QLatin1String("numbered:"))
                                        : b.text().startsWith(QLatin1String("- "));
            if (b.length() > 20 && item == listItem)
                break;
        }
        return b.position() + b.length() - 1;
    }
};

// CPU of the process per key (all its threads), events run for a while after each key.
struct KeyCost {
    std::vector<double> cpu;
    double longestStall = 0;
    int stallsOver50 = 0;
};

KeyCost typeKeys(KeysSubject &s, const std::vector<std::pair<Qt::Key, QString>> &keys, qint64 gapMs, bool measuredOnly(int))
{
    KeyCost cost;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double gap = double(now - last) / 1e6;
        cost.longestStall = std::max(cost.longestStall, gap);
        if (gap > 50)
            ++cost.stallsOver50;
        last = now;
    });
    ticker.start(5);
    last = clock.nsecsElapsed();
    for (size_t i = 0; i < keys.size(); ++i) {
        const double before = processCpuMs();
        sendKey(s.widget(), keys[i].first, keys[i].second);
        runEventsFor(gapMs);
        if (measuredOnly(int(i)))
            cost.cpu.push_back(processCpuMs() - before);
    }
    ticker.stop();
    return cost;
}

bool everyKey(int) { return true; }
bool evenKeys(int i) { return i % 2 == 0; }

// only: the one size to run ("100KB", "1MB", "10MB"), without the Return and non-stop rows; empty: all.
void keysRows(const QString &kb100, const QString &mb1, const QString &mb10, const QByteArray &only = {})
{
    QTemporaryDir dir;
    std::vector<std::pair<Qt::Key, QString>> letters;
    for (int i = 0; i < 60; ++i)
        letters.push_back(i % 7 == 6 ? std::pair{Qt::Key_Space, QStringLiteral(" ")} : std::pair{Qt::Key_E, QStringLiteral("e")});
    double smallest = 0;
    for (const auto &[label, md] : {std::pair{"100 KB", &kb100}, std::pair{"1 MB", &mb1}, std::pair{"10 MB", &mb10}}) {
        if (!only.isEmpty() && QByteArray(label).replace(' ', "") != only)
            continue;
        const QString path = dir.filePath(QStringLiteral("keys-%1.md").arg(md->size()));
        {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(md->toUtf8());
        }
        double cpu[2] = {0, 0}, average[2] = {0, 0}, first[2] = {0, 0};
        for (const bool reference : {false, true}) {
            KeysSubject s(path, *md, reference);
            s.setCaret(s.middle(false));
            QElapsedTimer t;
            t.start();
            sendKey(s.widget(), Qt::Key_E, QStringLiteral("e"));
            first[reference] = double(t.nsecsElapsed()) / 1e6;
            runEventsFor(50);
            const std::vector<double> perKey = typeKeys(s, letters, 15, everyKey).cpu;
            cpu[reference] = median(perKey);
            average[reference] = mean(perKey);
        }
        if (smallest == 0)
            smallest = cpu[0];
        std::printf("CPU per key, formatted, real editor, %-7s median %6.2f ms (%.2fx the 100 KB figure, target <= 1.5x), "
                    "mean %.2f ms; first edit after the load %.1f ms (target <= 50)\n"
                    "  reference: bare QPlainTextEdit, same keys: median %.2f ms, mean %.2f ms per key, first edit %.1f ms\n",
                    label, cpu[0], cpu[0] / std::max(smallest, 0.001), average[0], first[0], cpu[1], average[1], first[1]);
    }
    if (!only.isEmpty())
        return;
    // Return in a list, and typing non-stop, at 10 MB.
    const QString path = dir.filePath(QStringLiteral("keys-%1.md").arg(mb10.size()));
    std::vector<std::pair<Qt::Key, QString>> items;
    for (int i = 0; i < 30; ++i) {
        items.push_back({Qt::Key_Return, QStringLiteral("\r")});
        items.push_back({Qt::Key_X, QStringLiteral("x")});
    }
    std::vector<std::pair<Qt::Key, QString>> steady;
    for (int i = 0; i < 100; ++i)
        steady.push_back(i % 7 == 6 ? std::pair{Qt::Key_Space, QStringLiteral(" ")} : std::pair{Qt::Key_E, QStringLiteral("e")});
    double ret[2] = {0, 0}, stall[2] = {0, 0};
    int over[2] = {0, 0};
    for (const bool reference : {false, true}) {
        KeysSubject s(path, mb10, reference);
        s.setCaret(s.middle(true));
        ret[reference] = median(typeKeys(s, items, 15, evenKeys).cpu);
        s.setCaret(s.middle(false));
        // Ten keys a second for ten seconds: the writes every two seconds included.
        const KeyCost c = typeKeys(s, steady, 100, everyKey);
        stall[reference] = c.longestStall;
        over[reference] = c.stallsOver50;
    }
    std::printf("Return in a list at 10 MB, real editor: median %.2f ms CPU per key (target <= 4)\n"
                "  reference: bare QPlainTextEdit, Return at 10 MB: %.2f ms\n",
                ret[0], ret[1]);
    std::printf("typing non-stop into 10 MB (10 keys/s, 10 s), real editor: longest main-thread stall %.1f ms, "
                "%d over 50 ms (target <= 50, none over)\n"
                "  reference: bare QPlainTextEdit: longest %.1f ms, %d over 50 ms\n",
                stall[0], over[0], stall[1], over[1]);
}

// Opening 10 MB into the formatted editor without blocking ("open N" opens N MB instead, "open
// FILE" that file): the first screen, stalls and the memory the document holds.
int openRows(int argc, char **argv, bool openOnly, const QString &kb100, const QString &mb10)
{
    // "open FILE": that file's text instead of a generated one.
    QString fileText;
    if (openOnly && argc > 2 && QByteArray(argv[2]).toInt() == 0) {
        QFile in(QFile::decodeName(argv[2]));
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
        fileText = QString::fromUtf8(in.readAll());
    }
    const int openMb = !fileText.isNull() ? int((fileText.size() + (1 << 19)) >> 20)
                     : openOnly && argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 10;
    const QString openText = !fileText.isNull() ? fileText
                           : openMb == 10 ? mb10 : generated(qsizetype(openMb) * 1024 * 1024, false);
    {
        // Fonts, glyph caches and code are loaded once per process, not per document.
        Formatted warm;
        warm.load(kb100);
        warm.edit.repaint();
    }
    malloc_trim(0);
    const long before = rssKb();
    auto *f = new Formatted;
    QElapsedTimer clock;
    double firstScreen = -1, loadedAt = -1, longestStall = 0;
    qint64 lastTick = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestStall = std::max(longestStall, double(now - lastTick) / 1e6);
        lastTick = now;
    });
    clock.start();
    f->bridge.loadAsync(
        openText, [&] { firstScreen = double(clock.nsecsElapsed()) / 1e6; },
        [&] { loadedAt = double(clock.nsecsElapsed()) / 1e6; });
    ticker.start(1);
    while (loadedAt < 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double loadStall = longestStall;
    longestStall = 0;
    // A second for what the load hands back in the background after it finished; the window
    // should go on answering meanwhile.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ticker.stop();
    const double settleStall = std::exchange(longestStall, loadStall);
    const long after = rssKb();
    // What the allocator still keeps of freed memory is not the document's: the figure is
    // taken after it is handed back (the first figure in brackets is before).
    malloc_trim(0);
    const long trimmed = rssKb();
    const double file = double(openText.toUtf8().size());
    std::printf("open %d MB, formatted: first screen %.0f ms (target <= 300), loaded %.0f ms, "
                "longest main-thread stall %.0f ms (target <= 50; %.0f ms in the second after)\n",
                openMb, firstScreen, loadedAt, longestStall, settleStall);
    std::printf("memory per open %d MB formatted document: %.1f MB = %.1fx the file (target <= 8x; "
                "%.1fx before freed memory went back to the system)\n",
                openMb, double(trimmed - before) / 1024, double(trimmed - before) * 1024 / file,
                double(after - before) * 1024 / file);
    if (const auto *layout = qobject_cast<IncrementalDocumentLayout *>(f->edit.document()->documentLayout()))
        std::printf("blocks holding a text layout: %d of %d\n", layout->blocksWithOwnLayout(),
                    f->edit.document()->blockCount());
    // INKWRIGHT_BENCH_EXIT_OPEN=1: end here, the document still open, so that a heap profiler
    // reports what it holds as not freed.
    if (qEnvironmentVariableIntValue("INKWRIGHT_BENCH_EXIT_OPEN") != 0) {
        std::fflush(stdout);
        ::_exit(0);
    }
    const QString shown = f->edit.document()->toPlainText();
    delete f;
    // Reference, same run: Qt's storage alone for the same text and blocks, without any
    // formatting (a bare QTextDocument, as a plain-text editor holds it).
    malloc_trim(0);
    const long bareBefore = rssKb();
    {
        QTextDocument bare;
        bare.setUndoRedoEnabled(false);
        QElapsedTimer fill;
        fill.start();
        bare.setPlainText(shown);
        const qint64 fillMs = fill.elapsed();
        malloc_trim(0);
        std::printf("  reference: the same %d blocks in a bare QTextDocument: %.1f MB = %.1fx the file, "
                    "set on one thread in %lld ms\n",
                    bare.blockCount(), double(rssKb() - bareBefore) / 1024, double(rssKb() - bareBefore) * 1024 / file,
                    fillMs);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    keepLargeAllocationsMapped(); // as the application does, before anything large is allocated
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    // "open" runs only the open figures.
    const bool openOnly = argc > 1 && QByteArray(argv[1]) == "open";
    const bool splitOnly = argc > 1 && QByteArray(argv[1]) == "split";
    const QString kb100 = generated(100 * 1024, false);
    const QString mb1 = generated(1024 * 1024, false);
    const QString mb10 = generated(10 * 1024 * 1024, false);
    const QString real1 = generated(1024 * 1024, true);
    const bool keysOnly = argc > 1 && QByteArray(argv[1]) == "keys";
    if (keysOnly) {
        keysRows(kb100, mb1, mb10, argc > 2 ? QByteArray(argv[2]) : QByteArray());
        return 0;
    }

    // "during": outside changes (split mode) while the formatted side still loads 1 MB.
    if (argc > 1 && QByteArray(argv[1]) == "during") {
        Formatted f;
        QString model = mb1;
        f.bridge.loadAsync(model);
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            const int at = int(model.size() / 2);
            model.insert(at, u'x');
            QElapsedTimer t;
            t.start();
            f.bridge.applyExternalChange(model, at, 0, 1);
            times.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("outside change while 1 MB loads, formatted side: longest %.1f ms of %zu\n",
                    *std::max_element(times.begin(), times.end()), times.size());
        return 0;
    }
    // "long" runs only the keys in one very long paragraph.
    if (argc > 1 && QByteArray(argv[1]) == "long") {
        QString prose;
        while (prose.size() < 5 * 1024 * 1024)
            prose += words(12) + QLatin1Char(' ');
        QString delimiters;
        while (delimiters.size() < 1024 * 1024)
            delimiters += QStringLiteral("*_[`]!(*");
        const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();
        if (only.isEmpty() || only == "prose")
            longLineRun("5 MB single-line paragraph", prose, 20);
        if (only.isEmpty() || only == "delimiters")
            longLineRun("1 MB of delimiters", delimiters, 20);
        return 0;
    }
    // "bad" runs only the bad-input figures.
    const bool badOnly = argc > 1 && QByteArray(argv[1]) == "bad";
    if (!openOnly && !splitOnly && !badOnly) {
    formattedRun("100 KB", kb100, 4);
    formattedRun("1 MB", mb1, 4);
    formattedRun("1 MB real-world style", real1, 4);
    formattedRun("10 MB", mb10, 16);
    {
        Formatted incremental;
        incremental.load(mb1);
        const double inc = p95(incremental.type(40));
        Formatted whole;
        whole.load(mb1);
        whole.whole = true;
        const double all = p95(whole.type(4));
        std::printf("1 MB same run, whole-document path   p95 %8.2f ms, incremental %.2f ms: %.0fx faster\n", all, inc,
                    all / std::max(inc, 0.001));
    }
    }
    if (!openOnly && !splitOnly) {
        QString delimiters;
        while (delimiters.size() < 1024 * 1024)
            delimiters += QStringLiteral("*_[`]!(*");
        formattedRun("1 MB of delimiters", delimiters, 4);
        formattedRun("100000 quote markers", QString(100000, u'>') + QStringLiteral(" deep"), 4);
        QString prose;
        while (prose.size() < 5 * 1024 * 1024)
            prose += words(12) + QLatin1Char(' ');
        longLineRun("5 MB single-line paragraph", prose, 20);
        longLineRun("1 MB of delimiters", delimiters, 20);
    }

    // Raw editor, and split mode: the raw keystroke goes to the model and the formatted side.
    // The last rows type a new code block in the middle: its fence is open while its code is typed.
    const char *codeBlock = "\n\n```\nint x = 1;\n";
    if (!openOnly && !badOnly)
    for (const auto &[label, md, target, split, typed] :
         {std::tuple{"raw 10 MB", &mb10, 16.0, false, (const char *)nullptr},
          std::tuple{"split 1 MB", &mb1, 16.0, true, (const char *)nullptr},
          std::tuple{"split 10 MB", &mb10, 50.0, true, (const char *)nullptr},
          std::tuple{"split 100 KB, a new code block", &kb100, 16.0, true, codeBlock},
          std::tuple{"split 1 MB, a new code block", &mb1, 16.0, true, codeBlock}}) {
        QPlainTextEdit raw;
        raw.resize(900, 700);
        raw.show();
        raw.setPlainText(*md);
        QString model = *md;
        Formatted formatted;
        if (split)
            formatted.load(*md);
        QElapsedTimer clock;
        clock.start();
        qint64 updatedAt = 0;
        std::vector<double> bridgeMs;
        QObject::connect(raw.document(), &QTextDocument::contentsChange, &raw, [&](int p, int r, int a) {
            QTextCursor c(raw.document());
            c.setPosition(p);
            c.setPosition(p + a, QTextCursor::KeepAnchor);
            model.replace(p, r, c.selectedText().replace(QChar::ParagraphSeparator, u'\n'));
            const qint64 before = clock.nsecsElapsed();
            if (split)
                formatted.bridge.applyExternalChange(model, p, r, a);
            updatedAt = clock.nsecsElapsed();
            bridgeMs.push_back(double(updatedAt - before) / 1e6);
        });
        QTextCursor c(raw.document()->findBlock(raw.document()->characterCount() / 2));
        c.movePosition(QTextCursor::EndOfBlock);
        raw.setTextCursor(c);
        std::vector<double> times;
        // The code-block rows type at 8 keys a second, with the event loop running between keys:
        // a long re-parse goes on off the main thread and is filled in from there.
        double longestTurn = 0;
        const auto runEvents = [&](qint64 untilNs) {
            while (clock.nsecsElapsed() < untilNs) {
                const qint64 from = clock.nsecsElapsed();
                QCoreApplication::processEvents();
                const qint64 took = clock.nsecsElapsed() - from;
                longestTurn = std::max(longestTurn, double(took) / 1e6);
                if (took < 500'000)
                    QThread::usleep(200);
            }
        };
        if (typed) {
            runEvents(clock.nsecsElapsed() + 300'000'000); // the windows' first paint
            longestTurn = 0;
        }
        const int keys = typed ? int(std::strlen(typed)) : 30;
        for (int i = 0; i < keys; ++i) {
            const qint64 keyAt = clock.nsecsElapsed();
            if (!typed)
                QTest::keyClick(&raw, Qt::Key_E);
            else if (typed[i] == '\n')
                QTest::keyClick(&raw, Qt::Key_Return);
            else
                QTest::keyClick(&raw, typed[i]);
            times.push_back(double(updatedAt - keyAt) / 1e6);
            if (typed)
                runEvents(keyAt + 125'000'000);
        }
        std::printf("keystroke -> model, %-36s p95 %8.2f ms (target <= %g; formatted side alone %.2f ms)\n", label,
                    p95(times), target, p95(bridgeMs));
        if (typed) {
            const qint64 lastKey = clock.nsecsElapsed();
            while (formatted.bridge.isLoading())
                runEvents(clock.nsecsElapsed() + 1'000'000);
            std::printf("    typed at 8 keys/s: slowest key %.2f ms, longest main-thread turn %.2f ms, formatted side "
                        "caught up %.0f ms after the last key\n",
                        *std::max_element(times.begin(), times.end()), longestTurn,
                        double(clock.nsecsElapsed() - lastKey) / 1e6);
        }
    }

    if (splitOnly || badOnly)
        return 0;
    if (!openOnly)
        keysRows(kb100, mb1, mb10);

    return openRows(argc, argv, openOnly, kb100, mb10);
}
