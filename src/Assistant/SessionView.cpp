/*
 * Builds the assistant column, with the context pane above the chat in a vertical splitter, and
 * passes the workspace's active file to a sink. Nothing is published before the first
 * non-spontaneous show. After that, a change is passed on only when the URL differs from the one
 * last published.
 */
#include "SessionView.h"

#include "ChatSection.h"
#include "SessionContextView.h"
#include "Services/LocalAIService.h"
#include "WidgetKit/Color.h"
#include "Workspace/WorkspaceState.h"

#include <QPainter>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

SessionView::SessionView(WorkspaceState *workspace, LocalAIService *service, QWidget *parent)
    : QWidget(parent)
    , m_workspace(workspace)
    , m_service(service)
    , m_splitter(new QSplitter(Qt::Vertical, this))
    , m_context(new SessionContextView(service))
    , m_chat(new ChatSection(service, workspace))
    , m_sink([service](const std::optional<QUrl> &url) { service->setActiveFile(url); })
{
    setObjectName(QStringLiteral("sessionColumn"));
    setMinimumWidth(320);
    setMaximumWidth(480);

    m_context->setMinimumHeight(180);
    m_context->setMaximumHeight(450);
    m_chat->setMinimumHeight(250);
    m_splitter->addWidget(m_context);
    m_splitter->addWidget(m_chat);
    // With the minimum heights of 180 and 250, neither pane can be dragged shut.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(1);
    // Extra height on resize goes to the chat only; the context pane keeps its size up to 450.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({280, 600});

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);

    connect(m_workspace, &WorkspaceState::activeFileURLChanged, this, &SessionView::activeFileChanged);
}

void SessionView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Color::chromeBackground(palette()));
}

void SessionView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Every show that the application itself causes publishes again, even when the file is
    // unchanged.
    if (event->spontaneous())
        return;
    m_shown = true;
    publishActiveFile();
}

void SessionView::activeFileChanged()
{
    // Only a real change is passed on, and only once the pane has appeared.
    if (!m_shown || m_workspace->activeFileURL() == m_published)
        return;
    publishActiveFile();
}

void SessionView::publishActiveFile()
{
    // Recorded even without a sink, so the next change is still compared against this value.
    m_published = m_workspace->activeFileURL();
    if (m_sink)
        m_sink(m_published);
}
