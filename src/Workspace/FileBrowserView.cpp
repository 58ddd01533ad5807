/*
 * Stacks the open-files list over the project trees, paints the sidebar background and caps the
 * open-files section's height whenever the column is resized.
 */
#include "FileBrowserView.h"

#include "WidgetKit/Color.h"
#include "OpenFilesList.h"
#include "ProjectsList.h"

#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

FileBrowserView::FileBrowserView(WorkspaceState *state, QWidget *parent)
    : QWidget(parent)
    , m_openFiles(new OpenFilesList(state, this))
    , m_projects(new ProjectsList(state, this))
{
    setObjectName(QStringLiteral("sidebar"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 40, 10, 0);
    layout->setSpacing(8);
    layout->addWidget(m_openFiles);
    // Stretch 1 gives the trees all the height left over.
    layout->addWidget(m_projects, 1);
}

void FileBrowserView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Color::chromeBackground(palette()));
}

void FileBrowserView::resizeEvent(QResizeEvent *event)
{
    // With a 500-pixel-high sidebar the open-files rows may take at most 200 pixels (500 * 2 / 5).
    QWidget::resizeEvent(event);
    // Many open files scroll in their own section instead of pushing the trees away.
    m_openFiles->setMaximumRowsHeight(event->size().height() * 2 / 5);
}
