// Folder-tree scanning figures: wall time of a scan of a generated project against `find`
// over the same tree, the longest main-thread stall while the sidebar rescans, and the time
// from start to the main window with three such projects restored.

#include "BenchTiming.h"

#include "App/ContentView.h"
#include "Foundation/Settings.h"
#include "Workspace/ProjectsList.h"
#include "Workspace/WorkspaceState.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kFolders = 1000; // 100 top folders of 10 subfolders each
constexpr int kFiles = 10000;  // 10 per subfolder

void generateProject(const QString &root)
{
    int made = 0;
    for (int top = 0; top < 100; ++top) {
        for (int sub = 0; sub < 10; ++sub) {
            const QString folder = QStringLiteral("%1/part%2/chapter%3").arg(root).arg(top).arg(sub);
            QDir().mkpath(folder);
            for (int i = 0; i < kFiles / kFolders; ++i, ++made) {
                // Mostly Markdown, some plain text, a few names whose kind needs a look inside.
                QString name;
                if (made % 20 == 0)
                    name = QStringLiteral("NOTES%1").arg(i);
                else if (made % 7 == 0)
                    name = QStringLiteral("notes%1.txt").arg(i);
                else
                    name = QStringLiteral("section%1.md").arg(i);
                QFile file(folder + '/' + name);
                file.open(QIODevice::WriteOnly);
                file.write("# Heading\n\nSome words of text.\n");
            }
        }
    }
}

double timeFind(const QString &root)
{
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {root});
    find.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e6;
}

double timeScan(const QList<ProjectReference> &projects)
{
    QElapsedTimer timer;
    timer.start();
    const QList<FileItem> roots = ProjectsList::buildRoots(projects);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (roots.isEmpty())
        std::puts("scan returned nothing");
    return ms;
}

// Runs one reload of the real sidebar section and watches the main thread meanwhile.
struct StallResult {
    double wallMs = 0;
    double longestStallMs = 0;
    double applyMs = 0;
};

StallResult measureReload(ProjectsList &list)
{
    StallResult result;
    QElapsedTimer wall;
    GapWatch gaps(1);
    bool applied = false;
    auto connection = QObject::connect(&list, &ProjectsList::fileItemsApplied, [&] {
        result.wallMs = wall.nsecsElapsed() / 1e6;
        applied = true;
    });
    wall.start();
    list.reload();
    while (!applied)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Let the tree lay out and paint the new rows before the watch ends.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 100)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    result.longestStallMs = gaps.longestMs();
    QObject::disconnect(connection);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    qputenv("HOME", scratch.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (scratch.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (scratch.path() + "/data").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Settings::shared().reload();

    QList<ProjectReference> projects;
    for (int i = 0; i < 3; ++i) {
        const QString root = scratch.path() + QStringLiteral("/project%1").arg(i);
        generateProject(root);
        projects.append(ProjectReference{QUrl::fromLocalFile(root)});
    }
    std::printf("generated 3 projects of %d files in %d folders each\n\n", kFiles, kFolders);

    // Warm the page cache and the type database once, then measure the same tree alternately.
    timeFind(projects[0].rootURL.toLocalFile());
    timeScan({projects[0]});
    QList<double> finds, scans;
    for (int run = 0; run < 5; ++run) {
        finds.append(timeFind(projects[0].rootURL.toLocalFile()));
        scans.append(timeScan({projects[0]}));
    }
    const double find = median(finds), scan = median(scans);
    std::printf("scan of one project (10,000 files): %8.1f ms  (median of 5)\n", scan);
    std::printf("find over the same tree:            %8.1f ms  (median of 5)\n", find);
    std::printf("scan / find:                        %8.2f    (target <= 2)\n\n", scan / find);

    WorkspaceState state;
    state.setProjects({projects[0]});
    ProjectsList list(&state);
    list.resize(280, 900);
    list.show();
    measureReload(list); // the first show's own reload settles here
    QList<double> walls, stalls;
    for (int run = 0; run < 5; ++run) {
        const StallResult r = measureReload(list);
        walls.append(r.wallMs);
        stalls.append(r.longestStallMs);
    }
    std::printf("sidebar reload, one project:        %8.1f ms wall (median of 5)\n", median(walls));
    std::printf("longest main-thread stall:          %8.1f ms  (worst of 5; target <= 16)\n",
                *std::max_element(stalls.begin(), stalls.end()));

    // Start to main window, three projects restored, with the real application binary.
    QStringList paths;
    for (const ProjectReference &p : projects)
        paths.append(p.rootURL.toLocalFile());
    Settings::shared().setStringList(ContentView::ProjectFoldersKey, paths);
    const QString binary = QCoreApplication::applicationDirPath() + "/../bin/inkwright";
    if (QFileInfo(binary).isExecutable()) {
        QList<double> starts;
        for (int run = 0; run < 3; ++run) {
            QProcess inkwright;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("INKWRIGHT_TEST_RUN", ""); // no companion server for this figure
            env.insert("QT_QPA_PLATFORM", "offscreen");
            inkwright.setProcessEnvironment(env);
            inkwright.setProcessChannelMode(QProcess::MergedChannels);
            QElapsedTimer timer;
            timer.start();
            inkwright.start(binary, {});
            QByteArray output;
            while (!output.contains("Main window shown") && inkwright.state() != QProcess::NotRunning
                   && timer.elapsed() < 30000) {
                inkwright.waitForReadyRead(50);
                output += inkwright.readAll();
            }
            starts.append(timer.nsecsElapsed() / 1e6);
            inkwright.terminate();
            inkwright.waitForFinished(10000);
        }
        std::printf("\nstart to main window shown, 3 projects restored: %6.1f ms (median of 3)\n", median(starts));
    } else {
        std::printf("\n(the inkwright binary is not built next to the benchmarks; start-up not measured)\n");
    }

    // The same restore in process: window content shown, then all three trees in place.
    ContentView view;
    QElapsedTimer restore;
    restore.start();
    bool applied = false;
    QObject::connect(view.findChild<ProjectsList *>(), &ProjectsList::fileItemsApplied, [&] {
        if (view.findChild<ProjectsList *>()->fileItems().size() == 3)
            applied = true;
    });
    view.resize(1360, 820);
    view.show();
    const double shownMs = restore.nsecsElapsed() / 1e6;
    while (!applied)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("in process: content shown %.1f ms, three trees (30,000 files) in place %.1f ms\n", shownMs,
                restore.nsecsElapsed() / 1e6);
    return 0;
}
