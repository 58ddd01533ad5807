/*
 * Mirrors the service's message list as a Qt list model. It copies the list at construction and,
 * on each list-change signal, compares the new list with that copy to decide between inserting
 * rows and resetting. Streamed text arrives by message id and updates only the cached row. Views
 * read only the cached copy, so the copy changes only between the matching begin and end calls or
 * just before dataChanged.
 */
#include "ChatMessagesModel.h"

#include "LocalAIService.h"

ChatMessagesModel::ChatMessagesModel(LocalAIService *service, QObject *parent)
    : QAbstractListModel(parent), m_service(service)
{
    // With no service the model stays empty and connects nothing, so the slots that dereference
    // m_service are never called.
    if (!service)
        return;
    m_messages = service->chatMessages();
    connect(service, &LocalAIService::chatMessagesChanged, this, &ChatMessagesModel::onListChanged);
    connect(service, &LocalAIService::messageContentChanged, this, &ChatMessagesModel::onContentChanged);
}

int ChatMessagesModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children: any valid parent has zero rows.
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant ChatMessagesModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatMessage &message = m_messages.at(index.row());
    switch (role) {
    case IdRole:
        return message.id;
    case RoleRole:
        return message.role;
    case ContentRole:
    // Display returns the same text, so views that do not use role names still show the content.
    case Qt::DisplayRole:
        return message.content;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessagesModel::roleNames() const
{
    return {{IdRole, "id"}, {RoleRole, "role"}, {ContentRole, "content"}, {Qt::DisplayRole, "display"}};
}

int ChatMessagesModel::rowOf(const QUuid &id) const
{
    // The streamed answer is nearly always the last row.
    for (qsizetype row = m_messages.size() - 1; row >= 0; --row) {
        if (m_messages.at(row).id == id)
            return int(row);
    }
    return -1;
}

void ChatMessagesModel::onListChanged()
{
    const QList<ChatMessage> next = m_service->chatMessages();
    // The common change is an append: the old list is a prefix of the new one.
    const qsizetype old = m_messages.size();
    // Counts as an append only if the list grew and every old row equals the new row at the same
    // index, content included.
    bool appended = next.size() > old;
    for (qsizetype i = 0; appended && i < old; ++i)
        appended = next.at(i) == m_messages.at(i);
    if (appended) {
        beginInsertRows(QModelIndex(), int(old), int(next.size() - 1));
        m_messages = next;
        endInsertRows();
        return;
    }
    // An unchanged list emits nothing; removals, edits or reorders reset the whole model.
    if (next == m_messages)
        return;
    beginResetModel();
    m_messages = next;
    endResetModel();
}

void ChatMessagesModel::onContentChanged(const QUuid &id, const QString &content)
{
    const int row = rowOf(id);
    if (row < 0)
        return;
    // Only the cached copy changes here; a later list comparison checks it against the service's
    // own copy of the message.
    m_messages[row].content = content;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {ContentRole, Qt::DisplayRole});
}
