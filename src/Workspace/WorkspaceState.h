#pragma once

#include "Documents/OpenFileReference.h"
#include "Documents/ProjectReference.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <optional>

// The main window's workspace: project folders, open files and the active file. Every
// view that changes the workspace goes through these setters; a signal fires only when a
// value really changes.
class WorkspaceState : public QObject {
    Q_OBJECT
public:
    explicit WorkspaceState(QObject *parent = nullptr);

    const QList<ProjectReference> &projects() const { return m_projects; }
    const QList<OpenFileReference> &openFiles() const { return m_openFiles; }
    const std::optional<QUrl> &activeFileURL() const { return m_activeFileURL; }

    void setProjects(const QList<ProjectReference> &projects);
    void setOpenFiles(const QList<OpenFileReference> &openFiles);
    void setActiveFileURL(const std::optional<QUrl> &url);
    // Puts the file in the open files (replacing its entry if it is there) and makes it active.
    void openAndActivate(const OpenFileReference &file);

    // Sets every given value first and only then signals, so observers never see half of it.
    void assign(const std::optional<QList<ProjectReference>> &projects,
                const std::optional<QList<OpenFileReference>> &openFiles,
                const std::optional<QUrl> &activeFileURL);

    // Among the projects that contain the active file, the one with the longest root path.
    std::optional<ProjectReference> activeProject() const;

signals:
    void projectsChanged();
    void openFilesChanged();
    void activeFileURLChanged();

private:
    QList<ProjectReference> m_projects;
    QList<OpenFileReference> m_openFiles;
    std::optional<QUrl> m_activeFileURL;
};
