#pragma once

#include "EditSuggestion.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// One chat turn. JSON: {"id": upper-case UUID, "role", "content"}, and for an answer that did not
// arrive whole "cutOffReason" (why it ends early) or "isError" (content is our error text).
struct ChatMessage {
    QUuid id = QUuid::createUuid();
    QString role;    // "user" or "assistant"
    QString content;
    // The answer stopped early after part of it came: why (shown on the bubble). Empty otherwise.
    QString cutOffReason;
    // content is a failure text of ours, not the model's words: never sent back as history.
    bool isError = false;

    static ChatMessage make(const QString &role, const QString &content);

    // Upper-case 8-4-4-4-12 form without braces.
    QString idString() const;

    QJsonObject toJson() const;
    // Fails (nullopt) when a key is missing or the id is not a UUID.
    static std::optional<ChatMessage> fromJson(const QJsonObject &object);

    // The SEARCH/REPLACE blocks in content, in order of appearance.
    QList<EditSuggestion> editSuggestions() const;

    friend bool operator==(const ChatMessage &, const ChatMessage &) = default;
};

// Hashes id, role and content, in this order.
size_t qHash(const ChatMessage &message, size_t seed = 0);
