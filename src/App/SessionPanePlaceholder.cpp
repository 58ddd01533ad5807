/*
 * Paints an empty pane in the chrome background and sends the workspace's active file URL to a
 * sink on each active-file change and on each program-driven show. The sink defaults to the shared
 * assistant service.
 */
#include "SessionPanePlaceholder.h"

#include "Services/LocalAIService.h"
#include "Workspace/Color.h"
#include "Workspace/WorkspaceState.h"

#include <QPainter>
#include <QShowEvent>

SessionPanePlaceholder::SessionPanePlaceholder(WorkspaceState *state, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_sink([](const std::optional<QUrl> &url) { LocalAIService::shared().setActiveFile(url); })
{
    setObjectName(QStringLiteral("sessionColumn"));
    setMinimumWidth(320);
    setMaximumWidth(480);
    connect(m_state, &WorkspaceState::activeFileURLChanged, this, &SessionPanePlaceholder::publishActiveFile);
}

void SessionPanePlaceholder::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Color::chromeBackground(palette()));
}

void SessionPanePlaceholder::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimised window, so only
    // a show made by the program republishes.
    if (!event->spontaneous())
        publishActiveFile();
}

void SessionPanePlaceholder::publishActiveFile()
{
    if (m_sink)
        m_sink(m_state->activeFileURL());
}
