#pragma once

#include <QWidget>

class OpenFilesList;
class ProjectsList;
class WorkspaceState;

// The sidebar column: the open files above the project trees.
class FileBrowserView : public QWidget {
    Q_OBJECT
public:
    explicit FileBrowserView(WorkspaceState *state, QWidget *parent = nullptr);


protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    OpenFilesList *m_openFiles;
    ProjectsList *m_projects;
};
