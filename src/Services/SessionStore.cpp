#include "SessionStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QPromise>

#include <charconv>
#include <cstdio>

namespace {

const QString kChatHistoryFile = QStringLiteral("chat_history.json");
const QString kContextsFile = QStringLiteral("contexts.json");
const QString kMetadataFile = QStringLiteral("metadata.json");
const QString kSuggestionStatesFile = QStringLiteral("suggestion_states.json");

enum class FileState { missing, valid, corrupt };

void printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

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

// "suggestion_states.json": an object from proposal id to "accepted" or "rejected".
std::optional<QHash<QString, QString>> decodeStates(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QHash<QString, QString> states;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        states.insert(it.key(), it.value().toString());
    }
    return states;
}

bool isValidStates(const QByteArray &bytes)
{
    return decodeStates(bytes).has_value();
}

QByteArray encodeStates(const QHash<QString, QString> &states)
{
    QJsonObject object;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

FileState readStates(const QString &path, QHash<QString, QString> &out)
{
    out.clear();
    QFile file(path);
    if (!file.exists() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return FileState::missing;
    const auto states = decodeStates(file.readAll());
    if (!states)
        return FileState::corrupt;
    out = *states;
    return FileState::valid;
}

// Moves a session file that we cannot read aside, so that no save ever overwrites what it holds.
void renameAside(const QString &path)
{
    QString target = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".%1.corrupt").arg(n);
    if (QFile::rename(path, target))
        printLine(QStringLiteral("Session file could not be read and was moved to %1").arg(target));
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

QString jsonString(const QString &text)
{
    // A one-element array is the shortest way to get QJson's escaping of a lone string.
    QByteArray encoded = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(encoded.mid(1, encoded.size() - 2));
}

} // namespace

SessionStore::SessionStore() : m_worker(new QObject)
{
    m_thread.setObjectName(QStringLiteral("SessionStore"));
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

SessionStore::~SessionStore()
{
    // Queued writes run first: the thread's event loop ends after them.
    QMetaObject::invokeMethod(m_worker, [this] { m_thread.quit(); }, Qt::QueuedConnection);
    m_thread.wait();
    delete m_worker;
}

QFuture<void> SessionStore::post(std::function<void()> job)
{
    // A queued call rather than a thread pool: QFuture::waitForFinished() would run a pooled job
    // that has not started yet on the waiting thread, ahead of the writes queued before it.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QMetaObject::invokeMethod(
        m_worker,
        [job = std::move(job), promise] {
            job();
            promise->finish();
        },
        Qt::QueuedConnection);
    return done;
}

QString SessionStore::dataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

quint64 SessionStore::hashPath(quint64 initial, const QString &text)
{
    quint64 h = initial;
    for (const char byte : text.toUtf8())
        h = h * 33 + quint64(quint8(byte));
    return h;
}

QString SessionStore::resolvingSymlinks(const QString &path)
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

std::optional<QString> SessionStore::sessionDirectory(const QUrl &url)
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

QString SessionStore::formatTimestamp(double secondsSince1970)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, secondsSince1970, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

std::optional<SessionMetadata> SessionStore::parseMetadata(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue path = object.value(QStringLiteral("filePath"));
    const QJsonValue modified = object.value(QStringLiteral("lastModified"));
    if (!path.isString())
        return std::nullopt;
    SessionMetadata metadata{path.toString(), 0};
    if (modified.isDouble()) {
        metadata.lastModified = modified.toDouble();
    } else if (modified.isString()) {
        bool ok = false;
        metadata.lastModified = modified.toString().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    return metadata;
}

void SessionStore::trust(const QString &path)
{
    QMutexLocker locker(&m_lock);
    m_trusted.insert(path);
}

bool SessionStore::isTrusted(const QString &path)
{
    QMutexLocker locker(&m_lock);
    return m_trusted.contains(path);
}

void SessionStore::protect(const QString &path, bool (*isValid)(const QByteArray &))
{
    if (isTrusted(path))
        return;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    if (!isValid(bytes))
        renameAside(path);
}

void SessionStore::write(const QString &folder, const QString &filePath, const Session &session, double seconds)
{
    QDir().mkpath(folder);
    // Each file stands alone: a failure leaves that file as it was and the next is still written.
    const QString chatPath = folder + u'/' + kChatHistoryFile;
    protect(chatPath, &isValidList<ChatMessage>);
    if (writeWhole(chatPath, encodeList(session.chatMessages)))
        trust(chatPath);

    const QString contextsPath = folder + u'/' + kContextsFile;
    protect(contextsPath, &isValidList<ContextItem>);
    if (writeWhole(contextsPath, encodeList(session.attachedContexts)))
        trust(contextsPath);

    const QString statesPath = folder + u'/' + kSuggestionStatesFile;
    protect(statesPath, &isValidStates);
    if (writeWhole(statesPath, encodeStates(session.suggestionStates)))
        trust(statesPath);

    // Written by hand: "lastModified" is decimal text with at least one digit after the point.
    const QString metadata = QStringLiteral("{\n    \"filePath\": %1,\n    \"lastModified\": \"%2\"\n}\n")
                                 .arg(jsonString(filePath), formatTimestamp(seconds));
    writeWhole(folder + u'/' + kMetadataFile, metadata.toUtf8());
}

QFuture<void> SessionStore::save(const QUrl &url, const Session &session, double secondsSince1970)
{
    const QString base = dataDirectory();
    if (base.isEmpty())
        return QtFuture::makeReadyFuture();
    // The folder name is worked out here (it needs only the path); the folder is made on the
    // store's thread.
    const QString folder = base + QStringLiteral("/sessions/")
        + QStringLiteral("%1").arg(hashPath(5381, resolvingSymlinks(url.toLocalFile())), 16, 16, QLatin1Char('0'));
    const QString filePath = url.toLocalFile();
    QFuture<void> done = post([this, folder, filePath, session, secondsSince1970] {
        write(folder, filePath, session, secondsSince1970);
    });
    QMutexLocker locker(&m_lock);
    m_lastWrite.insert(folder, done);
    return done;
}

SessionStore::Session SessionStore::load(const QUrl &url)
{
    Session session;
    const auto folder = sessionDirectory(url);
    if (!folder)
        return session;
    QFuture<void> pending;
    {
        QMutexLocker locker(&m_lock);
        pending = m_lastWrite.take(*folder);
    }
    // The document's own queued write comes first, so a reload reads what was just saved.
    if (pending.isValid())
        pending.waitForFinished();

    const QString chatPath = *folder + u'/' + kChatHistoryFile;
    switch (readList(chatPath, session.chatMessages)) {
    case FileState::valid:
        trust(chatPath);
        break;
    case FileState::corrupt:
        renameAside(chatPath);
        break;
    case FileState::missing:
        break;
    }
    const QString contextsPath = *folder + u'/' + kContextsFile;
    switch (readList(contextsPath, session.attachedContexts)) {
    case FileState::valid:
        trust(contextsPath);
        break;
    case FileState::corrupt:
        renameAside(contextsPath);
        break;
    case FileState::missing:
        break;
    }
    const QString statesPath = *folder + u'/' + kSuggestionStatesFile;
    switch (readStates(statesPath, session.suggestionStates)) {
    case FileState::valid:
        trust(statesPath);
        break;
    case FileState::corrupt:
        renameAside(statesPath);
        break;
    case FileState::missing:
        break;
    }
    return session;
}

QFuture<void> SessionStore::flushed()
{
    return post([] {});
}
