#pragma once

#include "Documents/ProjectReference.h"

#include <QUrl>
#include <QWidget>

#include <optional>

class LocalAIService;

// The upper pane of the assistant column: the context cards of the active document's session,
// the suggestion chips and the button that adds context.
class SessionContextView : public QWidget {
    Q_OBJECT
public:
    explicit SessionContextView(LocalAIService *service, QWidget *parent = nullptr);
    void setActiveFile(const std::optional<QUrl> &url, const std::optional<ProjectReference> &project);

private:
    LocalAIService *m_service;
    std::optional<QUrl> m_activeFile;
    std::optional<ProjectReference> m_project;
};
