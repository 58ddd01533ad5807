#include "OpenDocument.h"

#include "Foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QtConcurrent>

namespace {
struct ReadResult {
    DocumentLoadResult load;
    std::optional<DocumentType> type;
};

QHash<QUrl, OpenDocument *> &registry()
{
    static QHash<QUrl, OpenDocument *> documents;
    return documents;
}
} // namespace

OpenDocument *OpenDocument::open(const QUrl &url)
{
    if (OpenDocument *document = existing(url))
        return document;
    auto *document = new OpenDocument(url, QCoreApplication::instance());
    registry().insert(url, document);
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
    if (document->m_unsaved)
        DocumentStore::shared().saveNow(url);
    document->deleteLater();
}

OpenDocument::OpenDocument(const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_url(url)
{
    connect(&NotificationCenter::instance(), &NotificationCenter::notified, this,
            [this](const QString &name, const QVariantMap &info) {
                if (name == Notifications::DocumentSaveFailed && info.value(QStringLiteral("url")).toUrl() == m_url)
                    emit saveFailed(info.value(QStringLiteral("message")).toString());
            });
}

void OpenDocument::setState(State state)
{
    m_state = state;
    emit stateChanged();
}

void OpenDocument::load()
{
    const quint64 generation = ++m_loadGeneration;
    const quint64 revisionAtStart = m_revision;
    if (m_state != State::loaded)
        setState(State::loading);
    const QUrl url = m_url;
    QPointer<OpenDocument> self(this);
    DocumentStore::shared().saveNow(url).then(this, [self, url, generation, revisionAtStart](const QList<DocumentSaveFailure> &) {
        if (!self || generation != self->m_loadGeneration)
            return;
        QtConcurrent::run([url] {
            return ReadResult{DocumentStore::loadSync(url), DocumentTypes::detect(url)};
        }).then(self.data(), [self, generation, revisionAtStart](const ReadResult &result) {
            if (!self || generation != self->m_loadGeneration)
                return;
            if (!result.load.ok) {
                self->m_errorMessage = result.load.errorMessage;
                if (self->m_state != State::loaded)
                    self->setState(State::failed);
                return;
            }
            self->m_type = result.type;
            // Newer text than what was read wins; it is saved instead.
            if (self->m_revision != revisionAtStart || self->m_unsaved) {
                if (self->m_unsaved)
                    DocumentStore::shared().scheduleSave(self->m_text, self->m_url);
                if (self->m_state != State::loaded)
                    self->setState(State::loaded);
                return;
            }
            const bool changed = self->m_state != State::loaded || result.load.text != self->m_text;
            self->m_text = result.load.text;
            if (changed)
                ++self->m_revision;
            if (self->m_state != State::loaded)
                self->setState(State::loaded);
            if (changed)
                emit self->textReplacedFromDisk();
        });
    });
}

void OpenDocument::replace(int position, int removed, const QString &inserted, const QObject *origin)
{
    Q_ASSERT(position >= 0 && removed >= 0 && position + removed <= m_text.size());
    if (removed == 0 && inserted.isEmpty())
        return;
    m_text.replace(position, removed, inserted);
    ++m_revision;
    m_unsaved = true;
    DocumentStore::shared().scheduleSave(m_text, m_url);
    emit edited(position, removed, int(inserted.size()), origin);
}

void OpenDocument::setText(const QString &text, const QObject *origin)
{
    const qsizetype oldSize = m_text.size();
    const qsizetype newSize = text.size();
    qsizetype prefix = 0;
    const qsizetype maxPrefix = std::min(oldSize, newSize);
    while (prefix < maxPrefix && m_text.at(prefix) == text.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < maxPrefix - prefix && m_text.at(oldSize - 1 - suffix) == text.at(newSize - 1 - suffix))
        ++suffix;
    replace(int(prefix), int(oldSize - prefix - suffix), text.mid(prefix, newSize - prefix - suffix), origin);
}

QFuture<QList<DocumentSaveFailure>> OpenDocument::saveNow()
{
    QPointer<OpenDocument> self(this);
    const quint64 revision = m_revision;
    return DocumentStore::shared().saveNow(m_url).then(this, [self, revision](const QList<DocumentSaveFailure> &failures) {
        if (self && failures.isEmpty() && self->m_revision == revision)
            self->m_unsaved = false;
        return failures;
    });
}
