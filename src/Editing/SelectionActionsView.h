#pragma once

#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include <memory>

class LocalAIService;
class OpenDocument;
class SelectionPopover;

// One of the three assistant buttons: icon and caption in the accent colour while there is
// a selection, a spinner while its request runs.
class SelectionActionButton : public QToolButton {
    Q_OBJECT
public:
    SelectionActionButton(const QString &symbol, const QString &label, const QString &help, QWidget *parent = nullptr);
    void setState(bool hasSelection, bool loading);
    bool isLoading() const { return m_loading; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QString m_help;
    bool m_selected = false;
    bool m_loading = false;
    int m_angle = 0;
    QTimer *m_timer;
};

// Rephrase, Summarize and Explain for the editors' selection.
class SelectionActionsView : public QWidget {
    Q_OBJECT
public:
    static inline const QString RephraseInstruction = QStringLiteral(
        "Rephrase this exact text selection from the active document. Return ONLY the new rephrased version of the "
        "text, with absolutely no preamble, no explanations, no chat commentary, and no SEARCH/REPLACE headers. Just "
        "output the clean rephrased text directly:");
    static inline const QString SummarizeInstruction = QStringLiteral(
        "Provide a very concise summary and key insights of the following selected text block from the document, in "
        "2-3 sentences max:");
    static inline const QString ExplainInstruction = QStringLiteral(
        "Explain the concepts and clarify the context within this selected text block from the document:");

    explicit SelectionActionsView(QWidget *parent = nullptr);
    // The document the actions apply to; nullptr disables them.
    void setDocumentModel(OpenDocument *document);
    // The shared service unless a test hands in its own.
    void setService(LocalAIService *service) { m_service = service; }

    // The selection last reported by an editor of this document (the one copy the toolbar reads).
    QString selectedText() const;
    QString selectedSourceText() const;
    void clearSelection();
    SelectionActionButton *rephraseButton() const { return m_rephrase; }
    SelectionActionButton *summarizeButton() const { return m_summarize; }
    SelectionActionButton *explainButton() const { return m_explain; }
    SelectionPopover *popover() const { return m_popover; }

    void rephraseSelection();
    void summarizeSelection();
    void explainSelection();

signals:
    // A Rephrase or Summarize request ended and its popover is showing.
    void resultShown();
    // An accepted rephrasing reached the disk (ok) or did not.
    void acceptFinished(bool ok);

private:
    void onSelectionChanged(const QVariantMap &info);
    void refresh();
    void acceptRephrase();
    LocalAIService *service() const;

    QPointer<OpenDocument> m_document;
    LocalAIService *m_service = nullptr;
    // The notice's user info (empty: no selection): its text and Markdown are worked out only
    // when an action needs them.
    QVariantMap m_selectionInfo;
    QString m_rephraseSourceText;
    QString m_rephraseOriginal;
    QUrl m_rephraseURL; // the document the rephrasing was asked for
    bool m_isRephrasing = false;
    bool m_isSummarizing = false;
    bool m_accepting = false;
    SelectionActionButton *m_rephrase;
    SelectionActionButton *m_summarize;
    SelectionActionButton *m_explain;
    SelectionPopover *m_popover;
};
