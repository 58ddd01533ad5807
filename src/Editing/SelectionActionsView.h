#pragma once

#include <QWidget>

class OpenDocument;

// Rephrase, Summarize and Explain for the editors' selection.
class SelectionActionsView : public QWidget {
    Q_OBJECT
public:
    explicit SelectionActionsView(QWidget *parent = nullptr);
    // The document the actions apply to; nullptr disables them.
    void setDocumentModel(OpenDocument *document);

private:
    OpenDocument *m_document = nullptr;
};
