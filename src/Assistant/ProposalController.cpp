/*
 * Turns an edit proposal into a change on disk, or records it as refused. The decision for each
 * suggestion is stored as a string in the service's suggestion states, while the set of accepts in
 * progress and the last failure text are kept here. An accept opens the document through the
 * open-document model, waits for it to load if needed, finds the original text, replaces it, and
 * saves; only a successful save marks the card "accepted". Every path through an accept releases
 * the document it opened, and state changes are signalled at each step so cards can redraw.
 */
#include "ProposalController.h"

#include "Documents/OpenDocument.h"
#include "Foundation/NotificationCenter.h"
#include "Services/LocalAIService.h"
#include "Services/ServiceLog.h"
#include "Services/TextBlockLocator.h"

#include <QPointer>

ProposalController::ProposalController(LocalAIService *service, QObject *parent)
    : QObject(parent)
    , m_service(service)
{
    // Any change to the service's states may touch several cards, so it is forwarded without a
    // specific suggestion id.
    connect(service, &LocalAIService::suggestionStatesChanged, this, [this] { emit stateChanged(QString()); });
}

ProposalController::CardState ProposalController::state(const QString &suggestionId) const
{
    // A suggestion the service has no entry for counts as pending.
    const QString decided = m_service->suggestionStates().value(suggestionId, QStringLiteral("pending"));
    if (decided == QLatin1String("accepted"))
        return CardState::accepted;
    // Any stored value other than "accepted" or "pending" reads as rejected.
    if (decided != QLatin1String("pending"))
        return CardState::rejected;
    // Pending suggestions that have an accept running show as applying.
    return m_applying.contains(suggestionId) ? CardState::applying : CardState::pending;
}

void ProposalController::reject(const EditSuggestion &suggestion)
{
    // Only a pending card can be rejected; one that is applying, accepted or already rejected is
    // left alone.
    if (state(suggestion.id) != CardState::pending)
        return;
    m_failures.remove(suggestion.id);
    decide(suggestion.id, QStringLiteral("rejected"));
}

void ProposalController::decide(const QString &suggestionId, const QString &decision)
{
    // The whole state table is copied, changed and handed back, as the service is updated with a
    // full table.
    QHash<QString, QString> states = m_service->suggestionStates();
    states.insert(suggestionId, decision);
    // Clears the applying mark here, so the successful accept path needs no separate cleanup.
    m_applying.remove(suggestionId);
    m_service->setSuggestionStates(states);
    // Stored at once: after a restart an accepted change must not be offered again.
    if (const auto url = m_service->activeFileURL())
        m_service->saveSession(*url);
    emit stateChanged(suggestionId);
}

void ProposalController::accept(const EditSuggestion &suggestion, const std::optional<QUrl> &documentURL)
{
    if (!documentURL || state(suggestion.id) != CardState::pending)
        return;
    // Marked before any I/O, so a second accept of the same card returns early while this one
    // runs.
    m_applying.insert(suggestion.id);
    m_failures.remove(suggestion.id);
    // Lets the card show its applying state at once.
    emit stateChanged(suggestion.id);

    // One use of the model for this accept, handed back when it ends: a file that no editor shows
    // is not kept open (nor its text kept in memory) after its proposal was applied.
    OpenDocument *document = OpenDocument::open(*documentURL);
    // An already loaded document is changed directly, without waiting.
    if (document->isLoaded()) {
        applyToLoaded(document, suggestion);
        return;
    }
    QPointer<OpenDocument> guard(document);
    // The connection is held in a shared pointer so the lambda can disconnect itself once it has
    // seen a final state.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(document, &OpenDocument::stateChanged, this, [this, guard, suggestion, connection] {
        // Intermediate states are ignored; the handler acts once, on the first loaded or failed
        // state.
        if (!guard || guard->state() == OpenDocument::State::loading || guard->state() == OpenDocument::State::notLoaded)
            return;
        disconnect(*connection);
        if (guard->isLoaded()) {
            applyToLoaded(guard, suggestion);
        } else {
            // A load failure ends the accept with the document's own error text and hands back the
            // document opened above.
            finish(suggestion, FailurePrefix + guard->errorMessage());
            OpenDocument::release(guard);
        }
    });
    // Loading is started only if it is not already under way, since the handler above waits for
    // its outcome either way.
    if (document->state() != OpenDocument::State::loading)
        document->load();
}

void ProposalController::applyToLoaded(OpenDocument *document, const EditSuggestion &suggestion)
{
    const QString text = document->text();
    // The original text must still be found in the current document; if it is not, the card
    // reports that it is gone and nothing is written.
    const std::optional<TextRange> range = TextBlockLocator::locate(suggestion.originalText, text);
    if (!range) {
        finish(suggestion, NotLocatedText, NotLocatedCardText);
        OpenDocument::release(document);
        return;
    }
    // The replaced text, the revision after the edit and the inserted range are kept so the change
    // can be undone exactly if the save fails.
    const QString replaced = text.mid(range->start, range->length);
    const QString replacement = withLineEndsOf(suggestion.replacementText, text, *range);
    document->replace(int(range->start), int(range->length), replacement);
    const quint64 revision = document->revision();
    const QUrl url = document->url();
    QPointer<OpenDocument> guard(document);
    // The inserted range starts where the original did and has the length of the replacement, e.g.
    // 12 characters replaced by 20 give {start, 20}.
    const TextRange inserted{range->start, replacement.size()};
    document->saveNow().then(this, [this, guard, suggestion, url, revision, inserted, replaced](const QList<DocumentSaveFailure> &failures) {
        if (!failures.isEmpty()) {
            // Nothing reached the disk: take the change back unless the user typed since.
            if (guard && guard->revision() == revision) {
                guard->replace(int(inserted.start), int(inserted.length), replaced);
                if (guard->users() == 1) {
                    // Opened for this accept only, so it holds what was read: nothing is left to
                    // write, and the store must not retry the refused text later (at quit, say).
                    guard->adoptSavedText(guard->text());
                    DocumentStore::shared().discardPending(url);
                }
            }
            finish(suggestion, FailurePrefix + failures.first().message);
            OpenDocument::release(guard);
            return;
        }
        decide(suggestion.id, QStringLiteral("accepted"));
        // Only after a successful save is the card accepted and other views told the file changed
        // on disk.
        NotificationCenter::instance().post(Notifications::FileDidUpdateExternally, {{Notifications::Key::Url, url}});
        OpenDocument::release(guard);
        emit acceptFinished(suggestion.id, true);
    });
}

void ProposalController::finish(const EditSuggestion &suggestion, const QString &printed, const QString &shown)
{
    // The printed text always goes to the log, while the card may show a shorter message.
    ServiceLog::printLine(printed);
    m_applying.remove(suggestion.id);
    // The failure text stays until the next accept or a reject clears it.
    m_failures.insert(suggestion.id, shown.isEmpty() ? printed : shown);
    emit stateChanged(suggestion.id);
    // Failure paths emit both signals: one for redrawing the card, one for the end of the accept.
    emit acceptFinished(suggestion.id, false);
}
