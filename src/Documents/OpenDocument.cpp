#include "OpenDocument.h"

#include "AtomicFileWriter.h"

#include "Foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <algorithm>
#include <QFutureWatcher>
#include <QHash>
#include <QPointer>
#include <QThread>
#include <QtConcurrent>

namespace {
// Runs done with the future's result on the main thread, always in a later turn of the event
// loop: a result that is ready at once must not arrive inside the call that asked for it. A
// watcher rather than a detached continuation, which once crashed inside Qt 6.4's own code under
// load. The watcher is the receiver's child, so a
// receiver gone by then takes it along and nothing runs.
template <typename T, typename Done>
void whenReady(QFuture<T> future, QObject *receiver, Done done)
{
    Q_ASSERT(QThread::currentThread() == receiver->thread());
    auto *watcher = new QFutureWatcher<T>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, done] {
        watcher->deleteLater();
        if (watcher->future().resultCount() > 0)
            done(watcher->future().result());
    });
    watcher->setFuture(future);
}

QHash<QUrl, OpenDocument *> &registry()
{
    static QHash<QUrl, OpenDocument *> documents;
    return documents;
}
} // namespace

OpenDocument *OpenDocument::open(const QUrl &url)
{
    OpenDocument *document = existing(url);
    if (!document) {
        document = new OpenDocument(url, QCoreApplication::instance());
        registry().insert(url, document);
    }
    ++document->m_users;
    return document;
}

OpenDocument *OpenDocument::existing(const QUrl &url)
{
    return registry().value(url, nullptr);
}

void OpenDocument::close(const QUrl &url)
{
    OpenDocument *document = registry().take(url);
    if (!document)
        return;
    document->handOver();
    if (document->m_unsaved)
        DocumentStore::shared().saveNow(url);
    document->deleteLater();
}

void OpenDocument::release(OpenDocument *document)
{
    // A model already closed (and perhaps opened anew since) is not this caller's to close.
    if (!document || existing(document->m_url) != document)
        return;
    if (--document->m_users <= 0)
        close(document->m_url);
}

OpenDocument::OpenDocument(const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_url(url)
{
    m_autosave.setSingleShot(true);
    connect(&m_autosave, &QTimer::timeout, this, &OpenDocument::autosave);

    DocumentStore &store = DocumentStore::shared();
    connect(&store, &DocumentStore::written, this, &OpenDocument::written);
    // saveNow/flushAll by anyone (quit, focus loss) must see the text typed since the last hand-over.
    connect(&store, &DocumentStore::flushRequested, this, [this](const QUrl &target) {
        if (QThread::currentThread() == thread() && (target.isEmpty() || target == m_url))
            handOver();
    }, Qt::DirectConnection);
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
            [this](const QString &name, const QVariantMap &info) {
                if (name != Notifications::DocumentSaveFailed || info.value(Notifications::Key::Url).toUrl() != m_url)
                    return;
                if (info.value(DocumentStore::ConflictKey).toBool())
                    setConflict(true);
                emit saveFailed(info.value(Notifications::Key::Message).toString());
            });

    // The kind is worked out once, off the main thread (it may read the start of the file).
    QPointer<OpenDocument> self(this);
    QtConcurrent::run([url] { return DocumentTypes::detect(url); })
        .then(this, [self](std::optional<DocumentType> type) {
            if (!self)
                return;
            self->m_type = type;
            self->m_typeKnown = true;
            emit self->stateChanged();
        });
}

void OpenDocument::setState(State state)
{
    m_state = state;
    emit stateChanged();
}

void OpenDocument::setUnsaved(bool unsaved)
{
    if (m_unsaved == unsaved)
        return;
    m_unsaved = unsaved;
    emit unsavedChanged();
}

void OpenDocument::setConflict(bool conflict)
{
    if (m_conflict == conflict)
        return;
    m_conflict = conflict;
    emit conflictChanged();
}

void OpenDocument::handOver()
{
    if (m_handedOver || !m_unsaved)
        return;
    m_handedOver = true;
    m_autosave.stop();
    DocumentStore::shared().scheduleSave(m_text, m_url);
}

void OpenDocument::startAutosave()
{
    const int delay = DocumentStore::shared().autosaveDelay();
    if (!m_unsavedSince.isValid()) {
        m_autosave.start(delay);
        return;
    }
    const qint64 left = longestUnsavedTypingMs - m_unsavedSince.elapsed();
    m_autosave.start(int(std::clamp<qint64>(left, 0, delay)));
}

void OpenDocument::autosave()
{
    m_unsavedSince.invalidate();
    // Under a conflict the text waits for the user's choice instead of failing again and again.
    if (m_conflict)
        return;
    saveNow();
}

void OpenDocument::written(const QUrl &url, const QString &text, const DocumentFingerprint &fingerprint)
{
    if (url != m_url)
        return;
    m_fingerprint = fingerprint;
    setConflict(false);
    // Clean only if what was written is what is held; typing since then mostly changed the length.
    if (m_unsaved && text.size() == m_text.size() && m_text == text)
        setUnsaved(false);
}

void OpenDocument::load()
{
    const quint64 generation = ++m_loadGeneration;
    const quint64 revisionAtStart = m_revision;
    if (m_state != State::loaded)
        setState(State::loading);
    QPointer<OpenDocument> self(this);
    whenReady(saveNow(), this, [self, generation, revisionAtStart](const QList<DocumentSaveFailure> &) {
        if (self && generation == self->m_loadGeneration)
            self->read(generation, revisionAtStart);
    });
}

void OpenDocument::cancelLoad()
{
    ++m_loadGeneration;
    if (m_state == State::loading)
        setState(State::notLoaded);
}

void OpenDocument::read(quint64 generation, quint64 revisionAtStart)
{
    const QUrl url = m_url;
    QPointer<OpenDocument> self(this);
    struct Outcome {
        FingerprintedLoad read;
        bool readOnly = false;
    };
    whenReady(QtConcurrent::run([url] {
                  return Outcome{DocumentStore::loadWithFingerprint(url),
                                 !url.isLocalFile() || !AtomicFileWriter::canWrite(url.toLocalFile())};
              }),
              this, [self, generation, revisionAtStart](const Outcome &outcome) {
            if (!self || generation != self->m_loadGeneration)
                return;
            const FingerprintedLoad &result = outcome.read;
            OpenDocument &doc = *self;
            if (result.load.ok && doc.m_readOnly != outcome.readOnly) {
                doc.m_readOnly = outcome.readOnly;
                // Editors follow the state: one already shown is made again.
                if (doc.m_state == State::loaded)
                    emit doc.stateChanged();
            }
            if (!result.load.ok) {
                doc.m_errorMessage = result.load.errorMessage;
                if (doc.m_state != State::loaded)
                    doc.setState(State::failed);
                emit doc.loadFailed(result.load.errorMessage);
                emit doc.loadFinished(false);
                return;
            }
            doc.m_errorMessage.clear();
            // Newer text than what was read wins; it is saved instead.
            if (doc.m_revision != revisionAtStart || doc.m_unsaved) {
                if (doc.m_unsaved && !doc.m_conflict)
                    doc.m_autosave.start(DocumentStore::shared().autosaveDelay());
                if (doc.m_state != State::loaded)
                    doc.setState(State::loaded);
                emit doc.loadFinished(false);
                return;
            }
            const bool changed = doc.m_state != State::loaded || doc.m_text != result.load.text;
            if (changed) {
                doc.m_text = result.load.text;
                ++doc.m_revision;
            }
            doc.m_fingerprint = result.fingerprint;
            DocumentStore::shared().setBaseFingerprint(doc.m_url, result.fingerprint);
            doc.setConflict(false);
            if (doc.m_state != State::loaded)
                doc.setState(State::loaded);
            if (changed)
                emit doc.textReplacedFromDisk();
            emit doc.loadFinished(true);
        });
}

template <typename Text>
void OpenDocument::replaceWith(int position, int removed, const Text &inserted, const QObject *origin)
{
    Q_ASSERT(position >= 0 && removed >= 0 && position + removed <= m_text.size());
    if (position < 0 || removed < 0 || position + removed > m_text.size())
        return;
    if (removed == 0 && inserted.isEmpty())
        return;
    // Only the piece of the text that holds the edit changes, whatever the length.
    m_text.replace(position, removed, inserted);
    afterEdit(position, removed, int(inserted.size()), origin);
}

void OpenDocument::replace(int position, int removed, const QString &inserted, const QObject *origin)
{
    replaceWith(position, removed, inserted, origin);
}

void OpenDocument::replace(int position, int removed, const TextRope &inserted, const QObject *origin)
{
    replaceWith(position, removed, inserted, origin);
}

void OpenDocument::afterEdit(int position, int removed, int added, const QObject *origin)
{
    ++m_revision;
    if (m_handedOver || !m_unsavedSince.isValid())
        m_unsavedSince.start();
    m_handedOver = false;
    setUnsaved(true);
    startAutosave();
    emit edited(position, removed, added, origin);
}

void OpenDocument::setText(const QString &text, const QObject *origin)
{
    const QString &old = m_text.toString();
    const qsizetype oldSize = old.size();
    const qsizetype newSize = text.size();
    qsizetype prefix = 0;
    const qsizetype maxPrefix = std::min(oldSize, newSize);
    while (prefix < maxPrefix && old.at(prefix) == text.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < maxPrefix - prefix && old.at(oldSize - 1 - suffix) == text.at(newSize - 1 - suffix))
        ++suffix;
    replace(int(prefix), int(oldSize - prefix - suffix), text.mid(prefix, newSize - prefix - suffix), origin);
}

QFuture<QList<DocumentSaveFailure>> OpenDocument::saveNow()
{
    handOver();
    return DocumentStore::shared().saveNow(m_url);
}

void OpenDocument::keepMyVersion()
{
    // The store may hold an older hand-over; give it the text as it is now.
    if (m_unsaved) {
        m_handedOver = false;
        handOver();
    }
    DocumentStore::shared().overwrite(m_url);
}

void OpenDocument::reloadFromDisk()
{
    m_autosave.stop();
    const quint64 generation = ++m_loadGeneration;
    const quint64 revision = m_revision;
    QPointer<OpenDocument> self(this);
    whenReady(DocumentStore::shared().discardPending(m_url), this, [self, generation, revision](bool) {
        if (!self || generation != self->m_loadGeneration)
            return;
        // Typing after the choice is newer than both versions: it is kept and saved.
        if (self->m_revision != revision) {
            self->m_autosave.start(DocumentStore::shared().autosaveDelay());
            return;
        }
        self->m_handedOver = true;
        self->setUnsaved(false);
        self->setConflict(false);
        self->read(generation, revision);
    });
}

void OpenDocument::adoptSavedText(const QString &text)
{
    ++m_loadGeneration;
    m_autosave.stop();
    const QString adopted = text; // text may be text()
    const bool changed = m_state != State::loaded || m_text != adopted;
    m_text = adopted;
    ++m_revision;
    m_handedOver = true;
    setUnsaved(false);
    setConflict(false);
    m_errorMessage.clear();
    if (m_state != State::loaded)
        setState(State::loaded);
    if (changed)
        emit textReplacedFromDisk();
}
