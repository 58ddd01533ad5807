#pragma once

#include "ContextItem.h"
#include "Documents/ProjectReference.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class LocalAIService;

// The send flow of the chat, which the panel calls with the prompt: the context status says
// what is being gathered, the document's pending edits are saved and the document read back,
// the project's files are ranked, and the prompt goes to the service with the attached cards
// only if the document it was written for is still the active one. The panel shows
// isPreparing() and puts back a prompt that came back.
class ChatSessionController : public QObject {
    Q_OBJECT
public:
    // Where the window's active document and project are read, at the send and again when the
    // prompt is about to go.
    struct Workspace {
        std::function<std::optional<QUrl>()> activeFile;
        std::function<std::optional<ProjectReference>()> activeProject;
    };

    ChatSessionController(LocalAIService &service, Workspace workspace, QObject *parent = nullptr);

    // Whether a prompt is taken: not empty (after trimming), and neither a prompt being
    // prepared nor an answer being generated.
    bool canSend(const QString &prompt) const;
    // Starts the send flow for the trimmed prompt; false (and nothing changes) when
    // canSend() is false.
    bool send(const QString &prompt);
    bool isPreparing() const { return m_preparing; }

signals:
    void preparingChanged();
    // A prompt that was not sent (its document stopped being the active one, or the service
    // refused it): the panel puts it back where the user typed.
    void promptReturned(const QString &prompt);
    // The prompt went to the service (sent), or came back (promptReturned came first).
    void sendFinished(bool sent);

private:
    struct Request {
        quint64 generation = 0;
        QString prompt;
        std::optional<QUrl> url;
        std::optional<ProjectReference> project;
        QString previousStatus;
    };

    void readDocument(const Request &request);
    void rankProjectFiles(const Request &request, const std::optional<QString> &document);
    void dispatch(const Request &request, const std::optional<QString> &document,
                  const QList<ContextItem> &workspaceItems);
    void returnPrompt(const Request &request);
    bool isCurrent(const Request &request) const { return request.generation == m_generation; }

    LocalAIService &m_service;
    Workspace m_workspace;
    bool m_preparing = false;
    // A newer send (or none) makes the steps of an older one stop.
    quint64 m_generation = 0;
};
