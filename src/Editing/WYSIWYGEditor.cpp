#include "WYSIWYGEditor.h"

#include "Documents/OpenDocument.h"

WYSIWYGEditor::WYSIWYGEditor(QWidget *parent)
    : QTextEdit(parent)
{
    setObjectName(QStringLiteral("wysiwygEditor"));
}

void WYSIWYGEditor::setDocumentModel(OpenDocument *document)
{
    m_document = document;
    setPlainText(document ? document->text() : QString());
}

void WYSIWYGEditor::setEditorFontSize(qreal size)
{
    m_fontSize = size;
}
