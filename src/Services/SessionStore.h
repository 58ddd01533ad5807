#pragma once

#include "ChatMessage.h"
#include "ContextItem.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>
#include <QUrl>

#include <functional>
#include <optional>

// What a session's "metadata.json" says.
struct SessionMetadata {
    QString filePath;
    double lastModified = 0;
};

// The per-document session files: "chat_history.json", "contexts.json", "suggestion_states.json"
// and "metadata.json" in a folder named by the document's resolved path. Writes run on the store's own thread, one after
// another in the order they were asked for, each file replaced atomically. A file that cannot be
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

    // Queues a write of the three files for url; the future finishes once they are written (or
    // failed, each file on its own).
    QFuture<void> save(const QUrl &url, const Session &session, double secondsSince1970);
    // Reads the session of url after the writes of it that are still queued.
    Session load(const QUrl &url);
    // Finishes once every write asked for so far has run.
    QFuture<void> flushed();

private:
    void write(const QString &folder, const QString &filePath, const Session &session, double seconds);
    void protect(const QString &path, bool (*isValid)(const QByteArray &));
    void trust(const QString &path);
    bool isTrusted(const QString &path);

    QFuture<void> post(std::function<void()> job);

    QThread m_thread; // the store's own thread: writes run in the order asked
    QObject *m_worker; // lives on m_thread
    QMutex m_lock;
    // Session files this process read or wrote whole; others are checked before overwriting.
    QSet<QString> m_trusted;
    // The last queued write per session folder (loads wait for it).
    QHash<QString, QFuture<void>> m_lastWrite;
};
