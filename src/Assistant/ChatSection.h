#pragma once

#include <QWidget>

class ChatInput;
class ChatMessagesList;
class LocalAIService;
class ProposalController;
class WorkspaceState;

// The chat about the active document: the transcript, a divider and the input.
class ChatSection : public QWidget {
    Q_OBJECT
public:
    ChatSection(LocalAIService *service, WorkspaceState *workspace, QWidget *parent = nullptr);

    ChatMessagesList *messagesList() const { return m_list; }
    ChatInput *input() const { return m_input; }
    ProposalController *proposals() const { return m_proposals; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    ProposalController *m_proposals;
    ChatMessagesList *m_list;
    ChatInput *m_input;
};
