#pragma once

#include "ChatMessage.h"
#include "ContextItem.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QThread>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// What a session's "metadata.json" says.
struct SessionMetadata {
    QString filePath;
    double lastModified = 0;
};

// The per-document session files: "chat_history.json", "contexts.json", "suggestion_states.json"
// and "metadata.json" in a folder named by the document's resolved path. Reads and writes run on
// the store's own thread, one after another in the order they were asked for, each file replaced
// atomically (a symbolic link in its place is replaced, not written through). A file that cannot be
// decoded is moved aside as "*.corrupt" instead of being overwritten.
class SessionStore {
public:
    struct Session {
        QList<ChatMessage> chatMessages;
        QList<ContextItem> attachedContexts;
        // The decided proposals of these messages, by id: "accepted" or "rejected". Kept so that
        // an accepted change is not offered again after a restart; a missing file is none.
        QHash<QString, QString> suggestionStates;
    };

    SessionStore();
    // Waits for the writes already asked for.
    ~SessionStore();

    // The folder holding "sessions" and "server.log"; empty when the platform names none.
    static QString dataDirectory();
    // The document's session folder, created when missing; none without a data folder.
    static std::optional<QString> sessionDirectory(const QUrl &url);
    static quint64 hashPath(quint64 initial, const QString &text);
    static QString resolvingSymlinks(const QString &path);
    // "lastModified" as written: the shortest digits that read back as the value, with ".0" for
    // a whole number.
    static QString formatTimestamp(double secondsSince1970);
    // Reads "metadata.json"; "lastModified" may be text (this build) or a number (earlier ones).
    static std::optional<SessionMetadata> parseMetadata(const QByteArray &bytes);

    // What a load read, for a later save of the same session (see save); filled on the store's
    // thread and read only there.
    using Read = std::shared_ptr<const Session>;

    // Queues a write of the three files for url; the future finishes once they are written (or
    // failed, each file on its own). With readFirst, from a load of url queued before this write,
    // session holds what came after that load: the files get what the load read, then it.
    QFuture<void> save(const QUrl &url, const Session &session, double secondsSince1970, const Read &readFirst = {});
    // Reads the session of url on the store's thread, after every write asked for before, then
    // hands it to done on context's thread (not at all once context is gone). A file that is
    // damaged, not a regular file or larger than a chat history may be is moved aside as
    // "*.corrupt" and read as empty.
    Read load(const QUrl &url, QObject *context, std::function<void(const Session &)> done);
    // Finishes once every write asked for so far has run.
    QFuture<void> flushed();

private:
    void write(const QString &folder, const QString &filePath, const Session &session, double seconds);
    void protect(const QString &path, bool (*isValid)(const QByteArray &));
    void trust(const QString &path);
    bool isTrusted(const QString &path);

    Session read(const QUrl &url);

    QFuture<void> post(std::function<void()> job);
    // A queued call rather than a thread pool: jobs run in the order asked, and nothing waits.
    template<typename T>
    QFuture<T> post(std::function<T()> job)
    {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        QFuture<T> done = promise->future();
        QMetaObject::invokeMethod(
            m_worker,
            [job = std::move(job), promise] {
                promise->addResult(job());
                promise->finish();
            },
            Qt::QueuedConnection);
        return done;
    }

    QThread m_thread; // the store's own thread: reads and writes run in the order asked
    QObject *m_worker; // lives on m_thread
    QMutex m_lock;
    // Session files this process read or wrote whole; others are checked before overwriting.
    QSet<QString> m_trusted;
};
