#include "SessionContextView.h"

#include "Services/LocalAIService.h"

SessionContextView::SessionContextView(LocalAIService *service, QWidget *parent)
    : QWidget(parent)
    , m_service(service)
{
    setObjectName(QStringLiteral("sessionContext"));
}

void SessionContextView::setActiveFile(const std::optional<QUrl> &url, const std::optional<ProjectReference> &project)
{
    m_activeFile = url;
    m_project = project;
}
