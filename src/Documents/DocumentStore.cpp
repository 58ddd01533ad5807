#include "DocumentStore.h"

#include "AtomicFileWriter.h"

#include "Foundation/NotificationCenter.h"
#include "Foundation/ParallelWork.h"
#include "Foundation/RegularFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

QString errnoText(int code)
{
    return qt_error_string(code);
}

// Whether the regular file at path starts with a UTF-8 byte-order mark (kept on rewrite).
bool startsWithByteOrderMark(const QString &path)
{
    RegularFile file(path, RegularFile::Links::follow);
    char head[3];
    return file.isOpen() && file.read(head, sizeof head) == 3 && memcmp(head, kByteOrderMark, 3) == 0;
}

// Decoding can be steered by tests and benches (see DocumentStore::setDecodingForTesting).
std::atomic<qsizetype> g_parallelFrom{qsizetype(2) << 20};
std::atomic<qsizetype> g_pieceBytes{0};

// The file streamed from the descriptor in cache-sized chunks straight into the result: no copy
// of the whole file and one pass over the bytes. A leading byte-order mark is dropped here and
// written back when the file is saved.
class Utf8Reader {
public:
    explicit Utf8Reader(qsizetype expectedBytes) : m_text(std::max<qsizetype>(expectedBytes, 0), Qt::Uninitialized) {}

    // Decodes as much of bytes as forms whole characters; returns the bytes consumed, or -1
    // (invalidAt() tells where).
    qsizetype decode(const uchar *bytes, qsizetype count)
    {
        reserve(count);
        char16_t *const begin = reinterpret_cast<char16_t *>(m_text.data()) + m_size;
        char16_t *out = begin;
        qsizetype skipped = 0;
        if (!m_bomChecked && count >= 3) {
            m_bomChecked = true;
            if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
                skipped = 3;
        }
        Utf8Decoder::Stop stop;
        const qsizetype used = skipped
            + Utf8Decoder::decode(bytes + skipped, count - skipped, out,
                         reinterpret_cast<const char16_t *>(m_text.constData()) + m_text.size(), stop);
        m_size += out - begin;
        m_consumed += used;
        return stop == Utf8Decoder::Stop::end ? used : -1; // never full: reserve() made room
    }

    // The file offset of the first byte that is not valid UTF-8, after decode() returned -1 or
    // left bytes at the end.
    qsizetype invalidAt() const { return m_consumed; }

    QString take()
    {
        m_text.truncate(m_size);
        // Mostly multi-byte text leaves much of the buffer unused.
        if (m_text.capacity() > m_size + m_size / 4 + 4096)
            m_text.squeeze();
        return std::move(m_text);
    }

private:
    void reserve(qsizetype count)
    {
        // Every byte gives at most one UTF-16 unit.
        if (m_size + count > m_text.size())
            m_text.resize(std::max(m_size + count, m_text.size() * 2));
    }
    QString m_text;
    qsizetype m_size = 0;
    qsizetype m_consumed = 0;
    bool m_bomChecked = false;
};

QString invalidUtf8Message()
{
    return QCoreApplication::translate("DocumentStore", "The file is not valid UTF-8 text.");
}

// Reads and decodes in one pass, on the calling thread.
std::optional<QString> readUtf8Streamed(RegularFile &file, QString &error, qsizetype &invalidAt)
{
    constexpr qsizetype chunkSize = qsizetype(1) << 18;
    std::unique_ptr<uchar[]> chunk(new uchar[chunkSize]);
    Utf8Reader reader(qsizetype(file.size()));
    qsizetype carried = 0; // bytes of an unfinished character moved to the start of the chunk
    for (;;) {
        const qint64 count = file.read(reinterpret_cast<char *>(chunk.get()) + carried, chunkSize - carried);
        if (count < 0) {
            error = errnoText(errno);
            return std::nullopt;
        }
        const qsizetype available = carried + count;
        if (count == 0) {
            if (carried > 0) {
                // Too short for a byte-order-mark check, or a character cut off at the end.
                if (reader.decode(chunk.get(), carried) != carried) {
                    error = invalidUtf8Message();
                    invalidAt = reader.invalidAt();
                    return std::nullopt;
                }
            }
            return reader.take();
        }
        if (available < 4) {
            carried = available; // decide on the byte-order mark with enough bytes in hand
            continue;
        }
        const qsizetype used = reader.decode(chunk.get(), available);
        if (used < 0) {
            error = invalidUtf8Message();
            invalidAt = reader.invalidAt();
            return std::nullopt;
        }
        carried = available - used;
        std::memmove(chunk.get(), chunk.get() + used, size_t(carried));
    }
}

enum class PiecesRead { done, failed, again };

// A large file read and decoded in pieces on several threads, in two passes over the file (each
// through a small buffer that stays in the cache, where a buffer for the whole file would cost a
// page fault every 4 KiB): the first counts how many UTF-16 units each piece makes, the second
// decodes each piece into its own place in the result. Pieces are cut before bytes that are not
// continuation bytes: valid text splits there into valid pieces, each decoded exactly as the whole
// would be up to that point, so the first fault of the first piece that has one is the file's
// first fault.
class PieceDecoder {
public:
    PieceDecoder(const RegularFile &file, qsizetype size, qsizetype pieceBytes)
        : m_file(file), m_size(size), m_pieceBytes(pieceBytes), m_pieces((size + pieceBytes - 1) / pieceBytes),
          m_blockBytes(std::min(kBlockBytes, pieceBytes)),
          // Waking a thread costs more than it saves below a few hundred kilobytes each.
          m_threads(int(std::clamp<qsizetype>(size >> 18, 2, QThread::idealThreadCount()))),
          m_units(size_t(m_pieces) + 1, 0), m_starts(size_t(m_pieces) + 1, size)
    {
    }

    // "again" when the file changed while it was read.
    PiecesRead read(QString &text, QString &error, qsizetype &invalidAt)
    {
        count();
        if (m_readError) {
            error = errnoText(m_readError);
            return PiecesRead::failed;
        }
        if (m_changed)
            return PiecesRead::again;
        text = QString(m_units.back(), Qt::Uninitialized);
        const std::vector<qsizetype> faults = decode(reinterpret_cast<char16_t *>(text.data()));
        if (m_readError) {
            error = errnoText(m_readError);
            return PiecesRead::failed;
        }
        for (const qsizetype fault : faults) {
            if (m_changed || fault == kChanged)
                return PiecesRead::again;
            if (fault >= 0) {
                text.clear();
                error = invalidUtf8Message();
                invalidAt = fault;
                return PiecesRead::failed;
            }
        }
        return PiecesRead::done;
    }

private:
    static constexpr qsizetype kBlockBytes = qsizetype(1) << 17;
    static constexpr qsizetype kChanged = -2;

    // The first pass: each piece's length in UTF-16 units, then where each piece starts and where
    // its units go.
    void count()
    {
        std::vector<qsizetype> firstLead(size_t(m_pieces), -1); // the first byte that is not a continuation byte
        bool byteOrderMark = false;
        parallelFor(m_pieces, [&](qsizetype k) {
            const qsizetype from = k * m_pieceBytes;
            const std::unique_ptr<uchar[]> buffer(new uchar[size_t(m_blockBytes)]);
            qsizetype units = 0;
            readBlocks(buffer.get(), from, std::min(m_size, from + m_pieceBytes), [&](qsizetype at, qsizetype length) {
                const uchar *bytes = buffer.get();
                if (at == 0)
                    byteOrderMark = length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
                for (qsizetype i = 0; firstLead[size_t(k)] < 0 && i < length; ++i) {
                    if ((bytes[i] & 0xC0) != 0x80)
                        firstLead[size_t(k)] = at + i;
                }
                units += Utf8Decoder::countUnits(bytes, length);
                return qsizetype(0);
            });
            m_units[size_t(k) + 1] = units;
        }, m_threads);
        uchar after;
        // Nothing may follow the size the file had when it was opened.
        if (!m_readError && !m_changed && m_file.readAt(reinterpret_cast<char *>(&after), 1, m_size) != 0)
            m_changed = true;
        // Any other piece k starts at the first byte from k * pieceBytes on that is not a
        // continuation byte (the skipped ones count for nothing, so the counts stay right).
        for (qsizetype k = m_pieces - 1; k > 0; --k)
            m_starts[size_t(k)] = firstLead[size_t(k)] >= 0 ? firstLead[size_t(k)] : m_starts[size_t(k) + 1];
        m_starts[0] = byteOrderMark ? 3 : 0;
        if (byteOrderMark)
            m_units[1] -= 1; // the mark's first byte was counted
        for (qsizetype k = 0; k < m_pieces; ++k)
            m_units[size_t(k) + 1] += m_units[size_t(k)];
    }

    // The second pass: each piece decoded into its place. Per piece, the offset of its first fault,
    // kChanged where it did not make the units counted, or -1.
    std::vector<qsizetype> decode(char16_t *result)
    {
        std::vector<qsizetype> faults(size_t(m_pieces), -1);
        parallelFor(m_pieces, [&](qsizetype k) {
            // Room for a character carried over from the block before.
            const std::unique_ptr<uchar[]> buffer(new uchar[size_t(m_blockBytes + 4)]);
            char16_t *out = result + m_units[size_t(k)];
            char16_t *const end = result + m_units[size_t(k) + 1];
            const qsizetype to = m_starts[size_t(k) + 1];
            bool stopped = false;
            const bool read = readBlocks(buffer.get(), m_starts[size_t(k)], to, [&](qsizetype at, qsizetype length) {
                if (stopped)
                    return qsizetype(0);
                Utf8Decoder::Stop stop;
                const qsizetype used = Utf8Decoder::decode(buffer.get(), length, out, end, stop);
                if (stop != Utf8Decoder::Stop::end || (at + length == to && used < length)) {
                    stopped = true;
                    faults[size_t(k)] = stop == Utf8Decoder::Stop::full ? kChanged : at + used;
                    return qsizetype(0);
                }
                std::memmove(buffer.get(), buffer.get() + used, size_t(length - used));
                return length - used;
            });
            if (read && !stopped && out != end)
                faults[size_t(k)] = kChanged;
        }, m_threads);
        return faults;
    }

    // Reads [from, to) in blocks, each handed with the bytes use() returned it kept at the start
    // of the buffer to use(file offset of the buffer, bytes in it). False when the read failed or
    // met the end of the file early.
    template <typename Use>
    bool readBlocks(uchar *buffer, qsizetype from, qsizetype to, const Use &use)
    {
        qsizetype kept = 0;
        while (from < to) {
            const qsizetype want = std::min(m_blockBytes, to - from);
            for (qsizetype got = 0; got < want;) {
                const qint64 n = m_file.readAt(reinterpret_cast<char *>(buffer + kept + got), want - got, from + got);
                if (n <= 0) {
                    if (n < 0)
                        m_readError = errno;
                    else
                        m_changed = true;
                    return false;
                }
                got += n;
            }
            kept = use(from - kept, kept + want);
            from += want;
        }
        return true;
    }

    const RegularFile &m_file;
    const qsizetype m_size;
    const qsizetype m_pieceBytes;
    const qsizetype m_pieces;
    const qsizetype m_blockBytes; // read at a time; no more than a piece
    const int m_threads;
    std::vector<qsizetype> m_units;  // where each piece's units start in the result
    std::vector<qsizetype> m_starts; // where each piece starts in the file
    std::atomic<int> m_readError{0};
    std::atomic<bool> m_changed{false};
};

std::optional<QString> readUtf8(RegularFile &file, QString &error, qsizetype &invalidAt)
{
    const qsizetype size = qsizetype(file.size());
    const int threads = QThread::idealThreadCount();
    if (size > 0 && size >= g_parallelFrom.load() && threads > 1) {
        qsizetype pieceBytes = g_pieceBytes.load();
        if (pieceBytes <= 0) // two pieces a thread, so that a busy core holds back little
            pieceBytes = std::max<qsizetype>(qsizetype(256) << 10, (size / (2 * threads) + 4095) / 4096 * 4096);
        QString text;
        switch (PieceDecoder(file, size, std::max<qsizetype>(pieceBytes, 4)).read(text, error, invalidAt)) {
        case PiecesRead::done:
            return text;
        case PiecesRead::failed:
            return std::nullopt;
        case PiecesRead::again:
            break; // read from the start in one stream
        }
    }
    return readUtf8Streamed(file, error, invalidAt);
}

// Replaces the file in one step (see AtomicFileWriter): a crash leaves either the old or the
// new text, and at most a hidden temporary file that the next save or load removes.
std::optional<QString> writeAtomically(const QUrl &url, const QString &text)
{
    if (!url.isLocalFile())
        return QCoreApplication::translate("DocumentStore", "Only local files can be saved.");
    const QString path = url.toLocalFile();
    QByteArray bytes = text.toUtf8();
    if (startsWithByteOrderMark(path) && !bytes.startsWith(kByteOrderMark))
        bytes.prepend(kByteOrderMark);
    return AtomicFileWriter::write(path, bytes);
}

DocumentStore *g_store = nullptr;

void stopStoreThread()
{
    // The store outlives main(); its thread must not outlive the application object.
    if (g_store && g_store->thread() != QThread::currentThread()) {
        QThread *thread = g_store->thread();
        thread->quit();
        thread->wait();
    }
}

} // namespace

struct WriteError {
    QString message;
    bool conflict = false;
};

struct DocumentStore::Private {
    DocumentStore *q;
    QHash<QUrl, QString> pending;
    QHash<QUrl, QTimer *> timers;
    // What each file looked like when last read (as reported) or written here.
    QHash<QUrl, DocumentFingerprint> base;
    std::atomic<int> delayMs{300};

    void schedule(const QUrl &url, const QString &text)
    {
        pending.insert(url, text);
        QTimer *&timer = timers[url];
        if (!timer) {
            timer = new QTimer(q);
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, q, [this, url] { autosave(url); });
        }
        timer->start(delayMs.load());
    }

    void cancelTimer(const QUrl &url)
    {
        if (QTimer *timer = timers.take(url)) {
            timer->stop();
            timer->deleteLater();
        }
    }

    void autosave(const QUrl &url)
    {
        if (std::optional<WriteError> error = writePending(url, false))
            postFailure(url, *error);
    }

    // Whether the file is no longer what was last read or written here. A file whose time
    // changed but whose text did not is taken as unchanged (and its new look remembered).
    std::optional<WriteError> changedOnDisk(const QUrl &url)
    {
        const auto known = base.constFind(url);
        if (known == base.cend() || !url.isLocalFile())
            return std::nullopt;
        const DocumentFingerprint now = DocumentFingerprint::stat(url.toLocalFile());
        if (now.sameMetadata(*known))
            return std::nullopt;
        if (!now.exists) {
            if (!known->exists)
                return std::nullopt;
            return WriteError{QCoreApplication::translate(
                                  "DocumentStore",
                                  "The file was deleted or moved by another program. Your text is kept and was not "
                                  "written."),
                              true};
        }
        if (known->exists && known->hasHash) {
            const FingerprintedLoad reread = DocumentStore::loadWithFingerprint(url);
            if (reread.load.ok && reread.fingerprint.contentHash == known->contentHash) {
                base.insert(url, reread.fingerprint);
                return std::nullopt;
            }
        }
        return WriteError{QCoreApplication::translate("DocumentStore",
                                                      "The file was changed by another program since it was opened. "
                                                      "Your text is kept and was not written."),
                          true};
    }

    // Writes the pending text of url, if any; on success the file is clean again.
    std::optional<WriteError> writePending(const QUrl &url, bool overwrite)
    {
        const auto it = pending.constFind(url);
        if (it == pending.cend())
            return std::nullopt;
        if (!overwrite) {
            if (std::optional<WriteError> conflict = changedOnDisk(url))
                return conflict;
        }
        const QString text = it.value();
        if (std::optional<QString> error = writeAtomically(url, text))
            return WriteError{*error};
        DocumentFingerprint written = DocumentFingerprint::stat(url.toLocalFile());
        written.contentHash = DocumentFingerprint::hashOf(text);
        written.hasHash = true;
        base.insert(url, written);
        pending.remove(url);
        cancelTimer(url);
        emit q->written(url, text, written);
        return std::nullopt;
    }

    // Cancels the autosave and writes at once; a failure is posted and returned.
    std::optional<DocumentSaveFailure> writeNow(const QUrl &url, bool overwrite = false)
    {
        cancelTimer(url);
        std::optional<WriteError> error = writePending(url, overwrite);
        if (!error)
            return std::nullopt;
        postFailure(url, *error);
        return DocumentSaveFailure{url, error->message};
    }

    static void postFailure(const QUrl &url, const WriteError &error)
    {
        QVariantMap info{{Notifications::Key::Url, url}, {Notifications::Key::Message, error.message}};
        if (error.conflict)
            info.insert(DocumentStore::ConflictKey, true);
        NotificationCenter::instance().post(Notifications::DocumentSaveFailed, info);
    }
};

DocumentStore::DocumentStore() : d(new Private), m_thread(new QThread)
{
    qRegisterMetaType<DocumentFingerprint>();
    d->q = this;
    m_thread->setObjectName(QStringLiteral("DocumentStore"));
    moveToThread(m_thread);
    m_thread->start();
}

// Never runs: the store lives until the process ends.
DocumentStore::~DocumentStore() = default;

DocumentStore &DocumentStore::shared()
{
    static DocumentStore *store = [] {
        // The notification centre must belong to the main thread before the store posts to it.
        NotificationCenter::instance();
        auto *s = new DocumentStore;
        g_store = s;
        qAddPostRoutine(stopStoreThread);
        return s;
    }();
    return *store;
}

void DocumentStore::scheduleSave(const TextRope &text, const QUrl &url)
{
    // The lambda holds the pieces shared: nothing is copied on the caller's thread.
    QMetaObject::invokeMethod(this, [this, text, url] { d->schedule(url, text.toString()); }, Qt::QueuedConnection);
}

namespace {
// Runs work on the store's thread and hands its result back through a future.
template<typename Work>
auto onStoreThread(QObject *store, Work work) -> QFuture<decltype(work())>
{
    using Result = decltype(work());
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(
        store,
        [promise, work = std::move(work)] {
            promise->addResult(work());
            promise->finish();
        },
        Qt::QueuedConnection);
    return future;
}
} // namespace

QFuture<QList<DocumentSaveFailure>> DocumentStore::saveNow(const QUrl &url)
{
    emit flushRequested(url);
    return onStoreThread(this, [this, url] {
        QList<DocumentSaveFailure> failures;
        if (std::optional<DocumentSaveFailure> failure = d->writeNow(url))
            failures.append(*failure);
        return failures;
    });
}

QFuture<QList<DocumentSaveFailure>> DocumentStore::flushAll()
{
    emit flushRequested(QUrl());
    return onStoreThread(this, [this] {
        QList<DocumentSaveFailure> failures;
        const QList<QUrl> urls = d->pending.keys();
        for (const QUrl &url : urls) {
            if (std::optional<DocumentSaveFailure> failure = d->writeNow(url))
                failures.append(*failure);
        }
        return failures;
    });
}

QFuture<bool> DocumentStore::hasPending(const QUrl &url)
{
    return onStoreThread(this, [this, url] { return d->pending.contains(url); });
}

void DocumentStore::setAutosaveDelayForTesting(int ms)
{
    d->delayMs.store(ms);
}

int DocumentStore::autosaveDelay() const
{
    return d->delayMs.load();
}

void DocumentStore::setBaseFingerprint(const QUrl &url, const DocumentFingerprint &fingerprint)
{
    QMetaObject::invokeMethod(this, [this, url, fingerprint] { d->base.insert(url, fingerprint); }, Qt::QueuedConnection);
}

QFuture<QList<DocumentSaveFailure>> DocumentStore::overwrite(const QUrl &url)
{
    emit flushRequested(url);
    return onStoreThread(this, [this, url] {
        QList<DocumentSaveFailure> failures;
        if (std::optional<DocumentSaveFailure> failure = d->writeNow(url, true))
            failures.append(*failure);
        return failures;
    });
}

QFuture<bool> DocumentStore::discardPending(const QUrl &url)
{
    return onStoreThread(this, [this, url] {
        d->cancelTimer(url);
        return d->pending.remove(url) > 0;
    });
}

FingerprintedLoad DocumentStore::loadWithFingerprint(const QUrl &url)
{
    FingerprintedLoad result;
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    // A file rewritten while it is read is read again, so the fingerprint always matches the text.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DocumentFingerprint before = DocumentFingerprint::stat(path);
        result.load = loadSync(url);
        result.fingerprint = DocumentFingerprint::stat(path);
        if (result.fingerprint.sameMetadata(before))
            break;
    }
    if (result.load.ok) {
        result.fingerprint.contentHash = DocumentFingerprint::hashOf(result.load.text);
        result.fingerprint.hasHash = true;
    }
    return result;
}

void DocumentStore::setDecodingForTesting(const Decoding &decoding)
{
    g_parallelFrom = decoding.parallelFrom;
    g_pieceBytes = decoding.pieceBytes;
    Utf8Decoder::setWidest(decoding.widest);
}

QFuture<DocumentLoadResult> DocumentStore::load(const QUrl &url)
{
    return QtConcurrent::run(&DocumentStore::loadSync, url);
}

DocumentLoadResult DocumentStore::loadSync(const QUrl &url)
{
    DocumentLoadResult result;
    if (!url.isLocalFile()) {
        result.errorMessage = QCoreApplication::translate("DocumentStore", "Only local files can be opened.");
        return result;
    }
    AtomicFileWriter::removeLeftovers(url.toLocalFile());
    // Only regular files are opened: a FIFO or a device could block or react to the open.
    RegularFile file(url.toLocalFile(), RegularFile::Links::follow);
    if (!file.isOpen()) {
        result.errorMessage = file.errorString();
        return result;
    }
    std::optional<QString> text = readUtf8(file, result.errorMessage, result.invalidAt);
    if (!text)
        return result;
    result.ok = true;
    result.text = std::move(*text);
    return result;
}
