#pragma once

#include <QWidget>

class OpenDocument;

// The formatting buttons above the editors, with the selection actions for the assistant.
// Shown for Markdown documents only; disabled while the text is not loaded.
class FormatToolbarView : public QWidget {
    Q_OBJECT
public:
    explicit FormatToolbarView(QWidget *parent = nullptr);
    // The document the toolbar acts on; nullptr disables it.
    void setDocumentModel(OpenDocument *document);

private:
    OpenDocument *m_document = nullptr;
};
