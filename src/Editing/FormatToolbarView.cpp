#include "FormatToolbarView.h"

FormatToolbarView::FormatToolbarView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("formatToolbar"));
}

void FormatToolbarView::setDocumentModel(OpenDocument *document)
{
    m_document = document;
}
