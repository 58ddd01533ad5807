#pragma once

#include <QListView>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class ChatBubbleDelegate;
class ChatTranscriptModel;
class LocalAIService;
class ProposalController;
class QStackedLayout;

// The list view of the transcript: rows are laid out when they come into view or when the
// event loop is idle, and the view keeps its place while heights settle.
class ChatTranscriptView : public QListView {
    Q_OBJECT
public:
    explicit ChatTranscriptView(QWidget *parent = nullptr);
    ~ChatTranscriptView() override;
    ChatBubbleDelegate *bubbleDelegate() const { return m_delegate; }
    void setBubbleDelegate(ChatBubbleDelegate *delegate);
    // Lays out the rows in view (and, idle, the rest); re-lays the list out when heights changed.
    void settleVisibleRows();
    void scrollToLastMessage();
    // A rectangle of a row in viewport coordinates.
    QRect rowRect(int row) const;
    // Lays the list out again (heights changed) with the rows in view where they were; a list
    // that showed its end shows it again, unless the change is a row's own text (followEnd off).
    void relayoutKeepingPlace(bool followEnd = true);
    void doItemsLayout() override;

signals:
    void linkActivated(const QString &href);
    void acceptRequested(int row, const QString &suggestionId);
    void rejectRequested(int row, const QString &suggestionId);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void warmUp();
    void restartWarmUp();

    ChatBubbleDelegate *m_delegate = nullptr;
    QStyle *m_scrollBarStyle = nullptr;
    QTimer m_settle;
    QTimer m_warm;
    int m_warmRow = -1;
    bool m_pinnedToBottom = true;
    bool m_settling = false;
    QPoint m_pressPoint;
};

// The transcript: the messages of the active document's conversation, or an invitation while
// it is empty. It scrolls to the last message when the number of messages changes and when an
// answer ends, not while tokens stream in.
class ChatMessagesList : public QWidget {
    Q_OBJECT
public:
    using DocumentProvider = std::function<std::optional<QUrl>()>;

    ChatMessagesList(LocalAIService *service, ProposalController *proposals, QWidget *parent = nullptr);

    ChatTranscriptModel *model() const { return m_model; }
    ChatTranscriptView *view() const { return m_view; }
    QWidget *emptyState() const { return m_empty; }
    // The document a proposal is applied to; none refuses it.
    void setDocumentProvider(DocumentProvider provider) { m_document = std::move(provider); }

private:
    void updateEmptyState();
    void countMayHaveChanged();
    void scrollToLastMessage();
    void buildEmptyState();
    void followModelChanges(ChatBubbleDelegate *delegate);
    void renderPicturesAgainWhenLoaded();
    void connectViewActions();
    void keepSpinnerTurningWhileGenerating();

    LocalAIService *m_service;
    ProposalController *m_proposals;
    ChatTranscriptModel *m_model;
    ChatTranscriptView *m_view;
    QWidget *m_empty;
    QStackedLayout *m_stack;
    DocumentProvider m_document;
    int m_count = 0;
    QTimer m_spinner;
};
