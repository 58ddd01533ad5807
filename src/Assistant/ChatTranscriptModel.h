#pragma once

#include "Services/ChatMessage.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>

class LocalAIService;

// The conversation of the active document, one row per message. A streamed answer updates its
// own row only (the service already paces those updates); the list is diffed, so an appended
// message is one inserted row, not a reset.
class ChatTranscriptModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        MessageRole = Qt::UserRole + 1, // ChatMessage
        IdRole,                         // QUuid
        MessageRoleRole,                // "user" / "assistant"
        ContentRole,                    // QString
        StreamingRole,                  // bool: the answer being generated now
        CutOffRole,                     // QString: why the answer ends early, or empty
    };
    explicit ChatTranscriptModel(LocalAIService *service, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const ChatMessage &message(int row) const { return m_messages.at(row); }
    int rowOf(const QUuid &id) const;
    bool isStreaming(int row) const;

    // Hands pending row updates (the streaming look of the last row) to the views now.
    void flush();

signals:
    // The generation flag went from true to false (an answer ended, stopped or failed).
    void generationEnded();

private:
    void syncFromService();
    void onContentChanged(const QUuid &id, const QString &content);
    void updateRow(int row, const ChatMessage &message);
    void onGeneratingChanged();

    LocalAIService *m_service;
    QList<ChatMessage> m_messages;
    QSet<int> m_dirtyRows;
    bool m_wasGenerating = false;
};
