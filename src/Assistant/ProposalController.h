#pragma once

#include "Services/EditSuggestion.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

class LocalAIService;
class OpenDocument;

// Accepting and rejecting the edits that answers propose. The decisions live in the service's
// suggestionStates; an accept that is running and the reason of a failed one live here.
class ProposalController : public QObject {
    Q_OBJECT
public:
    enum class CardState { pending, applying, accepted, rejected };

    static inline const QString NotLocatedText =
        QStringLiteral("Could not find robust match for original text block in document.");
    // What the card says when the text is not found (the line above is what is printed).
    static inline const QString NotLocatedCardText = QStringLiteral("This text is no longer in the document.");
    static inline const QString FailurePrefix = QStringLiteral("Failed to read/write file for suggestion: ");

    explicit ProposalController(LocalAIService *service, QObject *parent = nullptr);

    CardState state(const QString &suggestionId) const;
    // Why the last accept failed; empty when it did not.
    QString failure(const QString &suggestionId) const { return m_failures.value(suggestionId); }

    // Applies the proposal to the document the conversation belongs to (documentURL), through
    // the open-document model and the store. Ignored without a document and while the same
    // proposal is being applied. The card turns "accepted", and "FileDidUpdateExternally" is
    // posted, only once the write has succeeded.
    void accept(const EditSuggestion &suggestion, const std::optional<QUrl> &documentURL);
    void reject(const EditSuggestion &suggestion);

signals:
    void stateChanged(const QString &suggestionId);
    // An accept ended; ok tells whether the file now holds the change.
    void acceptFinished(const QString &suggestionId, bool ok);

private:
    void applyToLoaded(OpenDocument *document, const EditSuggestion &suggestion);
    // printed goes to standard output; shown (printed when empty) to the card.
    void finish(const EditSuggestion &suggestion, const QString &printed, const QString &shown = QString());
    // Records the card's decision ("accepted" or "rejected") with the service.
    void decide(const QString &suggestionId, const QString &decision);

    LocalAIService *m_service;
    QSet<QString> m_applying;
    QHash<QString, QString> m_failures;
};
