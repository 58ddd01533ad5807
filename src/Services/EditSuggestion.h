#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// One proposed edit inside an assistant answer; id = message id + "_" + block index.
struct EditSuggestion {
    QString id;
    QString originalText;
    QString replacementText;

    QJsonObject toJson() const;
    static std::optional<EditSuggestion> fromJson(const QJsonObject &object);

    friend bool operator==(const EditSuggestion &, const EditSuggestion &) = default;
};

// Hashes id, originalText and replacementText, in this order.
size_t qHash(const EditSuggestion &suggestion, size_t seed = 0);
