#include "SelectionActionsView.h"

SelectionActionsView::SelectionActionsView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("selectionActions"));
}

void SelectionActionsView::setDocumentModel(OpenDocument *document)
{
    m_document = document;
}
