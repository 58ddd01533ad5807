/*
 * Paints an empty editor column: the state is ignored, and each paint fills the whole widget with
 * the editor background.
 */
#include "EditorPanePlaceholder.h"

#include "Workspace/Color.h"

#include <QPainter>

EditorPanePlaceholder::EditorPanePlaceholder(WorkspaceState *, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("editorColumn"));
    setMinimumWidth(520);
}

void EditorPanePlaceholder::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Color::editorBackground(palette()));
}
