// Per-document sessions and the context services of LocalAIService.
#include "LocalAIService.h"

#include "Documents/DocumentStore.h"
#include "CompanionClient.h"
#include "CompanionReply.h"
#include "ServiceLog.h"
#include "SessionStore.h"

#include <QDateTime>
#include <QFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QSaveFile>
#include <QStandardPaths>

#include <charconv>

// ---------------------------------------------------------------------------------------------
// Active document

void LocalAIService::setActiveFile(const std::optional<QUrl> &url)
{
    // An answer belongs to the document it was asked about: when the document changes, stop it
    // while that document's conversation is still the published one, so its text so far is
    // saved with it. The same document again (a panel shown anew) leaves the answer running.
    if (m_chat->isRunning() && url != m_activeFileURL)
        cancelGeneration();
    // Suggestions are cancelled on every call, even for the same document, and started again below
    // for any document that is set.
    cancelSuggestionsTask();
    setContextStatus(QString());
    // The old document is saved before m_activeFileURL changes, because saveSession compares the
    // url with the active file to decide whether a read is still under way.
    if (m_activeFileURL)
        saveSession(*m_activeFileURL);
    // same is true only when both the new and the old url are set and equal; a nullopt url is
    // never the same.
    const bool same = url && m_activeFileURL == url;
    m_activeFileURL = url;
    if (url) {
        // The same document again keeps what it shows: the save above writes just that, and a
        // read of it would only bring it back (or, after a failed write, something older).
        if (!same)
            loadSession(*url);
        startSuggestionsTask(*url);
    } else {
        // Raising the generation makes the callback of a pending read find a mismatch and show
        // nothing.
        ++m_sessionGeneration; // a read still under way is not shown
        m_sessionLoading = false;
        setChatMessages({});
        setAttachedContexts({});
        setSuggestedContexts({});
    }
}

void LocalAIService::cancelSuggestionsTask()
{
    m_suggestionsTaskId = 0;
    // Cancelling the outstanding reply goes with zeroing the task id, so neither a request already
    // out nor one still being prepared applies its result.
    if (m_suggestionsReply)
        CompanionReply::cancel(m_suggestionsReply);
    m_suggestionsReply = nullptr;
}

void LocalAIService::startSuggestionsTask(const QUrl &url)
{
    // The id counter is shared with the server start-up, so ids of the two kinds never repeat.
    const quint64 taskId = ++m_nextTaskId;
    m_suggestionsTaskId = taskId;
    struct Request {
        bool ok = false;
        QByteArray body;
    };
    // Encoding a long document as JSON takes a while: not on this thread.
    DocumentStore::load(url)
        .then(QtFuture::Launch::Async,
              [](const DocumentLoadResult &result) {
                  // This runs on a worker thread; a blank document gives an empty body, which
                  // requestSuggestions treats as no suggestions.
                  return Request{result.ok, result.ok ? suggestionsBody(result.text) : QByteArray()};
              })
        .then(this, [this, taskId, url](const Request &request) {
            // The load and the encoding cannot be stopped, so a cancelled task lets them finish
            // and drops the result; the message is printed only when a request would have been
            // sent.
            if (m_suggestionsTaskId != taskId) {
                // Cancelled before its request went out: it fails like a cancelled request.
                if (request.ok && !request.body.isEmpty())
                    ServiceLog::printLine(QStringLiteral("Failed to fetch suggestions: The request was cancelled."));
                return;
            }
            if (!request.ok) {
                m_suggestionsTaskId = 0;
                return;
            }
            // With an empty body, requestSuggestions calls done before it returns, so done clears
            // the task first and then the assignment stores the nullptr it returns.
            m_suggestionsReply = requestSuggestions(request.body, url, [this, taskId] {
                // The id check keeps a reply that finishes late from clearing the state of a newer
                // task.
                if (m_suggestionsTaskId == taskId) {
                    m_suggestionsTaskId = 0;
                    m_suggestionsReply = nullptr;
                }
            });
        });
}

// ---------------------------------------------------------------------------------------------
// Session folder and files

QFuture<void> LocalAIService::saveSession(const QUrl &url)
{
    // Seconds since the epoch, with the millisecond part kept as a fraction.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // The decisions about this conversation's proposals go with it (the map spans all documents).
    QSet<QString> prefixes;
    for (const ChatMessage &message : std::as_const(m_chatMessages))
        prefixes.insert(message.idString() + u'_');
    QHash<QString, QString> states;
    for (auto it = m_suggestionStates.cbegin(); it != m_suggestionStates.cend(); ++it) {
        const qsizetype cut = it.key().lastIndexOf(u'_');
        // With lastIndexOf, a key abc_2 is cut at index 3 and its first 4 characters abc_ match
        // the message abc, even if an id contains underscores itself; a key with no underscore, or
        // one only at the start, is skipped.
        if (cut > 0 && prefixes.contains(it.key().left(cut + 1)))
            states.insert(it.key(), it.value());
    }
    // While the session is read, the lists hold only what was added since: the files keep what
    // they held, with that after it.
    const bool reading = m_sessionLoading && m_activeFileURL == url;
    // Passing the pending read lets the store put the file contents ahead of these lists, so a
    // save during loading does not lose what the files held.
    return m_sessions->save(url, {m_chatMessages, m_attachedContexts, states}, now,
                            reading ? m_sessionLoad : SessionStore::Read());
}

void LocalAIService::loadSession(const QUrl &url)
{
    // The files are read on the session store's thread, after the writes queued before; until
    // then the panel shows no conversation, not the one of the document left.
    const quint64 generation = ++m_sessionGeneration;
    m_sessionLoading = true;
    // The lists are emptied at once, so the previous document's conversation is not shown while
    // this one is read.
    setChatMessages({});
    setAttachedContexts({});
    // The pending read is kept so that saveSession can hand it to the store while loading goes on.
    m_sessionLoad = m_sessions->load(url, this, [this, generation](const SessionStore::Session &session) {
        if (generation != m_sessionGeneration)
            return; // another document became active meanwhile
        m_sessionLoading = false;
        m_sessionLoad.reset();
        // When the files hold no decisions, the current map is left as it is.
        if (!session.suggestionStates.isEmpty()) {
            QHash<QString, QString> states = session.suggestionStates;
            // Decisions made while the files were read win.
            states.insert(m_suggestionStates);
            setSuggestionStates(states);
        }
        // What was added while the files were read comes after what they hold.
        setChatMessages(session.chatMessages + m_chatMessages);
        setAttachedContexts(session.attachedContexts + m_attachedContexts);
        // The signal comes after the lists are set, so receivers see the loaded conversation.
        emit sessionLoaded();
    });
}

bool LocalAIService::isLoadingSession() const
{
    return m_sessionLoading;
}

QFuture<void> LocalAIService::sessionWritesDone()
{
    return m_sessions->flushed();
}

// ---------------------------------------------------------------------------------------------
// Context services

QByteArray LocalAIService::suggestionsBody(const QString &content)
{
    // Whitespace alone counts as empty and gives an empty body, so no request is sent for a blank
    // document.
    if (QStringView(content).trimmed().isEmpty())
        return QByteArray();
    return QJsonDocument(QJsonObject{{QStringLiteral("content"), content}}).toJson(QJsonDocument::Compact);
}

QNetworkReply *LocalAIService::requestSuggestions(const QByteArray &body, const std::optional<QUrl> &fileURL,
                                                  std::function<void()> done)
{
    // With no body, the suggestions are cleared and done runs before the return, without any
    // network request.
    if (body.isEmpty()) {
        setSuggestedContexts({});
        done();
        return nullptr;
    }
    return m_client->postJson(QStringLiteral("/v1/suggest-context"), body, CompanionClient::serviceTimeoutMs,
                    [this, fileURL, done](const CompanionClient::Outcome &outcome) {
                        // Cancelled and transport errors are logged, a status other than 200 is
                        // dropped silently, and in every failing case the shown suggestions stay
                        // as they were.
                        switch (outcome.kind) {
                        case CompanionClient::Outcome::Kind::cancelled:
                        case CompanionClient::Outcome::Kind::transportError:
                            ServiceLog::printLine(QStringLiteral("Failed to fetch suggestions: ") + outcome.errorDescription);
                            break;
                        case CompanionClient::Outcome::Kind::answered: {
                            if (outcome.status != 200)
                                break;
                            QJsonParseError error;
                            const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &error);
                            QString problem;
                            QStringList suggestions;
                            if (error.error != QJsonParseError::NoError) {
                                problem = error.errorString();
                            } else if (!document.isObject()
                                       || !document.object().value(QStringLiteral("suggestions")).isArray()) {
                                problem = QStringLiteral("the answer has no list \"suggestions\"");
                            } else {
                                for (const QJsonValue &v : document.object().value(QStringLiteral("suggestions")).toArray()) {
                                    // A single element that is not a string rejects the whole
                                    // list.
                                    if (!v.isString()) {
                                        problem = QStringLiteral("a suggestion is not a string");
                                        break;
                                    }
                                    suggestions.append(v.toString());
                                }
                            }
                            if (!problem.isEmpty()) {
                                ServiceLog::printLine(QStringLiteral("Failed to fetch suggestions: ") + problem);
                                break;
                            }
                            // Without a url the result is always shown; with one, only while that
                            // document is still the active one.
                            if (!fileURL || m_activeFileURL == fileURL)
                                setSuggestedContexts(suggestions);
                            break;
                        }
                        }
                        // done runs once for every outcome, whether it failed or not.
                        done();
                    });
}

QFuture<void> LocalAIService::fetchSuggestions(const QString &content, const std::optional<QUrl> &fileURL)
{
    // The lambda holds the shared promise, which keeps it alive until the request finishes; the
    // future ends without a value, success or not.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    // The returned reply is not stored, so cancelSuggestionsTask cannot cancel this request.
    requestSuggestions(suggestionsBody(content), fileURL, [promise] { promise->finish(); });
    return future;
}

QFuture<std::optional<ConceptExpansionResponse>> LocalAIService::expandConcept(const QString &conceptName)
{
    auto promise = std::make_shared<QPromise<std::optional<ConceptExpansionResponse>>>();
    promise->start();
    QFuture<std::optional<ConceptExpansionResponse>> future = promise->future();
    const QJsonObject body{{QStringLiteral("concept"), conceptName}};
    m_client->postJson(QStringLiteral("/v1/expand-concept"), body, CompanionClient::serviceTimeoutMs,
             [promise](const CompanionClient::Outcome &outcome) {
                 // The result stays nullopt on a transport error, a cancel, a status other than
                 // 200, a parse error or a wrong shape; a cancel is not logged here.
                 std::optional<ConceptExpansionResponse> result;
                 if (outcome.kind == CompanionClient::Outcome::Kind::transportError) {
                     ServiceLog::printLine(QStringLiteral("Concept expansion failed: ") + outcome.errorDescription);
                 } else if (outcome.kind == CompanionClient::Outcome::Kind::answered && outcome.status == 200) {
                     QJsonParseError error;
                     const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &error);
                     if (error.error != QJsonParseError::NoError)
                         ServiceLog::printLine(QStringLiteral("Concept expansion failed: ") + error.errorString());
                     else if (!(result = ConceptExpansionResponse::fromJson(document.object())))
                         ServiceLog::printLine(QStringLiteral("Concept expansion failed: the answer is not a concept expansion"));
                 }
                 // Exactly one result is added before finishing, so a caller always finds one
                 // value, possibly nullopt.
                 promise->addResult(result);
                 promise->finish();
             });
    return future;
}

QFuture<std::optional<QString>> LocalAIService::digestFile(const QString &filename, const QString &content)
{
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> future = promise->future();
    const QJsonObject body{{QStringLiteral("filename"), filename}, {QStringLiteral("content"), content}};
    m_client->postJson(QStringLiteral("/v1/digest-file"), body, CompanionClient::serviceTimeoutMs,
             [promise](const CompanionClient::Outcome &outcome) {
                 std::optional<QString> result;
                 if (outcome.kind == CompanionClient::Outcome::Kind::transportError) {
                     ServiceLog::printLine(QStringLiteral("Failed to fetch file digest: ") + outcome.errorDescription);
                 } else if (outcome.kind == CompanionClient::Outcome::Kind::answered && outcome.status == 200) {
                     QJsonParseError error;
                     const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &error);
                     // After a failed parse, object() is empty and the value is undefined, but the
                     // parse error is checked first, so that message is the one logged.
                     const QJsonValue digest = document.object().value(QStringLiteral("digest"));
                     if (error.error != QJsonParseError::NoError)
                         ServiceLog::printLine(QStringLiteral("Failed to fetch file digest: ") + error.errorString());
                     else if (!digest.isString())
                         ServiceLog::printLine(QStringLiteral("Failed to fetch file digest: the answer has no text \"digest\""));
                     else
                         result = digest.toString();
                 }
                 // As with concept expansion, every outcome adds exactly one result, nullopt
                 // unless a text digest came back with status 200.
                 promise->addResult(result);
                 promise->finish();
             });
    return future;
}
