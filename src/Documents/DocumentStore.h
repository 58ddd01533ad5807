#pragma once

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QThread;
class QTimer;

struct DocumentSaveFailure {
    QUrl url;
    QString message;
};

struct DocumentLoadResult {
    bool ok = false;
    QString text;
    QString errorMessage; // set when !ok
};

// The one place where documents are written. All state lives on the store's own thread;
// calls are queued to it. Every failed write posts "DocumentSaveFailed" (on the main
// thread) with "url" and "message" and leaves the text pending.
class DocumentStore : public QObject {
    Q_OBJECT
public:
    static DocumentStore &shared();

    // Keeps text as the file's pending text; written after autosaveDelay without a newer call.
    // Cheap on the caller's thread (the QString is shared, not copied).
    void scheduleSave(const QString &text, const QUrl &url);
    // Writes the file's pending text now. The future reports the failures (empty on success).
    QFuture<QList<DocumentSaveFailure>> saveNow(const QUrl &url);
    // Writes every pending text; the future reports every failure.
    QFuture<QList<DocumentSaveFailure>> flushAll();

    // Reads the whole file as strict UTF-8 off the calling thread. Never blocks the caller.
    static QFuture<DocumentLoadResult> load(const QUrl &url);
    // The same read, synchronously (for code already off the main thread).
    static DocumentLoadResult loadSync(const QUrl &url);

    // Whether text is still pending for the url (for tests and the quit path).
    QFuture<bool> hasPending(const QUrl &url);

    // Debounce delay; 300 ms by default.
    void setAutosaveDelayForTesting(int ms);

private:
    DocumentStore();
    ~DocumentStore() override;
    // The implementation keeps its maps and timers here, touched only on m_thread.
    struct Private;
    Private *d;
    QThread *m_thread;
};
