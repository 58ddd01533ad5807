#include "ChatTranscriptModel.h"

#include "Services/LocalAIService.h"

ChatTranscriptModel::ChatTranscriptModel(LocalAIService *service, QObject *parent)
    : QAbstractListModel(parent)
    , m_service(service)
    , m_messages(service->chatMessages())
    , m_wasGenerating(service->isGenerating())
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(updateInterval);
    connect(&m_flushTimer, &QTimer::timeout, this, &ChatTranscriptModel::flush);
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
    return m_service->isGenerating() && row == m_messages.size() - 1 && m_messages.at(row).role != QLatin1String("user");
}

void ChatTranscriptModel::syncFromService()
{
    const QList<ChatMessage> incoming = m_service->chatMessages();
    const qsizetype common = std::min(incoming.size(), m_messages.size());
    qsizetype prefix = 0;
    while (prefix < common && incoming.at(prefix).id == m_messages.at(prefix).id)
        ++prefix;

    if (prefix == m_messages.size() && incoming.size() > m_messages.size()) {
        // Messages appended.
        for (qsizetype row = 0; row < prefix; ++row)
            updateRow(int(row), incoming.at(row).content);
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
            updateRow(int(row), incoming.at(row).content);
        return;
    }
    beginResetModel();
    m_messages = incoming;
    m_dirtyRows.clear();
    m_pending.clear();
    endResetModel();
}

void ChatTranscriptModel::onContentChanged(const QUuid &id, const QString &content)
{
    updateRow(rowOf(id), content);
}

void ChatTranscriptModel::updateRow(int row, const QString &content)
{
    if (row < 0)
        return;
    // Views see the new text only when it is flushed, so nothing renders it in between.
    const QString &shown = m_messages.at(row).content;
    if (shown.constData() == content.constData() || shown == content) {
        m_pending.remove(row);
        return;
    }
    m_pending.insert(row, content);
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void ChatTranscriptModel::flush()
{
    m_flushTimer.stop();
    QSet<int> rows = std::exchange(m_dirtyRows, {});
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it.key() < m_messages.size()) {
            m_messages[it.key()].content = it.value();
            rows.insert(it.key());
        }
    }
    m_pending.clear();
    for (int row : rows) {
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
    if (m_wasGenerating && !generating)
        emit generationEnded();
    m_wasGenerating = generating;
}
