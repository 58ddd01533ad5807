// Opening many files at once, as `inkwright notes/*.md` does: the time until every entry is in
// the open-files list and the last file is shown, and the longest gap of a 5 ms main-thread timer
// meanwhile (how long the window would not answer). A QListWidget taking as many entries at once
// is the bare Qt reference of the same run. Pass --one-by-one to open the files one at a time
// instead (a drop per file); that row is skipped above 300 files, where it takes minutes.
// Inkwright rows are the median of three runs by freeze.

#include "BenchTiming.h"

#include "App/ContentView.h"
#include "Editing/EditorAreaView.h"
#include "Foundation/Settings.h"
#include "Workspace/OpenFilesList.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Figures {
    double totalMs = 0;
    double freezeMs = 0;
    long rssGrowthKb = 0;
};

// Runs start, then the event loop until done() holds, with a 5 ms timer watching the gaps.
Figures watch(const std::function<void()> &start, const std::function<bool()> &done)
{
    Figures figures;
    const long rssBefore = residentKb();
    GapWatch gaps;
    QElapsedTimer wall;
    wall.start();
    // The call itself runs inside the loop, as a file hand-over does.
    QTimer::singleShot(0, [&] { start(); });
    while (!(figures.totalMs > 0 && done()) && wall.elapsed() < 600000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (figures.totalMs == 0 && done())
            figures.totalMs = wall.nsecsElapsed() / 1e6;
    }
    // Layout and painting of what came in count too.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    figures.freezeMs = gaps.longestMs();
    figures.rssGrowthKb = residentKb() - rssBefore;
    return figures;
}

Figures bareQt(int count)
{
    QListWidget list;
    list.resize(280, 600);
    list.show();
    QCoreApplication::processEvents();
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("note%1.md").arg(i, 4, 10, QLatin1Char('0')));
    return watch([&] { list.addItems(names); }, [&] { return list.count() == count; });
}

Figures inkwrightOnce(const QList<QUrl> &urls, bool oneByOne)
{
    ContentView view;
    view.resize(1360, 820);
    view.show();
    QCoreApplication::processEvents();
    auto *list = view.findChild<OpenFilesList *>();
    WorkspaceState *state = view.workspace();
    const Figures figures = watch(
        [&] {
            if (oneByOne) {
                for (const QUrl &url : urls)
                    view.openDroppedURL(url);
            } else {
                view.openDocuments(urls);
            }
        },
        [&] {
            return state->openFiles().size() == urls.size() && list->isComplete() && list->rows().size() == urls.size()
                && view.editorArea()->page() == EditorAreaView::Page::editing;
        });
    // The next run starts from an empty workspace.
    state->assign(std::nullopt, QList<OpenFileReference>{}, std::nullopt);
    return figures;
}

// The median run by freeze of three (one for the slow one-at-a-time path).
Figures inkwright(const QList<QUrl> &urls, bool oneByOne)
{
    std::vector<Figures> runs;
    for (int i = 0; i < (oneByOne ? 1 : 3); ++i)
        runs.push_back(inkwrightOnce(urls, oneByOne));
    std::sort(runs.begin(), runs.end(), [](const Figures &a, const Figures &b) { return a.freezeMs < b.freezeMs; });
    return runs[runs.size() / 2];
}

void print(const char *what, int count, const Figures &f)
{
    std::printf("%-34s %5d files: %9.1f ms total, longest freeze %8.1f ms, RSS +%ld MB\n", what, count, f.totalMs,
                f.freezeMs, f.rssGrowthKb / 1024);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    qputenv("HOME", scratch.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (scratch.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (scratch.path() + "/data").toUtf8());
    qputenv("INKWRIGHT_TEST_RUN", "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Settings::shared().reload();
    const bool oneByOne = app.arguments().contains(QStringLiteral("--one-by-one"));

    const QString notes = scratch.path() + QStringLiteral("/notes");
    QDir().mkpath(notes);
    QList<QUrl> urls;
    for (int i = 0; i < 1000; ++i) {
        const QString path = notes + QStringLiteral("/note%1.md").arg(i, 4, 10, QLatin1Char('0'));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("# A note\n");
        urls.append(QUrl::fromLocalFile(path));
    }
    std::printf("targets: 1,000 files within 2000 ms, no freeze over 100 ms\n\n");
    inkwright(urls.mid(999, 1), false); // warms up the first window, editor and fonts
    print("inkwright: one file (reference)", 1, inkwright(urls.mid(998, 1), false));
    for (const int count : {100, 300, 1000}) {
        print("bare Qt: QListWidget::addItems", count, bareQt(count));
        const QList<QUrl> some = urls.mid(0, count);
        if (!oneByOne)
            print("inkwright: files given at launch", count, inkwright(some, false));
        else if (count <= 300)
            print("inkwright: one file at a time", count, inkwright(some, true));
    }
    return 0;
}
