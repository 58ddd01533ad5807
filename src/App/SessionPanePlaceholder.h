#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class WorkspaceState;

// The assistant column until the assistant panel lands: an empty pane that already tells the
// assistant which document is active, when it is shown and whenever the active file changes.
class SessionPanePlaceholder : public QWidget {
    Q_OBJECT
public:
    using ActiveFileSink = std::function<void(const std::optional<QUrl> &)>;

    explicit SessionPanePlaceholder(WorkspaceState *state, QWidget *parent = nullptr);
    // Where the active file goes; the shared assistant service by default.
    void setActiveFileSink(ActiveFileSink sink) { m_sink = std::move(sink); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void publishActiveFile();

    WorkspaceState *m_state;
    ActiveFileSink m_sink;
};
