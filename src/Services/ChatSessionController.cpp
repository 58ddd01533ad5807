#include "ChatSessionController.h"

#include "LocalAIService.h"
#include "WorkspaceContextBuilder.h"
#include "Documents/DocumentStore.h"

namespace {
// Project files handed to the answer with the prompt.
constexpr int kWorkspaceContextLimit = 6;
}

ChatSessionController::ChatSessionController(LocalAIService &service, Workspace workspace, QObject *parent)
    : QObject(parent), m_service(service), m_workspace(std::move(workspace))
{
}

bool ChatSessionController::canSend(const QString &prompt) const
{
    return !prompt.trimmed().isEmpty() && !m_preparing && !m_service.isGenerating();
}

bool ChatSessionController::send(const QString &text)
{
    if (!canSend(text))
        return false;
    Request request;
    request.prompt = text.trimmed();
    request.url = m_workspace.activeFile();
    request.project = m_workspace.activeProject();
    m_preparing = true;
    request.previousStatus = m_service.contextStatus();
    m_service.setContextStatus(request.project ? tr("Finding relevant project context\u2026")
                                               : tr("Preparing context\u2026"));
    emit preparingChanged();
    request.generation = ++m_generation;

    // Never from inside the caller (a key press): futures that are already done would otherwise
    // send before a document switch that follows the press at once is seen.
    QMetaObject::invokeMethod(this, [this, request] { readDocument(request); }, Qt::QueuedConnection);
    return true;
}

void ChatSessionController::readDocument(const Request &request)
{
    if (!request.url) {
        rankProjectFiles(request, std::nullopt);
        return;
    }
    // Pending edits reach the disk first, so the answer sees what the user sees.
    DocumentStore::shared().saveNow(*request.url).then(this, [this, request](const QList<DocumentSaveFailure> &) {
        DocumentStore::load(*request.url).then(this, [this, request](const DocumentLoadResult &result) {
            rankProjectFiles(request, result.ok ? std::optional<QString>(result.text) : std::nullopt);
        });
    });
}

void ChatSessionController::rankProjectFiles(const Request &request, const std::optional<QString> &document)
{
    if (!isCurrent(request))
        return;
    WorkspaceContextBuilder::buildContextItems(request.prompt, request.project, request.url, kWorkspaceContextLimit)
        .then(this, [this, request, document](const QList<ContextItem> &workspaceItems) {
            dispatch(request, document, workspaceItems);
        });
}

void ChatSessionController::dispatch(const Request &request, const std::optional<QString> &document,
                                     const QList<ContextItem> &workspaceItems)
{
    if (!isCurrent(request))
        return;
    // The conversation the prompt would join must be the document it was written for.
    if (m_workspace.activeFile() != request.url || m_service.activeFileURL() != request.url) {
        returnPrompt(request);
        return;
    }
    QFuture<bool> sent = m_service.sendMessage(request.prompt, document, m_service.attachedContexts(), workspaceItems);
    if (sent.isFinished() && !sent.result()) {
        returnPrompt(request);
        return;
    }
    emit sendFinished(true);
    // The panel stays in its preparing state until the answer has ended.
    sent.then(this, [this, request](bool) {
        if (!isCurrent(request))
            return;
        m_preparing = false;
        emit preparingChanged();
    });
}

void ChatSessionController::returnPrompt(const Request &request)
{
    m_preparing = false;
    // Nothing was sent: the prompt and the status come back as they were.
    emit promptReturned(request.prompt);
    m_service.setContextStatus(request.previousStatus);
    emit preparingChanged();
    emit sendFinished(false);
}
