#pragma once

#include "Documents/OpenFileReference.h"
#include "Documents/ProjectReference.h"
#include "WidgetKit/AppTheme.h"

#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <optional>

class EditorAreaView;
class FileBrowserView;
class QMimeData;
class QSplitter;
class SessionView;
class Settings;
class WorkspaceState;

// The main window's content: sidebar, editor and assistant columns over the workspace state,
// which it restores from the user defaults when first shown and saves after every change.
class ContentView : public QWidget {
    Q_OBJECT
public:
    static inline const QString ProjectFoldersKey = QStringLiteral("lastProjectFolderURLs");
    static inline const QString RootFolderKey = QStringLiteral("lastRootFolderURL");
    static inline const QString OpenFilesKey = QStringLiteral("lastOpenFileURLs");
    static inline const QString ActiveFileKey = QStringLiteral("lastActiveFileURL");

    // What the stored keys give; an absent member leaves that part of the workspace as it is.
    struct StoredWorkspace {
        std::optional<QList<ProjectReference>> projects;
        std::optional<QList<OpenFileReference>> openFiles;
        std::optional<QUrl> activeFileURL;
    };

    explicit ContentView(QWidget *parent = nullptr);

    WorkspaceState *workspace() const { return m_state; }
    FileBrowserView *sidebar() const { return m_sidebar; }
    QSplitter *splitter() const { return m_splitter; }
    EditorAreaView *editorArea() const { return m_editor; }

    // Reads every key before anything is assigned, so a restore never saves half a workspace.
    static StoredWorkspace readWorkspace(const Settings &settings, const QList<ProjectReference> &currentProjects);
    void restoreWorkspace();
    void saveWorkspace();
    static void applyAppearance(AppTheme theme);
    static QList<OpenFileReference> reassignOpenFileProjects(const QList<OpenFileReference> &openFiles,
                                                             const QList<ProjectReference> &projects);
    static QStringList existingPaths(const QStringList &paths);
    static QStringList existingDocumentPaths(const QStringList &paths);

    // Takes the first dropped URL only; answers whether the drop is taken.
    bool handleDrop(const QMimeData *data);
    void openDroppedURL(const QUrl &url);
    void openFile(const QUrl &url);
    // Opens every document among urls in one step (as openDroppedURL each, in order); the last
    // one becomes active.
    void openDocuments(const QList<QUrl> &urls);

protected:
    void showEvent(QShowEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    WorkspaceState *m_state;
    QSplitter *m_splitter;
    FileBrowserView *m_sidebar;
    EditorAreaView *m_editor;
    SessionView *m_session;
    bool m_restored = false;
};
