#pragma once

#include <QWidget>

class WorkspaceState;

// The editor column until the editor pane lands: an empty pane on the editor background.
class EditorPanePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit EditorPanePlaceholder(WorkspaceState *state, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
