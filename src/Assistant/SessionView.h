#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class ChatSection;
class LocalAIService;
class QSplitter;
class SessionContextView;
class WorkspaceState;

// The assistant column: the session's context cards above the chat, in a vertical split. It
// tells the service which document is active when it is shown and whenever the window's
// active file changes.
class SessionView : public QWidget {
    Q_OBJECT
public:
    using ActiveFileSink = std::function<void(const std::optional<QUrl> &)>;

    SessionView(WorkspaceState *workspace, LocalAIService *service, QWidget *parent = nullptr);

    // Where the active file goes; the service's setActiveFile by default.
    void setActiveFileSink(ActiveFileSink sink) { m_sink = std::move(sink); }

    QSplitter *splitter() const { return m_splitter; }
    ChatSection *chat() const { return m_chat; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void activeFileChanged();
    void publishActiveFile();

    WorkspaceState *m_workspace;
    LocalAIService *m_service;
    QSplitter *m_splitter;
    SessionContextView *m_context;
    ChatSection *m_chat;
    ActiveFileSink m_sink;
    std::optional<QUrl> m_published;
    bool m_shown = false;
};
