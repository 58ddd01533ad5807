#pragma once

#include "FileItem.h"

#include <QHash>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class Alert;
class FileTreeModel;
class QMenu;
class QModelIndex;
class QStackedWidget;
class QToolButton;
class QTreeView;
class WorkspaceState;

// The "Projects" section of the sidebar: one folder tree per project, scanned off the main
// thread. Only the latest reload's result is ever shown.
class ProjectsList : public QWidget {
    Q_OBJECT
public:
    // Asks the user for a folder and calls done with it, or with nullopt when cancelled.
    using FolderChooser = std::function<void(QWidget *parent, std::function<void(std::optional<QUrl>)> done)>;

    explicit ProjectsList(WorkspaceState *state, QWidget *parent = nullptr);

    // The accepted entries of a folder, recursively, in tree order. Any thread.
    static QList<FileItem> scanFolder(const QUrl &folder, const ProjectReference &project);
    // One root node per project, in project order. Any thread.
    static QList<FileItem> buildRoots(const QList<ProjectReference> &projects);

    void reload();
    void cancelReload();
    void addProjectFolder();
    void removeProjectFolder(const ProjectReference &project);
    void openFile(const FileItem &item);

    void setFolderChooser(FolderChooser chooser) { m_chooser = std::move(chooser); }

    const QList<FileItem> &fileItems() const { return m_fileItems; }
    const QHash<QUrl, bool> &expandedStates() const { return m_expandedStates; }
    QTreeView *treeView() const { return m_tree; }
    FileTreeModel *model() const { return m_model; }
    // The context menu of a tree row (empty for rows that offer nothing); the caller owns it.
    QMenu *contextMenuFor(const QModelIndex &index);
    // A click on a row's label: opens a file, opens or closes a folder.
    void activateRow(const QModelIndex &index);

signals:
    // A scan result was handed over to the tree (dropped results do not signal).
    void fileItemsApplied();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyFileItems(const QList<FileItem> &roots);
    void restoreExpansion(const QModelIndex &parent);
    void refreshActiveFile();
    void updateButtonIcons();
    QWidget *buildHeaderButtons();
    void buildEmptyState();
    void setUpTree();
    void followWorkspaceChanges();

    WorkspaceState *m_state;
    FolderChooser m_chooser;
    QList<FileItem> m_fileItems;
    QHash<QUrl, bool> m_expandedStates;
    quint64 m_reloadGeneration = 0;

    QStackedWidget *m_stack;
    Alert *m_emptyState;
    QTreeView *m_tree;
    FileTreeModel *m_model;
    QToolButton *m_refreshButton;
    QToolButton *m_addFolderButton;
};
