#pragma once

#include "DocumentFingerprint.h"
#include "Utf8Decoder.h"

#include "Foundation/TextRope.h"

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
    qsizetype invalidAt = -1; // the offset of the first byte that is not valid UTF-8, when that is why
};

// A read together with the fingerprint of exactly the text that was read.
struct FingerprintedLoad {
    DocumentLoadResult load;
    DocumentFingerprint fingerprint;
};

// The one place where documents are written. All state lives on the store's own thread;
// calls are queued to it. Every failed write posts "DocumentSaveFailed" (on the main
// thread) with "url" and "message" and leaves the text pending.
//
// Once the store knows what a file looked like (setBaseFingerprint, or its own last write), a
// write first checks that the file is still that: when another program changed, truncated or
// deleted it, nothing is written, the text stays pending and the failure carries "conflict".
class DocumentStore : public QObject {
    Q_OBJECT
public:
    static DocumentStore &shared();

    // Keeps text as the file's pending text; written after autosaveDelay without a newer call.
    // Cheap on the caller's thread (the pieces are shared, not copied): the whole string is made
    // on the store's thread.
    void scheduleSave(const TextRope &text, const QUrl &url);
    void scheduleSave(const QString &text, const QUrl &url) { scheduleSave(TextRope(text), url); }
    // Writes the file's pending text now. The future reports the failures (empty on success).
    QFuture<QList<DocumentSaveFailure>> saveNow(const QUrl &url);
    // Writes every pending text; the future reports every failure.
    QFuture<QList<DocumentSaveFailure>> flushAll();

    // Reads the whole file as strict UTF-8 off the calling thread. Never blocks the caller.
    static QFuture<DocumentLoadResult> load(const QUrl &url);
    // The same read, synchronously (for code already off the main thread).
    static DocumentLoadResult loadSync(const QUrl &url);

    // The same read, with the fingerprint of the text read (a file that changes while it is read
    // is read again).
    static FingerprintedLoad loadWithFingerprint(const QUrl &url);

    // What the file looked like when the text being edited was read from it.
    void setBaseFingerprint(const QUrl &url, const DocumentFingerprint &fingerprint);
    // Writes the pending text even though the file changed on disk ("keep my version").
    QFuture<QList<DocumentSaveFailure>> overwrite(const QUrl &url);
    // Drops the pending text of url unwritten ("reload from disk").
    QFuture<bool> discardPending(const QUrl &url);

    // Whether text is still pending for the url (for tests and the quit path).
    QFuture<bool> hasPending(const QUrl &url);

    // How loads decode, for tests and benches: files of parallelFrom bytes and more are read and
    // decoded in pieces of pieceBytes on several threads (pieceBytes 0: chosen from the size);
    // widest: the widest decoder used (see Utf8Decoder::setWidest).
    struct Decoding {
        qsizetype parallelFrom = qsizetype(2) << 20;
        qsizetype pieceBytes = 0;
        Utf8Decoder::Path widest = Utf8Decoder::Path::avx512;
    };
    static void setDecodingForTesting(const Decoding &decoding);

    // Debounce delay; 300 ms by default.
    void setAutosaveDelayForTesting(int ms);
    int autosaveDelay() const;

    // The user-info key of "DocumentSaveFailed" that marks a change on disk (bool).
    static inline const QString ConflictKey = QStringLiteral("conflict");

signals:
    // Emitted on the calling thread by saveNow() and flushAll() before they queue their work, so
    // that holders of unsent text can hand it over first (connect with Qt::DirectConnection).
    // url is empty for flushAll().
    void flushRequested(const QUrl &url);
    // A write of text to url succeeded; emitted on the store's thread.
    void written(const QUrl &url, const QString &text, const DocumentFingerprint &fingerprint);

private:
    DocumentStore();
    ~DocumentStore() override;
    // The implementation keeps its maps and timers here, touched only on m_thread.
    struct Private;
    Private *d;
    QThread *m_thread;
};
