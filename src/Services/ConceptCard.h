#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One reference card made by concept expansion; identified by its title.
struct ConceptCard {
    QString title;
    QString subtitle;
    QString content;

    QString id() const { return title; }

    QJsonObject toJson() const;
    // All three members are required strings; other members are ignored.
    static std::optional<ConceptCard> fromJson(const QJsonValue &value);

    friend bool operator==(const ConceptCard &, const ConceptCard &) = default;
};

inline size_t qHash(const ConceptCard &c, size_t seed = 0)
{
    return qHashMulti(seed, c.title, c.subtitle, c.content);
}

// The server's answer to a concept expansion.
struct ConceptExpansionResponse {
    QString status;
    std::optional<ConceptCard> card;
    std::optional<QList<ConceptCard>> options;

    // "card" and "options" are written only when present.
    QJsonObject toJson() const;
    // "status" is required; "card"/"options" may be absent or null, but when present every
    // card in them must be valid.
    static std::optional<ConceptExpansionResponse> fromJson(const QJsonValue &value);

    friend bool operator==(const ConceptExpansionResponse &, const ConceptExpansionResponse &) = default;
};
