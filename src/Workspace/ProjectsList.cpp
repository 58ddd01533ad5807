/*
 * Builds the sidebar's project trees and keeps them in step with the workspace. A recursive scan,
 * run on the global thread pool, turns each project root into a tree of FileItems. The widget
 * shows the newest result in a tree view, or an empty-state alert when there are no roots.
 * reload() copies the project list, advances a generation counter and watches the scan; only a
 * result whose generation still matches is applied, so cancelReload() and any later reload drop
 * earlier scans. Expansion is remembered per URL and restored after each apply, and adding,
 * removing or opening files goes through WorkspaceState, whose signals drive reloads and the
 * active-file highlight.
 */
#include "ProjectsList.h"

#include "WidgetKit/Alert.h"
#include "WidgetKit/Color.h"
#include "FileTreeModel.h"
#include "WidgetKit/Header.h"
#include "WidgetKit/SymbolIcon.h"
#include "WorkspaceState.h"

#include "Documents/DocumentType.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/ParallelWork.h"
#include "Foundation/SkippedFolders.h"

#include <QCollator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Writes the line as UTF-8 plus a newline straight to stdout in one write and flushes at once, so
// each report shows up immediately even while several scan threads are printing.
void printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The description is either the system error text or, for one failed entry, "name: error text", so
// every report names the folder it came from.
void printScanError(const QString &folderPath, const QString &description)
{
    printLine(QStringLiteral("Error loading contents of %1: %2").arg(folderPath, description));
}

// The caller passes errno in as an argument, so its value is read before any further call can
// change it.
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Gives the last component, e.g. "/home/me/notes" becomes "notes"; the file-system root would
// otherwise get an empty name, so "/" is kept as it is.
QString lastPathComponent(const QString &path)
{
    if (path == QLatin1String("/"))
        return path;
    return QFileInfo(path).fileName();
}

// Below this depth a folder's subfolders are scanned one after another: deeper trees have
// already spread over the threads.
constexpr int kParallelDepth = 3;

// Returns the accepted entries of one folder, each subfolder already filled with its own entries,
// sorted into tree order; depth is 0 for a project root. A folder that cannot be opened is
// reported and yields an empty list, so it still appears, just without children.
QList<FileItem> scan(const QString &folderPath, const ProjectReference &project, const QCollator &collator, int depth)
{
    QList<FileItem> items;
    DIR *dir = ::opendir(QFile::encodeName(folderPath).constData());
    if (!dir) {
        printScanError(folderPath, errnoText(errno));
        return items;
    }
    const int dirFd = ::dirfd(dir);
    // A trailing slash is added only when it is missing, so the root "/" gives "/name" rather than
    // "//name".
    const QString prefix = folderPath.endsWith(QLatin1Char('/')) ? folderPath : folderPath + QLatin1Char('/');
    // Indexes rather than pointers, because items can reallocate while entries are still being
    // appended.
    QList<qsizetype> folders; // indexes of the accepted folders, scanned once the listing is done
    while (true) {
        // readdir returns null both at the end of the listing and on failure; errno is cleared
        // first so that only a real failure leaves it non-zero.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                printScanError(folderPath, errnoText(errno));
            break;
        }
        // Hidden entries (and "." and "..") are not listed at all.
        if (entry->d_name[0] == '.')
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        // Look the entry up by the name the rest of the program will use, so a name that
        // does not survive decoding counts as unreadable instead of showing up broken. The
        // listing's own type saves the look-up where it is known and the name survives.
        const QByteArray encoded = QFile::encodeName(name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || encoded != entry->d_name) {
            struct stat info;
            if (::fstatat(dirFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                // One unreadable entry costs only itself; its siblings are still listed.
                printScanError(folderPath, QStringLiteral("%1: %2").arg(name, errnoText(errno)));
                continue;
            }
            // lstat semantics mean a link is seen as a link, not its target; anything that is
            // neither link nor folder counts as a file and must still pass type detection.
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        // Symbolic links are never followed or listed, whether the listing or the lstat call
        // reported them.
        if (type == DT_LNK)
            continue;
        const bool isDirectory = type == DT_DIR;
        std::optional<DocumentType> documentType;
        // Folders are filtered by name only; files are kept only when a document type is detected,
        // and that type is stored on the item.
        if (isDirectory) {
            if (SkippedFolders::contains(SkippedFolders::Walk::projectTree, name))
                continue;
        } else if (!(documentType = DocumentTypes::detect(QUrl::fromLocalFile(prefix + name)))) {
            continue;
        }
        FileItem item;
        item.url = QUrl::fromLocalFile(prefix + name);
        item.name = name;
        item.isDirectory = isDirectory;
        item.project = project;
        item.documentType = documentType;
        // items.size() taken before the append is the index this folder is about to get.
        if (isDirectory)
            folders.append(items.size());
        items.append(std::move(item));
    }
    ::closedir(dir);

    // Each call writes only the children of its own entry, and items is no longer appended to at
    // this point, so the reference to the entry stays valid while the calls run.
    const auto scanChild = [&](qsizetype index) {
        FileItem &folder = items[index];
        folder.children = scan(prefix + folder.name, project, collator, depth + 1);
    };
    // Parallel only for two or more subfolders at depth 0 to 2; e.g. 8 ideal threads give 4
    // workers and 2 give max(2, 1) = 2. From depth 3 on, and for a single subfolder, the loop
    // below runs them one at a time.
    if (folders.size() > 1 && depth < kParallelDepth) {
        // Half the cores: the scan is mostly waiting for the file system, and the window's
        // thread must still get a core at once while it runs.
        parallelFor(folders.size(), [&](qsizetype i) { scanChild(folders.at(i)); },
                    std::max(2, QThread::idealThreadCount() / 2));
    } else {
        for (const qsizetype index : std::as_const(folders))
            scanChild(index);
    }
    // Sorting waits until every child list is filled, so each level is ordered once.
    FileItem::sortByTreeOrder(items, collator);
    return items;
}

// One collator serves every thread of one scan; it is prepared here, before any thread reads it.
QList<FileItem> scanTree(const QString &folderPath, const ProjectReference &project)
{
    const QCollator collator = FileItem::makeCollator();
    // The collator sets itself up on first use; done here, the threads only read it.
    collator.compare(QStringLiteral("a"), QStringLiteral("b"));
    return scan(folderPath, project, collator, 0);
}

} // namespace

// Applies the same rules as a project scan to one folder; no root node is made for the folder
// itself.
QList<FileItem> ProjectsList::scanFolder(const QUrl &folder, const ProjectReference &project)
{
    return scanTree(plainPath(folder), project);
}

// Runs on a pool thread from reload(). Projects are scanned one after another, and every project
// gets a root node, even when its folder cannot be opened and the root ends up with no children.
QList<FileItem> ProjectsList::buildRoots(const QList<ProjectReference> &projects)
{
    QList<FileItem> roots;
    roots.reserve(projects.size());
    for (const ProjectReference &project : projects) {
        const QString path = plainPath(project.rootURL);
        FileItem root;
        root.url = project.rootURL;
        root.name = lastPathComponent(path);
        root.isDirectory = true;
        root.project = project;
        root.children = scanTree(path, project);
        roots.append(std::move(root));
    }
    return roots;
}

namespace {

// The default chooser: a non-modal folder dialog that deletes itself once closed and reports the
// first selected URL on acceptance, otherwise nullopt.
ProjectsList::FolderChooser folderDialogChooser()
{
    return [](QWidget *parent, std::function<void(std::optional<QUrl>)> done) {
        auto *dialog = new QFileDialog(parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
            const QList<QUrl> urls = dialog->selectedUrls();
            if (result == QDialog::Accepted && !urls.isEmpty())
                done(urls.first());
            else
                done(std::nullopt);
        });
        // open() returns at once; the result arrives later through the finished handler.
        dialog->open();
    };
}

} // namespace

ProjectsList::ProjectsList(WorkspaceState *state, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_stack(new QStackedWidget(this))
    , m_tree(new QTreeView(this))
    , m_model(new FileTreeModel(this))
{
    // Tests can swap this out with setFolderChooser so that no dialog appears.
    m_chooser = folderDialogChooser();

    QWidget *trailing = buildHeaderButtons();
    buildEmptyState();
    setUpTree();

    m_stack->addWidget(m_emptyState);
    m_stack->addWidget(m_tree);
    // The empty state stays up until a scan that produced at least one root is applied.
    m_stack->setCurrentWidget(m_emptyState);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new Header(QStringLiteral("Projects"), trailing, this));
    layout->addWidget(m_stack, 1);

    // No scan starts here; the first non-spontaneous show starts it. The active file and the icon
    // tint are set up front so the tree and buttons are right once it lands.
    followWorkspaceChanges();
    refreshActiveFile();
    updateButtonIcons();
}

// The refresh and add-folder buttons, side by side, for the section header.
QWidget *ProjectsList::buildHeaderButtons()
{
    // The symbol name is stored as a property so updateButtonIcons can redraw each icon in a new
    // tint after a palette change.
    auto makeButton = [this](const QString &symbol, const QString &tip, const QString &objectName) {
        auto *button = new QToolButton(this);
        button->setObjectName(objectName);
        button->setProperty("symbol", symbol);
        button->setAutoRaise(true);
        button->setIconSize(QSize(11, 11));
        button->setToolTip(tip);
        return button;
    };
    m_refreshButton = makeButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh Projects"),
                                 QStringLiteral("refreshProjectsButton"));
    m_addFolderButton = makeButton(QStringLiteral("folder.badge.plus"), QStringLiteral("Add Project Folder"),
                                   QStringLiteral("addProjectFolderButton"));
    connect(m_refreshButton, &QToolButton::clicked, this, &ProjectsList::reload);
    connect(m_addFolderButton, &QToolButton::clicked, this, &ProjectsList::addProjectFolder);

    auto *trailing = new QWidget(this);
    auto *trailingLayout = new QHBoxLayout(trailing);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    trailingLayout->setSpacing(10);
    trailingLayout->addWidget(m_refreshButton);
    trailingLayout->addWidget(m_addFolderButton);
    return trailing;
}

void ProjectsList::buildEmptyState()
{
    auto *addButton = new QPushButton(QStringLiteral("Add Project..."), this);
    addButton->setObjectName(QStringLiteral("addProjectButton"));
    QFont small = addButton->font();
    small.setPixelSize(11);
    addButton->setFont(small);
    connect(addButton, &QPushButton::clicked, this, &ProjectsList::addProjectFolder);
    m_emptyState = new Alert(QStringLiteral("No projects added."), std::nullopt, addButton, this);
}

void ProjectsList::setUpTree()
{
    m_tree->setObjectName(QStringLiteral("projectTree"));
    m_tree->setModel(m_model);
    m_tree->setHeaderHidden(true);
    m_tree->setUniformRowHeights(true);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setSelectionMode(QAbstractItemView::NoSelection);
    m_tree->setFocusPolicy(Qt::NoFocus);
    m_tree->setIconSize(QSize(13, 13));
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // The sidebar draws its own background behind the tree.
    m_tree->viewport()->setAutoFillBackground(false);
    QPalette treePalette = m_tree->palette();
    treePalette.setColor(QPalette::Base, Qt::transparent);
    m_tree->setPalette(treePalette);
    // A click runs activateRow: it toggles folders and opens files.
    connect(m_tree, &QTreeView::clicked, this, &ProjectsList::activateRow);
    // Records the folder as open, then reopens its remembered subfolders; restoreExpansion opens
    // them, and each one triggers this handler again, so the walk goes down level by level.
    connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        if (const FileItem *item = m_model->item(index)) {
            m_expandedStates.insert(item->url, true);
            // Subfolders that were open before come back open.
            restoreExpansion(index);
        }
    });
    // Only the folder's own state is recorded; its subfolders keep theirs, so reopening it brings
    // them back as they were.
    connect(m_tree, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (const FileItem *item = m_model->item(index))
            m_expandedStates.insert(item->url, false);
    });
    // Rows that offer nothing give no menu; a shown menu deletes itself when it closes.
    connect(m_tree, &QTreeView::customContextMenuRequested, this, [this](const QPoint &pos) {
        QMenu *menu = contextMenuFor(m_tree->indexAt(pos));
        if (!menu)
            return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_tree->viewport()->mapToGlobal(pos));
    });
}

void ProjectsList::followWorkspaceChanges()
{
    // A hidden list skips the scan; it scans again the next time it is shown.
    connect(m_state, &WorkspaceState::projectsChanged, this, [this] {
        if (isVisible())
            reload();
    });
    connect(m_state, &WorkspaceState::activeFileURLChanged, this, &ProjectsList::refreshActiveFile);
    // A project-files notification rescans whether or not the list is visible.
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this, [this](const QString &name) {
        if (name == Notifications::ProjectFilesChanged)
            reload();
    });
}

void ProjectsList::updateButtonIcons()
{
    const QColor secondary = Color::secondary(palette());
    for (QToolButton *button : {m_refreshButton, m_addFolderButton})
        button->setIcon(SymbolIcon::icon(button->property("symbol").toString(), secondary, 11));
}

// A palette change, such as a theme switch, recolours the header icons.
void ProjectsList::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        updateButtonIcons();
}

void ProjectsList::showEvent(QShowEvent *event)
{
    // Every non-spontaneous show starts a fresh scan.
    QWidget::showEvent(event);
    // A minimised window is not a section that went away.
    if (!event->spontaneous())
        reload();
}

void ProjectsList::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hiding the section drops any scan still running, so its result never reaches a hidden tree.
    if (!event->spontaneous())
        cancelReload();
}

void ProjectsList::reload()
{
    // A copy, so the scan thread never reads the workspace while the window changes it.
    const QList<ProjectReference> snapshot = m_state->projects();
    // A newer reload supersedes every earlier one: their scans run on, their results are dropped.
    const quint64 generation = ++m_reloadGeneration;
    // A watcher always reports through the event loop, even for a scan that is done before it
    // is watched, so a result is never applied inside the call that asked for it.
    auto *watcher = new QFutureWatcher<QList<FileItem>>(this);
    // Example: reload() sets generation 1, and a second reload() sets 2. When scan 1 finishes, 1
    // != 2 and it is dropped, while scan 2 is applied; a cancelReload() before that would make it
    // 3 and drop scan 2 as well.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        // Deferred, because the watcher is still emitting this signal.
        watcher->deleteLater();
        if (generation != m_reloadGeneration)
            return;
        applyFileItems(watcher->result());
    });
    // QtConcurrent::run stores its own copy of the snapshot for the task.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &ProjectsList::buildRoots, snapshot));
}

void ProjectsList::cancelReload()
{
    ++m_reloadGeneration;
}

// Replaces the whole tree with a scan result. buildRoots makes one root per project, so an empty
// result means there are no projects, and the empty state is shown.
void ProjectsList::applyFileItems(const QList<FileItem> &roots)
{
    m_fileItems = roots;
    m_model->setRoots(m_fileItems);
    // A fresh model has everything collapsed, so the remembered states are applied again from the
    // top level down.
    restoreExpansion({});
    m_stack->setCurrentWidget(m_fileItems.isEmpty() ? static_cast<QWidget *>(m_emptyState) : m_tree);
    emit fileItemsApplied();
}

// Opens the direct children of parent that were left open; those already open are skipped so their
// expanded handler does not run twice. Deeper levels follow through that handler.
void ProjectsList::restoreExpansion(const QModelIndex &parent)
{
    const int rows = m_model->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const QModelIndex index = m_model->index(row, 0, parent);
        const FileItem *item = m_model->item(index);
        if (!item->isDirectory || !m_expandedStates.value(item->url, false) || m_tree->isExpanded(index))
            continue;
        m_tree->setExpanded(index, true); // the expanded handler descends further
    }
}

// The model only records the URL; the viewport is repainted so the highlight moves at once.
void ProjectsList::refreshActiveFile()
{
    m_model->setActiveFileURL(m_state->activeFileURL());
    m_tree->viewport()->update();
}

// An index with no item is ignored.
void ProjectsList::activateRow(const QModelIndex &index)
{
    const FileItem *item = m_model->item(index);
    if (!item)
        return;
    if (item->isDirectory) {
        m_tree->setExpanded(index, !m_tree->isExpanded(index));
        return;
    }
    openFile(*item);
}

QMenu *ProjectsList::contextMenuFor(const QModelIndex &index)
{
    const FileItem *item = m_model->item(index);
    // Only project-root rows get a menu: a folder whose URL is its project's root.
    if (!item || !item->isDirectory || item->url != item->project.rootURL)
        return nullptr;
    const ProjectReference project = item->project;
    // The tree can lag behind the workspace until the next scan lands, so a root that was already
    // removed offers no menu.
    const bool stillListed = std::any_of(m_state->projects().cbegin(), m_state->projects().cend(),
                                         [&](const ProjectReference &p) { return p.rootURL == project.rootURL; });
    if (!stillListed)
        return nullptr;
    auto *menu = new QMenu(this);
    QAction *remove = menu->addAction(QStringLiteral("Remove Project"));
    // The project is captured by value, so the action still works after the tree is rebuilt.
    connect(remove, &QAction::triggered, this, [this, project] { removeProjectFolder(project); });
    return menu;
}

void ProjectsList::addProjectFolder()
{
    // The dialog can outlive this list; the guard turns a late answer into a no-op.
    QPointer<ProjectsList> self(this);
    m_chooser(window(), [self](std::optional<QUrl> chosen) {
        // Cancelled choices and non-local URLs change nothing.
        if (!self || !chosen || !chosen->isLocalFile())
            return;
        // The path is standardized before the duplicate check, so two spellings of one folder
        // match.
        const QUrl root = QUrl::fromLocalFile(standardizedPath(*chosen));
        QList<ProjectReference> projects = self->m_state->projects();
        for (const ProjectReference &project : projects) {
            if (project.rootURL == root)
                return;
        }
        projects.append(ProjectReference{root});
        // The projects-changed signal makes a visible list rescan, so the new folder appears once
        // that scan lands.
        self->m_state->setProjects(projects);
    });
}

void ProjectsList::removeProjectFolder(const ProjectReference &project)
{
    QList<ProjectReference> projects = m_state->projects();
    // Removes every entry with that root; if none matched, setProjects sees an equal list and
    // emits nothing.
    projects.removeIf([&](const ProjectReference &p) { return p.rootURL == project.rootURL; });
    m_state->setProjects(projects);
}

// A file that is already open keeps its entry unchanged, unlike openAndActivate, which replaces
// it; either way the file becomes the active one.
void ProjectsList::openFile(const FileItem &item)
{
    QList<OpenFileReference> openFiles = m_state->openFiles();
    const bool alreadyOpen = std::any_of(openFiles.cbegin(), openFiles.cend(),
                                         [&](const OpenFileReference &f) { return f.url == item.url; });
    if (!alreadyOpen) {
        openFiles.append(OpenFileReference{item.url, item.project});
        m_state->setOpenFiles(openFiles);
    }
    m_state->setActiveFileURL(item.url);
}
