#pragma once

#include <QTextEdit>

class OpenDocument;

// The formatted editor: shows a Markdown document as styled text and writes every edit back
// into its OpenDocument.
class WYSIWYGEditor : public QTextEdit {
    Q_OBJECT
public:
    explicit WYSIWYGEditor(QWidget *parent = nullptr);

    // The document shown and edited; nullptr shows nothing.
    void setDocumentModel(OpenDocument *document);
    OpenDocument *documentModel() const { return m_document; }
    // The editor font size in points (the codec's base size).
    void setEditorFontSize(qreal size);

private:
    OpenDocument *m_document = nullptr;
    qreal m_fontSize = 17;
};
