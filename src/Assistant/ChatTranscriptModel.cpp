/*
 * Keeps a row-per-message copy of the service's chat messages and tells views which rows changed.
 * Whole-list changes go to syncFromService, which compares ids and either appends rows, updates
 * them in place or, failing both, resets. Text changes for a single message go to
 * onContentChanged, which finds the row from the end and updates only that row. A change of the
 * generation flag marks the last row dirty, flushes it and, on a true-to-false edge, emits
 * generationEnded. m_dirtyRows holds rows whose only change is the streaming look, and flush
 * empties it.
 */
#include "ChatTranscriptModel.h"

#include "Services/LocalAIService.h"

ChatTranscriptModel::ChatTranscriptModel(LocalAIService *service, QObject *parent)
    : QAbstractListModel(parent)
    , m_service(service)
    , m_messages(service->chatMessages())
    , m_wasGenerating(service->isGenerating())
{
    connect(service, &LocalAIService::chatMessagesChanged, this, &ChatTranscriptModel::syncFromService);
    connect(service, &LocalAIService::messageContentChanged, this, &ChatTranscriptModel::onContentChanged);
    connect(service, &LocalAIService::isGeneratingChanged, this, &ChatTranscriptModel::onGeneratingChanged);
}

int ChatTranscriptModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant ChatTranscriptModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_messages.size())
        return {};
    const ChatMessage &message = m_messages.at(index.row());
    switch (role) {
    case MessageRole:
        return QVariant::fromValue(message);
    case IdRole:
        return message.id;
    case MessageRoleRole:
        return message.role;
    case Qt::DisplayRole:
    case ContentRole:
        return message.content;
    case StreamingRole:
        return isStreaming(index.row());
    case CutOffRole:
        return message.cutOffReason;
    default:
        return {};
    }
}

int ChatTranscriptModel::rowOf(const QUuid &id) const
{
    // The streamed answer is the last row; search from the end.
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i)
        if (m_messages.at(i).id == id)
            return int(i);
    return -1;
}

bool ChatTranscriptModel::isStreaming(int row) const
{
    // For example, with three messages and an assistant answer last, only row 2 streams while the
    // service generates; a trailing user message never does.
    return m_service->isGenerating() && row == m_messages.size() - 1 && m_messages.at(row).role != QLatin1String("user");
}

void ChatTranscriptModel::syncFromService()
{
    const QList<ChatMessage> incoming = m_service->chatMessages();
    const qsizetype common = std::min(incoming.size(), m_messages.size());
    qsizetype prefix = 0;
    // The prefix is the number of leading messages whose ids match. For example, old ids [a,b] and
    // new ids [a,b,c] give a prefix of 2, which is an append.
    while (prefix < common && incoming.at(prefix).id == m_messages.at(prefix).id)
        ++prefix;

    if (prefix == m_messages.size() && incoming.size() > m_messages.size()) {
        // Messages appended.
        for (qsizetype row = 0; row < prefix; ++row)
            updateRow(int(row), incoming.at(row));
        // Pending dirty rows are reported while the row set is still the old one, before the
        // insertion starts.
        flush();
        beginInsertRows({}, int(m_messages.size()), int(incoming.size() - 1));
        for (qsizetype row = m_messages.size(); row < incoming.size(); ++row)
            m_messages.append(incoming.at(row));
        endInsertRows();
        return;
    }
    if (prefix == incoming.size() && prefix == m_messages.size()) {
        // Same messages: at most their text changed.
        for (qsizetype row = 0; row < prefix; ++row)
            updateRow(int(row), incoming.at(row));
        return;
    }
    // Removed, reordered or replaced ids end up here. Dirty row numbers are dropped because they
    // no longer name the same messages.
    beginResetModel();
    m_messages = incoming;
    m_dirtyRows.clear();
    endResetModel();
}

void ChatTranscriptModel::onContentChanged(const QUuid &id, const QString &content)
{
    const int row = rowOf(id);
    if (row < 0)
        return;
    ChatMessage message = m_messages.at(row);
    message.content = content;
    updateRow(row, message);
}

void ChatTranscriptModel::updateRow(int row, const ChatMessage &message)
{
    ChatMessage &shown = m_messages[row];
    // An unchanged message emits nothing, so a resync of equal rows causes no repaint.
    if (shown == message)
        return;
    shown = message;
    // The dataChanged below already covers this row, so it leaves the pending set.
    m_dirtyRows.remove(row);
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {ContentRole, MessageRole, CutOffRole, Qt::DisplayRole});
}

void ChatTranscriptModel::flush()
{
    const QSet<int> rows = std::exchange(m_dirtyRows, {});
    for (int row : rows) {
        if (row >= m_messages.size())
            continue;
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed, {ContentRole, MessageRole, Qt::DisplayRole});
    }
}

void ChatTranscriptModel::onGeneratingChanged()
{
    const bool generating = m_service->isGenerating();
    if (!m_messages.isEmpty()) {
        // The last row's "Writing..." and streaming look depend on the flag.
        m_dirtyRows.insert(int(m_messages.size() - 1));
    }
    flush();
    // Only the true-to-false edge emits; a repeated false notification does not.
    if (m_wasGenerating && !generating)
        emit generationEnded();
    m_wasGenerating = generating;
}
