#include "ChatSection.h"

#include "ChatInput.h"
#include "ChatMessagesList.h"
#include "ProposalController.h"
#include "Services/LocalAIService.h"
#include "WidgetKit/Hairline.h"
#include "Workspace/WorkspaceState.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

ChatSection::ChatSection(LocalAIService *service, WorkspaceState *workspace, QWidget *parent)
    : QWidget(parent)
    , m_proposals(new ProposalController(service, this))
    , m_list(new ChatMessagesList(service, m_proposals))
    , m_input(new ChatInput(service, workspace))
{
    setObjectName(QStringLiteral("chatSection"));
    // A proposal belongs to the conversation on screen, which is the service's active document;
    // while the window has moved on to another file, nothing is applied.
    m_list->setDocumentProvider([service, workspace]() -> std::optional<QUrl> {
        if (service->activeFileURL() != workspace->activeFileURL())
            return std::nullopt;
        return service->activeFileURL();
    });
    auto *divider = new Hairline(0, 1);
    divider->setObjectName(QStringLiteral("chatDivider"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_list, 1);
    layout->addWidget(divider);
    layout->addWidget(m_input);
}

void ChatSection::keyPressEvent(QKeyEvent *event)
{
    // Text typed while the transcript has the keys goes into the prompt, as if typed there.
    QWidget *field = m_input->field();
    if (!event->text().isEmpty() && event->text().at(0).isPrint() && field->isEnabled()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        field->setFocus(Qt::OtherFocusReason);
        QCoreApplication::sendEvent(field, event);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
