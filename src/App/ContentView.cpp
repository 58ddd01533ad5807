/*
 * Builds the main window's three columns over one WorkspaceState and keeps that state in step with
 * the stored settings. The constructor lays out the sidebar, editor and assistant in a splitter,
 * and connects the state's change signals to saveWorkspace, so a change to the projects, the open
 * files or the active file rewrites the stored keys. The first showEvent reads every key through
 * readWorkspace and hands the result to the state in one assign call. Drops and batch opens go
 * through DocumentTypes::detect, and each open file gets its project from
 * ProjectReference::projectContaining.
 */
#include "ContentView.h"

#include "Assistant/SessionView.h"

#include "Documents/DocumentType.h"
#include "Editing/EditorAreaView.h"
#include "Foundation/Settings.h"
#include "Services/LocalAIService.h"
#include "Workspace/FileBrowserView.h"
#include "Workspace/WorkspaceState.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHash>
#include <QHBoxLayout>
#include <QMimeData>
#include <QShowEvent>
#include <QSplitter>
#include <QTimer>

namespace {
// Passes the path through a file URL so that standardizedPath gives the form used for project
// roots.
QUrl standardizedFileURL(const QString &path)
{
    return QUrl::fromLocalFile(standardizedPath(QUrl::fromLocalFile(path)));
}

// An empty path counts as missing without asking the file system.
bool fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}
} // namespace

// The views are built after m_state because each of them takes it; the class declares its members
// in this same order, and that order is what makes m_state ready for them.
ContentView::ContentView(QWidget *parent)
    : QWidget(parent)
    , m_state(new WorkspaceState(this))
    , m_splitter(new QSplitter(Qt::Horizontal, this))
    , m_sidebar(new FileBrowserView(m_state))
    , m_editor(new EditorAreaView(m_state))
    , m_session(new SessionView(m_state, &LocalAIService::shared()))
{
    setObjectName(QStringLiteral("contentView"));
    setAcceptDrops(true);
    setMinimumSize(1100, 600);

    m_sidebar->setMinimumWidth(200);
    m_sidebar->setMaximumWidth(350);
    // addWidget reparents the three views into the splitter, which then owns them.
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_editor);
    m_splitter->addWidget(m_session);
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(1);
    // Only the editor column (index 1) grows or shrinks with the window; the sidebar and assistant
    // keep their width. The start sizes add up to 1360, the width MainWindow resizes to.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setStretchFactor(2, 0);
    m_splitter->setSizes({260, 720, 380});

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);

    // When the project list changes, each open file's project is worked out again against the new
    // list before the workspace is saved.
    connect(m_state, &WorkspaceState::projectsChanged, this, [this] {
        m_state->setOpenFiles(reassignOpenFileProjects(m_state->openFiles(), m_state->projects()));
        saveWorkspace();
    });
    connect(m_state, &WorkspaceState::activeFileURLChanged, this, &ContentView::saveWorkspace);
    connect(m_state, &WorkspaceState::openFilesChanged, this, &ContentView::saveWorkspace);
    // Only a change to the theme key restyles the application; every other settings key is ignored
    // here.
    connect(&Settings::shared(), &Settings::changed, this, [](const QString &key) {
        if (key == AppThemes::SettingsKey)
            applyAppearance(AppThemes::stored());
    });
}

void ContentView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The restore runs on the first show only, so a later show cannot load the stored workspace
    // over what the user has changed since.
    if (m_restored)
        return;
    m_restored = true;
    restoreWorkspace();
    applyAppearance(AppThemes::stored());
}

// Keeps the order of the input and drops empty or missing paths.
QStringList ContentView::existingPaths(const QStringList &paths)
{
    QStringList result;
    for (const QString &path : paths) {
        if (fileExists(path))
            result.append(path);
    }
    return result;
}

QStringList ContentView::existingDocumentPaths(const QStringList &paths)
{
    QStringList result;
    for (const QString &path : paths) {
        // Besides existing, a path must also have a document type that detect recognises.
        if (fileExists(path) && DocumentTypes::detect(QUrl::fromLocalFile(path)))
            result.append(path);
    }
    return result;
}

ContentView::StoredWorkspace ContentView::readWorkspace(const Settings &settings,
                                                        const QList<ProjectReference> &currentProjects)
{
    StoredWorkspace stored;
    // The project list key wins whenever it gives a value, even if the list is empty or every
    // folder is gone; the projects are then cleared. Example: ["/a", "/gone"] with /gone deleted
    // gives the projects [/a]. Only without the list does the single root folder key count; with
    // neither, projects stays empty and the current ones remain.
    if (const std::optional<QStringList> paths = settings.stringList(ProjectFoldersKey)) {
        QList<ProjectReference> projects;
        for (const QString &path : existingPaths(*paths))
            projects.append(ProjectReference{standardizedFileURL(path)});
        stored.projects = projects;
    } else {
        const QString root = settings.string(RootFolderKey);
        if (fileExists(root))
            stored.projects = QList<ProjectReference>{ProjectReference{standardizedFileURL(root)}};
    }

    // Open files are matched against the projects just read when there are any, otherwise against
    // those already in the state, so each file gets the project that will be in place after the
    // assign.
    const QList<ProjectReference> &projects = stored.projects ? *stored.projects : currentProjects;
    if (const std::optional<QStringList> paths = settings.stringList(OpenFilesKey)) {
        QList<OpenFileReference> openFiles;
        for (const QString &path : existingDocumentPaths(*paths)) {
            const QUrl url = QUrl::fromLocalFile(path);
            openFiles.append(OpenFileReference{url, ProjectReference::projectContaining(url, projects)});
        }
        stored.openFiles = openFiles;
    }

    // The active file is checked on its own; it need not be among the open files.
    const QString active = settings.string(ActiveFileKey);
    if (fileExists(active) && DocumentTypes::detect(QUrl::fromLocalFile(active)))
        stored.activeFileURL = QUrl::fromLocalFile(active);
    return stored;
}

void ContentView::restoreWorkspace()
{
    const StoredWorkspace stored = readWorkspace(Settings::shared(), m_state->projects());
    m_state->assign(stored.projects, stored.openFiles, stored.activeFileURL);
}

// Writes all three keys from the current state. The single root folder key is never written, so
// once the list key exists the older key is no longer consulted.
void ContentView::saveWorkspace()
{
    Settings &settings = Settings::shared();
    QStringList projectPaths;
    for (const ProjectReference &project : m_state->projects())
        projectPaths.append(plainPath(project.rootURL));
    settings.setStringList(ProjectFoldersKey, projectPaths);

    // With no active file the key is removed rather than left with an old path.
    if (const std::optional<QUrl> &active = m_state->activeFileURL())
        settings.setValue(ActiveFileKey, plainPath(*active));
    else
        settings.remove(ActiveFileKey);

    QStringList openPaths;
    for (const OpenFileReference &file : m_state->openFiles())
        openPaths.append(plainPath(file.url));
    settings.setStringList(OpenFilesKey, openPaths);
}

void ContentView::applyAppearance(AppTheme theme)
{
    AppThemes::apply(theme);
}

// Keeps every URL and its order; only the project of each file is looked up again.
QList<OpenFileReference> ContentView::reassignOpenFileProjects(const QList<OpenFileReference> &openFiles,
                                                               const QList<ProjectReference> &projects)
{
    QList<OpenFileReference> result;
    result.reserve(openFiles.size());
    for (const OpenFileReference &file : openFiles)
        result.append(OpenFileReference{file.url, ProjectReference::projectContaining(file.url, projects)});
    return result;
}

bool ContentView::handleDrop(const QMimeData *data)
{
    if (!data || !data->hasUrls() || data->urls().isEmpty())
        return false;
    // Only the first URL counts: dropping two files opens just the first.
    const QUrl url = data->urls().first();
    // Only files on this machine can be opened; anything else is taken and ignored.
    if (!url.isLocalFile())
        return true;
    // Opening is deferred until the drop event has returned.
    QTimer::singleShot(0, this, [this, url] { openDroppedURL(url); });
    return true;
}

void ContentView::openDroppedURL(const QUrl &url)
{
    // Files of no recognised type are ignored without any message.
    if (!DocumentTypes::detect(url))
        return;
    openFile(url);
}

void ContentView::openFile(const QUrl &url)
{
    m_state->openAndActivate(OpenFileReference{url, ProjectReference::projectContaining(url, m_state->projects())});
}

// Files already open keep their place and get their project refreshed; new ones are appended in
// order, and places is updated as they are, so a URL repeated in urls still gives one entry.
// Example: open [A, B] and urls [C, A, C] give [A, B, C] with C active. If no URL is a document,
// nothing changes.
void ContentView::openDocuments(const QList<QUrl> &urls)
{
    QList<OpenFileReference> files = m_state->openFiles();
    QHash<QUrl, qsizetype> places;
    for (qsizetype i = 0; i < files.size(); ++i)
        places.insert(files[i].url, i);
    std::optional<QUrl> last;
    for (const QUrl &url : urls) {
        if (!DocumentTypes::detect(url))
            continue;
        const OpenFileReference file{url, ProjectReference::projectContaining(url, m_state->projects())};
        const auto place = places.constFind(url);
        if (place != places.cend()) {
            files[*place] = file;
        } else {
            places.insert(url, files.size());
            files.append(file);
        }
        last = url;
    }
    // One change for the whole batch: the views and the stored workspace follow once, and only
    // the last document is loaded.
    if (last)
        m_state->assign(std::nullopt, files, last);
}

void ContentView::dragEnterEvent(QDragEnterEvent *event)
{
    // Any drag carrying URLs is accepted so that the drop arrives; the choosing happens in
    // handleDrop.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ContentView::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ContentView::dropEvent(QDropEvent *event)
{
    if (handleDrop(event->mimeData()))
        event->acceptProposedAction();
}
