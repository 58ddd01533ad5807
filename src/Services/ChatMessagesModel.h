#pragma once

#include "ChatMessage.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUuid>

class LocalAIService;

// The service's conversation as a list model, one row per message. Appended messages arrive as
// inserted rows, a streamed answer as dataChanged of its one row; any other change of the list
// resets the model.
class ChatMessagesModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // QUuid
        RoleRole,                  // "user" or "assistant"
        ContentRole,               // the text (also Qt::DisplayRole)
    };

    explicit ChatMessagesModel(LocalAIService *service, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row of the message with this id, or -1.
    int rowOf(const QUuid &id) const;
    ChatMessage message(int row) const { return m_messages.value(row); }

private:
    void onListChanged();
    void onContentChanged(const QUuid &id, const QString &content);

    QPointer<LocalAIService> m_service;
    QList<ChatMessage> m_messages;
};
