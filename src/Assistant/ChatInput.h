#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

class BusyIndicator;
class ChatSessionController;
class LocalAIService;
class QLabel;
class QToolButton;
class QPushButton;
class WorkspaceState;

// The prompt field: Return sends, Shift+Return starts a new line; it grows up to five lines.
class ChatPromptEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ChatPromptEdit(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void updateHeight();
};

// The bottom strip of the chat: status icon, prompt field and send/stop button; under it the
// context status, "Retry Local AI" while the server is offline, and "Clear Chat".
class ChatInput : public QWidget {
    Q_OBJECT
public:
    static inline const QString StartingStatus = QStringLiteral("Starting\u2026");

    ChatInput(LocalAIService *service, WorkspaceState *workspace, QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    bool isPreparingContext() const;
    bool canSend() const;
    bool isStarting() const;
    bool isOffline() const;

    ChatPromptEdit *field() const { return m_field; }
    QToolButton *sendButton() const { return m_send; }
    QPushButton *retryButton() const { return m_retry; }
    QPushButton *clearButton() const { return m_clear; }
    QLabel *statusLine() const { return m_status; }
    ChatSessionController *session() const { return m_session; }

    // Hands the prompt to the session controller, which gathers the document, the attached
    // cards and the ranked project files and sends it.
    void send();
    void sendOrStop();
    void retryLocalAI();
    void clearChat();

signals:
    // A prompt went to the service (accepted) or came back to the field (refused).
    void sendFinished(bool sent);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void takeBack(const QString &prompt);

    LocalAIService *m_service;
    ChatSessionController *m_session;
    ChatPromptEdit *m_field;
    QToolButton *m_send;
    QLabel *m_statusIcon;
    BusyIndicator *m_spinner;
    QLabel *m_status;
    QPushButton *m_retry;
    QPushButton *m_clear;
    QWidget *m_inputRow;
    QWidget *m_clearRow;
    // The field had the focus when it was disabled: it takes it back once enabled again.
    bool m_fieldLostFocus = false;
};
