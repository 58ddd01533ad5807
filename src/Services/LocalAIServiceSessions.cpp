// Per-document sessions and the context services of LocalAIService.
#include "LocalAIService.h"

#include "Documents/DocumentStore.h"
#include "LocalAIServiceInternal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QSaveFile>
#include <QStandardPaths>

#include <charconv>

namespace {

const QString kChatHistoryFile = QStringLiteral("chat_history.json");
const QString kContextsFile = QStringLiteral("contexts.json");
const QString kMetadataFile = QStringLiteral("metadata.json");

enum class FileState { missing, valid, corrupt };

template<typename T>
FileState readList(const QString &path, QList<T> &out)
{
    out.clear();
    QFile file(path);
    if (!file.exists())
        return FileState::missing;
    // A file we cannot open (a folder at the path, for instance) is treated like a missing one:
    // there is nothing in it that a later write could destroy.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return FileState::missing;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return FileState::corrupt;
    QList<T> items;
    for (const QJsonValue &value : document.array()) {
        if (!value.isObject())
            return FileState::corrupt;
        auto item = T::fromJson(value.toObject());
        if (!item)
            return FileState::corrupt;
        items.append(*item);
    }
    out = items;
    return FileState::valid;
}

template<typename T>
QByteArray encodeList(const QList<T> &items)
{
    QJsonArray array;
    for (const T &item : items)
        array.append(item.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

// Moves a session file that we cannot read aside, so that no save ever overwrites what it holds.
void renameAside(const QString &path)
{
    QString target = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".%1.corrupt").arg(n);
    if (QFile::rename(path, target))
        LocalAIService::printLine(QStringLiteral("Session file could not be read and was moved to %1").arg(target));
}

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

template<typename T>
bool isValidList(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    for (const QJsonValue &value : document.array()) {
        if (!value.isObject() || !T::fromJson(value.toObject()))
            return false;
    }
    return true;
}

QString jsonString(const QString &text)
{
    // A one-element array is the shortest way to get QJson's escaping of a lone string.
    QByteArray encoded = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(encoded.mid(1, encoded.size() - 2));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Active document

void LocalAIService::setActiveFile(const std::optional<QUrl> &url)
{
    // An answer belongs to the document it was asked about: stop it while that document's
    // conversation is still the published one, so its text so far is saved with it.
    if (m_generation)
        cancelGeneration();
    cancelSuggestionsTask();
    setContextStatus(QString());
    if (m_activeFileURL)
        saveSession(*m_activeFileURL);
    m_activeFileURL = url;
    if (url) {
        loadSession(*url);
        startSuggestionsTask(*url);
    } else {
        setChatMessages({});
        setAttachedContexts({});
        setSuggestedContexts({});
    }
}

void LocalAIService::cancelSuggestionsTask()
{
    m_suggestionsTaskId = 0;
    if (m_suggestionsReply)
        cancelRequest(m_suggestionsReply);
    m_suggestionsReply = nullptr;
}

void LocalAIService::startSuggestionsTask(const QUrl &url)
{
    const quint64 taskId = ++m_nextTaskId;
    m_suggestionsTaskId = taskId;
    DocumentStore::load(url).then(this, [this, taskId, url](const DocumentLoadResult &result) {
        if (m_suggestionsTaskId != taskId)
            return;
        if (!result.ok) {
            m_suggestionsTaskId = 0;
            return;
        }
        m_suggestionsReply = requestSuggestions(result.text, url, [this, taskId] {
            if (m_suggestionsTaskId == taskId) {
                m_suggestionsTaskId = 0;
                m_suggestionsReply = nullptr;
            }
        });
    });
}

// ---------------------------------------------------------------------------------------------
// Session folder and files

quint64 LocalAIService::hashPath(quint64 initial, const QString &text)
{
    quint64 h = initial;
    for (const char byte : text.toUtf8())
        h = h * 33 + quint64(quint8(byte));
    return h;
}

QString LocalAIService::resolvingSymlinks(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // canonicalFilePath() is empty for a file that does not exist yet: resolve the deepest
    // existing ancestor and keep the rest as written.
    QStringList rest;
    QString current = clean;
    while (true) {
        const QFileInfo info(current);
        const QString parent = info.path();
        if (parent == current || info.fileName().isEmpty())
            return clean;
        rest.prepend(info.fileName());
        const QString resolvedParent = QFileInfo(parent).canonicalFilePath();
        if (!resolvedParent.isEmpty()) {
            QString result = resolvedParent;
            for (const QString &component : std::as_const(rest))
                result += (result.endsWith(u'/') ? QString() : QStringLiteral("/")) + component;
            return result;
        }
        current = parent;
    }
}

QString LocalAIService::dataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::optional<QString> LocalAIService::sessionDirectory(const QUrl &url)
{
    const QString base = dataDirectory();
    if (base.isEmpty())
        return std::nullopt;
    const quint64 hash = hashPath(5381, resolvingSymlinks(url.toLocalFile()));
    const QString folder = QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
    const QString path = base + QStringLiteral("/sessions/") + folder;
    QDir().mkpath(path); // a failure shows up as failed reads and writes
    return path;
}

QString LocalAIService::formatTimestamp(double secondsSince1970)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, secondsSince1970, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

void LocalAIService::protectSessionFile(const QString &path, bool (*isValid)(const QByteArray &))
{
    if (m_trustedSessionFiles.contains(path))
        return;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    if (!isValid(bytes))
        renameAside(path);
}

void LocalAIService::saveSession(const QUrl &url)
{
    const auto folder = sessionDirectory(url);
    if (!folder)
        return;
    // Each file stands alone: a failure leaves that file as it was and the next is still written.
    const QString chatPath = *folder + u'/' + kChatHistoryFile;
    protectSessionFile(chatPath, &isValidList<ChatMessage>);
    if (writeWhole(chatPath, encodeList(m_chatMessages)))
        m_trustedSessionFiles.insert(chatPath);

    const QString contextsPath = *folder + u'/' + kContextsFile;
    protectSessionFile(contextsPath, &isValidList<ContextItem>);
    if (writeWhole(contextsPath, encodeList(m_attachedContexts)))
        m_trustedSessionFiles.insert(contextsPath);

    // Written by hand: QJsonDocument would drop the ".0" of a whole number of seconds.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const QString metadata = QStringLiteral("{\n    \"filePath\": %1,\n    \"lastModified\": %2\n}\n")
                                 .arg(jsonString(url.toLocalFile()), formatTimestamp(now));
    writeWhole(*folder + u'/' + kMetadataFile, metadata.toUtf8());
}

void LocalAIService::loadSession(const QUrl &url)
{
    const auto folder = sessionDirectory(url);
    if (!folder) {
        setChatMessages({});
        setAttachedContexts({});
        return;
    }
    const QString chatPath = *folder + u'/' + kChatHistoryFile;
    QList<ChatMessage> messages;
    switch (readList(chatPath, messages)) {
    case FileState::valid:
        m_trustedSessionFiles.insert(chatPath);
        break;
    case FileState::corrupt:
        renameAside(chatPath);
        break;
    case FileState::missing:
        break;
    }
    setChatMessages(messages);

    const QString contextsPath = *folder + u'/' + kContextsFile;
    QList<ContextItem> contexts;
    switch (readList(contextsPath, contexts)) {
    case FileState::valid:
        m_trustedSessionFiles.insert(contextsPath);
        break;
    case FileState::corrupt:
        renameAside(contextsPath);
        break;
    case FileState::missing:
        break;
    }
    setAttachedContexts(contexts);
}

// ---------------------------------------------------------------------------------------------
// Context services

QNetworkReply *LocalAIService::requestSuggestions(const QString &content, const std::optional<QUrl> &fileURL,
                                                  std::function<void()> done)
{
    if (content.trimmed().isEmpty()) {
        setSuggestedContexts({});
        done();
        return nullptr;
    }
    const QJsonObject body{{QStringLiteral("content"), content}};
    return postJson(QStringLiteral("/v1/suggest-context"), body, LocalAIText::serviceTimeoutMs,
                    [this, fileURL, done](const HttpOutcome &outcome) {
                        switch (outcome.kind) {
                        case HttpOutcome::Kind::cancelled:
                            break;
                        case HttpOutcome::Kind::transportError:
                            printLine(QStringLiteral("Failed to fetch suggestions: ") + outcome.errorDescription);
                            break;
                        case HttpOutcome::Kind::answered: {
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
                                    if (!v.isString()) {
                                        problem = QStringLiteral("a suggestion is not a string");
                                        break;
                                    }
                                    suggestions.append(v.toString());
                                }
                            }
                            if (!problem.isEmpty()) {
                                printLine(QStringLiteral("Failed to fetch suggestions: ") + problem);
                                break;
                            }
                            if (!fileURL || m_activeFileURL == fileURL)
                                setSuggestedContexts(suggestions);
                            break;
                        }
                        }
                        done();
                    });
}

QFuture<void> LocalAIService::fetchSuggestions(const QString &content, const std::optional<QUrl> &fileURL)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    requestSuggestions(content, fileURL, [promise] { promise->finish(); });
    return future;
}

QFuture<std::optional<ConceptExpansionResponse>> LocalAIService::expandConcept(const QString &conceptName)
{
    auto promise = std::make_shared<QPromise<std::optional<ConceptExpansionResponse>>>();
    promise->start();
    QFuture<std::optional<ConceptExpansionResponse>> future = promise->future();
    const QJsonObject body{{QStringLiteral("concept"), conceptName}};
    postJson(QStringLiteral("/v1/expand-concept"), body, LocalAIText::serviceTimeoutMs,
             [promise](const HttpOutcome &outcome) {
                 std::optional<ConceptExpansionResponse> result;
                 if (outcome.kind == HttpOutcome::Kind::transportError) {
                     printLine(QStringLiteral("Concept expansion failed: ") + outcome.errorDescription);
                 } else if (outcome.kind == HttpOutcome::Kind::answered && outcome.status == 200) {
                     QJsonParseError error;
                     const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &error);
                     if (error.error != QJsonParseError::NoError)
                         printLine(QStringLiteral("Concept expansion failed: ") + error.errorString());
                     else if (!(result = ConceptExpansionResponse::fromJson(document.object())))
                         printLine(QStringLiteral("Concept expansion failed: the answer is not a concept expansion"));
                 }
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
    postJson(QStringLiteral("/v1/digest-file"), body, LocalAIText::serviceTimeoutMs,
             [promise](const HttpOutcome &outcome) {
                 std::optional<QString> result;
                 if (outcome.kind == HttpOutcome::Kind::transportError) {
                     printLine(QStringLiteral("Failed to fetch file digest: ") + outcome.errorDescription);
                 } else if (outcome.kind == HttpOutcome::Kind::answered && outcome.status == 200) {
                     QJsonParseError error;
                     const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &error);
                     const QJsonValue digest = document.object().value(QStringLiteral("digest"));
                     if (error.error != QJsonParseError::NoError)
                         printLine(QStringLiteral("Failed to fetch file digest: ") + error.errorString());
                     else if (!digest.isString())
                         printLine(QStringLiteral("Failed to fetch file digest: the answer has no text \"digest\""));
                     else
                         result = digest.toString();
                 }
                 promise->addResult(result);
                 promise->finish();
             });
    return future;
}
