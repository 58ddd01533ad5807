/*
 * Holds the workspace's projects, open files and active file and signals each change; every setter
 * compares first, so setting an equal value emits nothing.
 */
#include "WorkspaceState.h"

#include <algorithm>

WorkspaceState::WorkspaceState(QObject *parent)
    : QObject(parent)
{
}

void WorkspaceState::setProjects(const QList<ProjectReference> &projects)
{
    if (projects == m_projects)
        return;
    m_projects = projects;
    emit projectsChanged();
}

void WorkspaceState::setOpenFiles(const QList<OpenFileReference> &openFiles)
{
    if (openFiles == m_openFiles)
        return;
    m_openFiles = openFiles;
    emit openFilesChanged();
}

void WorkspaceState::setActiveFileURL(const std::optional<QUrl> &url)
{
    if (url == m_activeFileURL)
        return;
    m_activeFileURL = url;
    emit activeFileURLChanged();
}

// A nullopt argument means "leave as it is"; for the active file this means assign cannot clear
// it, which only setActiveFileURL(std::nullopt) does.
void WorkspaceState::assign(const std::optional<QList<ProjectReference>> &projects,
                            const std::optional<QList<OpenFileReference>> &openFiles,
                            const std::optional<QUrl> &activeFileURL)
{
    const bool projectsDiffer = projects && *projects != m_projects;
    const bool openFilesDiffer = openFiles && *openFiles != m_openFiles;
    // The comparisons are made before any member changes, and the signals go out in a fixed order:
    // projects, open files, then the active file.
    const bool activeDiffers = activeFileURL && activeFileURL != m_activeFileURL;
    if (projectsDiffer)
        m_projects = *projects;
    if (openFilesDiffer)
        m_openFiles = *openFiles;
    if (activeDiffers)
        m_activeFileURL = activeFileURL;
    if (projectsDiffer)
        emit projectsChanged();
    if (openFilesDiffer)
        emit openFilesChanged();
    if (activeDiffers)
        emit activeFileURLChanged();
}

// No active file, no active project.
std::optional<ProjectReference> WorkspaceState::activeProject() const
{
    if (!m_activeFileURL)
        return std::nullopt;
    return ProjectReference::projectContaining(*m_activeFileURL, m_projects);
}

// Replacing keeps the file's place in the list. openFilesChanged fires before
// activeFileURLChanged, so observers of the first still see the previous active file.
void WorkspaceState::openAndActivate(const OpenFileReference &file)
{
    QList<OpenFileReference> files = m_openFiles;
    const auto existing = std::find_if(files.begin(), files.end(),
                                       [&](const OpenFileReference &open) { return open.url == file.url; });
    if (existing != files.end())
        *existing = file;
    else
        files.append(file);
    setOpenFiles(files);
    setActiveFileURL(file.url);
}
