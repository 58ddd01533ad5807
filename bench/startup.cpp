// Launch to main window of the real application binary when the runtime folder holds an instance
// lock and socket that a crashed instance left behind, in forms that QLockFile does not take for
// stale, against the same launch with a clean runtime folder (the reference). Each launch has a
// home and runtime folder of its own and no companion server.
//
// Then a launch that restores a 10 MB Markdown document as the active file, through the
// application's own start (InkwrightApp, MainWindow, ContentView) in a child process of this
// program: launch to first text in the formatted editor, launch to editable, the longest gap
// between the firings of a 5 ms timer on the main thread from window shown to editable, and the
// memory the document holds, settled and after 80 keys typed into its middle; against a bare
// QPlainTextEdit that shows the same file in the same run (the reference).
//
//   bench/startup [path/to/inkwright] [--open-only] [--runs N]

#include "BenchDocuments.h"
#include "BenchTiming.h"

#include "App/InkwrightApp.h"
#include "Documents/OpenDocument.h"
#include "Editing/ViewMode.h"
#include "Editing/WYSIWYGEditor.h"
#include "Foundation/LargeAllocations.h"
#include "Foundation/Settings.h"
#include "App/ContentView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <ctime>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

struct Launch
{
    double ms = 0;
    bool shown = false;
    int exitCode = 0;
};

// A socket file that nobody listens on.
void leaveSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), std::min(size_t(name.size()), sizeof address.sun_path - 1));
    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(fd);
}

Launch launch(const QString &binary, const std::function<void(const QString &runtime)> &prepare)
{
    QTemporaryDir home;
    const QString runtime = home.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (prepare)
        prepare(runtime);

    QProcess inkwright;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("INKWRIGHT_TEST_RUN", ""); // no companion server for this figure
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    inkwright.setProcessEnvironment(env);
    inkwright.setProcessChannelMode(QProcess::MergedChannels);
    Launch result;
    QElapsedTimer timer;
    timer.start();
    inkwright.start(binary, {});
    QByteArray output;
    while (!output.contains("Main window shown") && inkwright.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
        inkwright.waitForReadyRead(20);
        output += inkwright.readAll();
    }
    result.ms = double(timer.nsecsElapsed()) / 1e6;
    result.shown = output.contains("Main window shown");
    if (inkwright.state() != QProcess::NotRunning) {
        inkwright.terminate();
        if (!inkwright.waitForFinished(10000))
            inkwright.kill();
        inkwright.waitForFinished(10000);
    }
    result.exitCode = inkwright.exitCode();
    return result;
}

QString lockPath(const QString &runtime)
{
    return runtime + QStringLiteral("/inkwright-%1.lock").arg(::getuid());
}

QString socketPath(const QString &runtime)
{
    return runtime + QStringLiteral("/inkwright-%1.socket").arg(::getuid());
}

void writeLock(const QString &runtime, const QByteArray &text)
{
    QFile lock(lockPath(runtime));
    lock.open(QIODevice::WriteOnly);
    lock.write(text);
    lock.close();
    leaveSocket(socketPath(runtime));
}

double monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

QString generated(qsizetype bytes)
{
    return mixedMarkdown(bytes);
}

// Watches a launch from inside the child: the first paint of the awaited editor with text in
// it, when it takes keys, and the longest gap between the firings of a 5 ms timer from the
// first window shown until then. One second after, it prints its figures and ends the process.
class Probe : public QObject
{
public:
    std::function<QAbstractScrollArea *()> editor;
    std::function<bool()> editable;
    // Whether what was typed is on disk (none: nothing to wait for).
    std::function<bool()> saved;
    // From editable to the memory figure (INKWRIGHT_BENCH_SETTLE_MS: another wait, to tell what
    // idle worker threads still hold from what the document holds).
    double settleMs = qEnvironmentVariableIntValue("INKWRIGHT_BENCH_SETTLE_MS") > 0
                        ? qEnvironmentVariableIntValue("INKWRIGHT_BENCH_SETTLE_MS") : 1000;
    long rssBeforeFile = 0; // the reference's own baseline
    // Typed once the document settled, for the memory after keys.
    static constexpr int typedKeys = 80;

    Probe()
    {
        m_tick.setInterval(5);
        m_tick.setTimerType(Qt::PreciseTimer);
        connect(&m_tick, &QTimer::timeout, this, &Probe::tick);
        qApp->installEventFilter(this);
        // A launch that never gets there (INKWRIGHT_BENCH_PROBE_LIMIT_MS: longer, under a heap profiler).
        const int limit = qEnvironmentVariableIntValue("INKWRIGHT_BENCH_PROBE_LIMIT_MS");
        QTimer::singleShot(limit > 0 ? limit : 60000, this, &Probe::finish);
    }

    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Show && m_shown < 0 && object->isWidgetType()
            && static_cast<QWidget *>(object)->isWindow()) {
            m_shown = monotonicMs();
            m_lastTick = m_shown;
            m_tick.start();
            if (!editor) // nothing awaited: an empty workspace
                QTimer::singleShot(int(settleMs) + 2000, this, &Probe::finish);
        }
        if (event->type() == QEvent::Paint && m_firstText < 0 && !m_painted && editor) {
            QAbstractScrollArea *area = editor();
            if (area && object == area->viewport() && hasText(area)) {
                m_painted = true;
                // Stamped once the paint is done.
                QTimer::singleShot(0, this, [this] { m_firstText = monotonicMs(); });
            }
        }
        return false;
    }

private:
    static bool hasText(QAbstractScrollArea *area)
    {
        if (auto *rich = qobject_cast<QTextEdit *>(area))
            return rich->document()->characterCount() > 1;
        if (auto *plain = qobject_cast<QPlainTextEdit *>(area))
            return plain->document()->characterCount() > 1;
        return false;
    }

    void tick()
    {
        const double now = monotonicMs();
        if (m_editable < 0)
            m_longestGap = std::max(m_longestGap, now - m_lastTick);
        // INKWRIGHT_BENCH_STALLS=1: each gap over 50 ms on stderr, to find it in a trace.
        static const bool tell = qEnvironmentVariableIntValue("INKWRIGHT_BENCH_STALLS") != 0;
        if (tell && now - m_lastTick > 50)
            std::fprintf(stderr, "stall %.1f ms ending at %.1f\n", now - m_lastTick, now);
        m_lastTick = now;
        if (m_editable < 0 && m_firstText >= 0 && editable && editable()) {
            m_editable = now;
            QTimer::singleShot(int(settleMs), this, &Probe::settled);
        }
    }

    static long trimmedRssKb()
    {
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        return rssKb();
    }

    // Memory once the document settled; then keys are typed into the middle of it.
    void settled()
    {
        m_settledRss = rssKb();
        m_settledTrimmed = trimmedRssKb();
        QAbstractScrollArea *area = editor ? editor() : nullptr;
        // INKWRIGHT_BENCH_NO_KEYS=1: ends here, for a heap profiler to see the settled document.
        if (!area || qEnvironmentVariableIntValue("INKWRIGHT_BENCH_NO_KEYS") != 0) {
            finish();
            return;
        }
        if (auto *rich = qobject_cast<QTextEdit *>(area)) {
            QTextCursor c(rich->document()->findBlock(rich->document()->characterCount() / 2));
            c.movePosition(QTextCursor::EndOfBlock);
            rich->setTextCursor(c);
        } else if (auto *plain = qobject_cast<QPlainTextEdit *>(area)) {
            QTextCursor c(plain->document()->findBlock(plain->document()->characterCount() / 2));
            c.movePosition(QTextCursor::EndOfBlock);
            plain->setTextCursor(c);
        }
        area->setFocus();
        auto *typing = new QTimer(this);
        typing->setInterval(25);
        connect(typing, &QTimer::timeout, this, [this, area, typing] {
            const bool space = m_keys % 7 == 6;
            const QString text = space ? QStringLiteral(" ") : QStringLiteral("e");
            QKeyEvent press(QEvent::KeyPress, space ? Qt::Key_Space : Qt::Key_E, Qt::NoModifier, text);
            QKeyEvent release(QEvent::KeyRelease, space ? Qt::Key_Space : Qt::Key_E, Qt::NoModifier, text);
            QApplication::sendEvent(area, &press);
            QApplication::sendEvent(area, &release);
            if (++m_keys == typedKeys) {
                typing->stop();
                // Past the autosave's pause and its write: the text the write made is let go then.
                QTimer::singleShot(1500, this, &Probe::finishOnceSaved);
            }
        });
        typing->start();
    }

    void finishOnceSaved()
    {
        if (saved && !saved() && ++m_savePolls < 100) {
            QTimer::singleShot(100, this, &Probe::finishOnceSaved);
            return;
        }
        QTimer::singleShot(200, this, &Probe::finish);
    }

    void finish()
    {
        const long rss = rssKb();
        const long trimmed = trimmedRssKb();
        if (m_settledRss == 0) { // never settled
            m_settledRss = rss;
            m_settledTrimmed = trimmed;
        }
        std::printf("probe shown %.1f first %.1f editable %.1f gap %.1f rss %ld trimmed %ld base %ld keys %d keysrss %ld "
                    "keystrimmed %ld\n",
                    m_shown, m_firstText, m_editable, m_longestGap, m_settledRss, m_settledTrimmed, rssBeforeFile, m_keys,
                    rss, trimmed);
        std::fflush(stdout);
        ::_exit(0);
    }


    QTimer m_tick;
    double m_shown = -1;
    double m_firstText = -1;
    double m_editable = -1;
    double m_lastTick = -1;
    double m_longestGap = 0;
    bool m_painted = false;
    long m_settledRss = 0;
    long m_settledTrimmed = 0;
    int m_keys = 0;
    int m_savePolls = 0;
};

// The application's own launch: file restored as the active document of the last session (or
// named on the command line), in the formatted editor or split view; "-" for no file.
int probeLaunch(char *program, const QString &file, bool named, bool split)
{
    keepLargeAllocationsMapped(); // as main() does
    int argc = named ? 2 : 1;
    QByteArray fileArgument = QFile::encodeName(file);
    char *argv[] = {program, fileArgument.data(), nullptr};
    InkwrightApp app(argc, argv);
    Settings &settings = Settings::shared();
    ViewModes::store(split ? ViewMode::split : ViewMode::editor);
    if (file != QLatin1String("-") && !named) {
        settings.setStringList(ContentView::OpenFilesKey, {file});
        settings.setValue(ContentView::ActiveFileKey, file);
    }
    Probe probe;
    if (file != QLatin1String("-")) {
        const auto formatted = [] {
            for (QWidget *window : QApplication::topLevelWidgets())
                if (auto *editor = window->findChild<WYSIWYGEditor *>(QStringLiteral("formattedEditor")))
                    return editor;
            return static_cast<WYSIWYGEditor *>(nullptr);
        };
        probe.editor = formatted;
        probe.saved = [file] {
            const OpenDocument *document = OpenDocument::existing(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
            return !document || !document->hasUnsavedEdits();
        };
        probe.editable = [formatted] {
            WYSIWYGEditor *editor = formatted();
            return editor && !editor->isReadOnly() && !editor->isFilling();
        };
    }
    return app.run();
}

// The reference: a bare QPlainTextEdit window that reads the same file and shows it.
int probeReference(int &argc, char **argv, const QString &file)
{
    keepLargeAllocationsMapped();
    QApplication app(argc, argv);
    auto *edit = new QPlainTextEdit;
    edit->resize(1360, 820);
    Probe probe;
    probe.editor = [edit] { return edit; };
    probe.editable = [] { return true; };
    probe.rssBeforeFile = rssKb();
    edit->show();
    QTimer::singleShot(0, edit, [edit, file] {
        QFile in(file);
        if (in.open(QIODevice::ReadOnly))
            edit->setPlainText(QString::fromUtf8(in.readAll()));
    });
    return app.exec();
}

struct Probed
{
    double firstText = -1;
    double editable = -1;
    double gap = -1;
    long rss = 0;
    long trimmed = 0;
    long base = 0;
    long keysRss = 0; // after typedKeys keys
    long keysTrimmed = 0;
};

Probed runProbe(const QStringList &arguments, bool x11)
{
    QTemporaryDir home;
    const QString runtime = home.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("INKWRIGHT_TEST_RUN", "");
    if (!x11)
        env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    const double start = monotonicMs();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(90000);
    Probed result;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("probe "))
            continue;
        const QList<QByteArray> f = line.split(' ');
        const auto at = [&](const char *key) {
            const qsizetype i = f.indexOf(key);
            return i >= 0 && i + 1 < f.size() ? f[i + 1].toDouble() : -1.0;
        };
        const auto since = [&](double t) { return t < 0 ? -1.0 : t - start; };
        result.firstText = since(at("first"));
        result.editable = since(at("editable"));
        result.gap = at("gap");
        result.rss = long(at("rss"));
        result.trimmed = long(at("trimmed"));
        result.base = long(at("base"));
        if (at("keys") > 0) {
            result.keysRss = long(at("keysrss"));
            result.keysTrimmed = long(at("keystrimmed"));
        }
    }
    return result;
}

QString spread(QList<double> values, const char *unit, int precision = 0)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty() || values.first() < 0)
        return QStringLiteral("NOT REACHED");
    return QStringLiteral("%1 / %2 / %3 %4")
        .arg(values.first(), 0, 'f', precision)
        .arg(median(values), 0, 'f', precision)
        .arg(values.last(), 0, 'f', precision)
        .arg(QLatin1String(unit));
}

void openFigures(int runs, bool x11)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/ten.md");
    const QByteArray content = generated(10 << 20).toUtf8();
    // Each launch types into the file: the next one starts from the same text again.
    const auto rewrite = [&] {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
    };
    rewrite();
    const double fileKb = double(QFileInfo(path).size()) / 1024;
    std::printf("\nopen 10 MB at launch, min / median / max of %d launches (%s); stall: the longest gap between the "
                "firings of a 5 ms main-thread timer from window shown to editable\n",
                runs, x11 ? "X11" : "offscreen");
    // Memory of a launch with nothing open, to tell the document's share.
    QList<double> emptyRss, emptyTrimmed;
    for (int run = 0; run < runs; ++run) {
        const Probed p = runProbe({QStringLiteral("--probe-launch"), QStringLiteral("-")}, x11);
        emptyRss.append(double(p.rss));
        emptyTrimmed.append(double(p.trimmed));
    }
    const struct
    {
        const char *name;
        QStringList arguments;
        bool reference;
    } cases[] = {
        {"reference: bare QPlainTextEdit::setPlainText", {QStringLiteral("--probe-reference"), path}, true},
        {"formatted, restored from the last session", {QStringLiteral("--probe-launch"), path}, false},
        {"formatted, named on the command line", {QStringLiteral("--probe-launch"), path, QStringLiteral("--named")}, false},
        {"split, restored from the last session", {QStringLiteral("--probe-launch"), path, QStringLiteral("--split")}, false},
    };
    for (const auto &c : cases) {
        QList<double> first, editable, gap, memory, memoryTrimmed, keysMemory, keysTrimmed;
        for (int run = 0; run < runs; ++run) {
            rewrite();
            const Probed p = runProbe(c.arguments, x11);
            first.append(p.firstText);
            editable.append(p.editable);
            gap.append(p.gap);
            const double base = c.reference ? double(p.base) : median(emptyRss);
            const double baseTrimmed = c.reference ? double(p.base) : median(emptyTrimmed);
            memory.append((double(p.rss) - base) / fileKb);
            memoryTrimmed.append((double(p.trimmed) - baseTrimmed) / fileKb);
            keysMemory.append(p.keysRss > 0 ? (double(p.keysRss) - base) / fileKb : -1);
            keysTrimmed.append(p.keysTrimmed > 0 ? (double(p.keysTrimmed) - baseTrimmed) / fileKb : -1);
        }
        std::printf("  %s\n", c.name);
        std::printf("    launch to first text  %-28s (target <= 300 ms)\n", qPrintable(spread(first, "ms")));
        std::printf("    launch to editable    %-28s (target <= 3000 ms)\n", qPrintable(spread(editable, "ms")));
        std::printf("    longest stall         %-28s (target <= 50 ms)\n", qPrintable(spread(gap, "ms")));
        std::printf("    memory / file size    %-28s (target <= 8x; %s after freed memory went back)\n",
                    qPrintable(spread(memory, "x", 1)), qPrintable(spread(memoryTrimmed, "x", 1)));
        std::printf("    after %d keys         %-28s (target <= 8x; %s after freed memory went back)\n", Probe::typedKeys,
                    qPrintable(spread(keysMemory, "x", 1)), qPrintable(spread(keysTrimmed, "x", 1)));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--probe-launch") == 0) {
        bool named = false, split = false;
        for (int i = 3; i < argc; ++i) {
            named = named || std::strcmp(argv[i], "--named") == 0;
            split = split || std::strcmp(argv[i], "--split") == 0;
        }
        return probeLaunch(argv[0], QString::fromLocal8Bit(argv[2]), named, split);
    }
    if (argc > 2 && std::strcmp(argv[1], "--probe-reference") == 0) {
        const QString file = QString::fromLocal8Bit(argv[2]);
        int one = 1;
        return probeReference(one, argv, file);
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool x11 = args.contains(QStringLiteral("--x11"));
    const qsizetype runsAt = args.indexOf(QStringLiteral("--runs"));
    const int openRuns = runsAt > 0 && runsAt + 1 < args.size() ? std::max(1, args[runsAt + 1].toInt()) : 3;
    if (args.contains(QStringLiteral("--open-only"))) {
        openFigures(openRuns, x11);
        return 0;
    }
    const QString binary = argc > 1 && argv[1][0] != '-' ? QString::fromLocal8Bit(argv[1])
                                    : QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/inkwright");
    if (!QFileInfo(binary).isExecutable()) {
        std::fprintf(stderr, "not built: %s\n", qPrintable(binary));
        return 1;
    }
    constexpr int runs = 5;
    const struct
    {
        const char *name;
        std::function<void(const QString &)> prepare;
    } cases[] = {
        {"clean runtime folder (reference)", {}},
        {"lock of a crashed instance, its process id gone",
         [](const QString &r) { writeLock(r, "999999999\ninkwright\n" + QSysInfo::machineHostName().toUtf8() + "\n"); }},
        {"empty lock file and a dead socket", [](const QString &r) { writeLock(r, QByteArray()); }},
        {"lock naming another host and a dead socket", [](const QString &r) { writeLock(r, "4242\ninkwright\nelsewhere\n"); }},
    };
    std::printf("launch to main window shown, median of %d launches each:\n", runs);
    for (const auto &c : cases) {
        QList<double> times;
        int notShown = 0;
        int lastExit = 0;
        for (int run = 0; run < runs; ++run) {
            const Launch l = launch(binary, c.prepare);
            times.append(l.ms);
            if (!l.shown) {
                ++notShown;
                lastExit = l.exitCode;
            }
        }
        if (notShown)
            std::printf("  %-48s %8.1f ms, NO WINDOW in %d of %d launches (exit status %d)\n", c.name, median(times),
                        notShown, runs, lastExit);
        else
            std::printf("  %-48s %8.1f ms\n", c.name, median(times));
    }
    openFigures(openRuns, x11);
    return 0;
}
