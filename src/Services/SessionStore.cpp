#include "SessionStore.h"

#include "ServiceLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QPromise>

#include <charconv>

namespace {

const QString kChatHistoryFile = QStringLiteral("chat_history.json");
const QString kContextsFile = QStringLiteral("contexts.json");
const QString kMetadataFile = QStringLiteral("metadata.json");
const QString kSuggestionStatesFile = QStringLiteral("suggestion_states.json");

// A chat history beyond this is not one this program wrote for a person to read back; reading it
// would hold the session thread and memory for nothing.
constexpr qint64 kSessionFileCap = 64 * 1024 * 1024;

enum class FileState { missing, valid, corrupt, notRegular, tooLarge };

// What stands at a session file's path, without opening it (a FIFO would block the open).
FileState inspect(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return info.isSymLink() ? FileState::notRegular : FileState::missing; // a dangling link
    if (!info.isFile())
        return FileState::notRegular;
    if (info.size() > kSessionFileCap)
        return FileState::tooLarge;
    return FileState::valid;
}

// The bytes of a session file, or why there are none.
FileState readBytes(const QString &path, QByteArray &bytes)
{
    if (const FileState state = inspect(path); state != FileState::valid)
        return state;
    QFile file(path);
    // A file we cannot open is treated like a missing one: there is nothing in it that a later
    // write could destroy.
    if (!file.open(QIODevice::ReadOnly))
        return FileState::missing;
    bytes = file.readAll();
    return FileState::valid;
}

template<typename T>
FileState readList(const QString &path, QList<T> &out)
{
    out.clear();
    QByteArray bytes;
    if (const FileState state = readBytes(path, bytes); state != FileState::valid)
        return state;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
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
    QByteArray bytes;
    if (const FileState state = readBytes(path, bytes); state != FileState::valid)
        return state;
    const auto states = decodeStates(bytes);
    if (!states)
        return FileState::corrupt;
    out = *states;
    return FileState::valid;
}

// Moves a session file that we cannot read aside, so that no save ever overwrites what it holds.
void renameAside(const QString &path, FileState why)
{
    QString target = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo(target).exists() || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".%1.corrupt").arg(n);
    if (!QDir().rename(path, target))
        return;
    switch (why) {
    case FileState::notRegular:
        ServiceLog::printLine(QStringLiteral("Session file is not a regular file and was moved to %1").arg(target));
        break;
    case FileState::tooLarge:
        ServiceLog::printLine(QStringLiteral("Session file is larger than %1 MB and was moved to %2")
                      .arg(kSessionFileCap / (1024 * 1024))
                      .arg(target));
        break;
    default:
        ServiceLog::printLine(QStringLiteral("Session file could not be read and was moved to %1").arg(target));
        break;
    }
}

// Replaces the file at path in one step. A symbolic link there is replaced by a regular file, not
// written through (QSaveFile writes to a link's target): the session files stay in their folder.
bool writeWhole(const QString &path, const QByteArray &bytes)
{
    if (QFileInfo(path).isSymLink() && !QFile::remove(path))
        return false;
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
    return QFuture<void>(post<bool>([job = std::move(job)] {
        job();
        return true;
    }));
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
    const FileState state = inspect(path);
    if (state == FileState::notRegular || state == FileState::tooLarge) {
        renameAside(path, state);
        return;
    }
    if (state == FileState::missing || isTrusted(path))
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    if (!isValid(bytes))
        renameAside(path, FileState::corrupt);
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

QFuture<void> SessionStore::save(const QUrl &url, const Session &session, double secondsSince1970,
                                 const Read &readFirst)
{
    if (dataDirectory().isEmpty())
        return QtFuture::makeReadyFuture();
    return post([this, url, session, secondsSince1970, readFirst] {
        // The folder is worked out here: resolving the path's links touches the disk.
        const auto folder = sessionDirectory(url);
        if (!folder)
            return;
        Session whole = session;
        if (readFirst) { // filled by the load, which ran before on this thread
            whole.chatMessages = readFirst->chatMessages + session.chatMessages;
            whole.attachedContexts = readFirst->attachedContexts + session.attachedContexts;
            // Decisions made while the files were read win over what they held.
            whole.suggestionStates = readFirst->suggestionStates;
            whole.suggestionStates.insert(session.suggestionStates);
        }
        write(*folder, url.toLocalFile(), whole, secondsSince1970);
    });
}

SessionStore::Read SessionStore::load(const QUrl &url, QObject *context, std::function<void(const Session &)> done)
{
    auto read = std::make_shared<Session>();
    post([this, url, read, context = QPointer<QObject>(context), done = std::move(done)] {
        *read = this->read(url);
        if (context)
            QMetaObject::invokeMethod(context, [session = *read, done] { done(session); }, Qt::QueuedConnection);
    });
    return read;
}

SessionStore::Session SessionStore::read(const QUrl &url)
{
    Session session;
    const auto folder = sessionDirectory(url);
    if (!folder)
        return session;
    const auto readFile = [this](const QString &path, auto &read, auto &value) {
        switch (const FileState state = read(path, value)) {
        case FileState::valid:
            trust(path);
            break;
        case FileState::corrupt:
        case FileState::notRegular:
        case FileState::tooLarge:
            renameAside(path, state);
            break;
        case FileState::missing:
            break;
        }
    };
    const auto readMessages = [](const QString &path, QList<ChatMessage> &list) { return readList(path, list); };
    const auto readContexts = [](const QString &path, QList<ContextItem> &list) { return readList(path, list); };
    readFile(*folder + u'/' + kChatHistoryFile, readMessages, session.chatMessages);
    readFile(*folder + u'/' + kContextsFile, readContexts, session.attachedContexts);
    readFile(*folder + u'/' + kSuggestionStatesFile, readStates, session.suggestionStates);
    return session;
}

QFuture<void> SessionStore::flushed()
{
    return post([] {});
}
