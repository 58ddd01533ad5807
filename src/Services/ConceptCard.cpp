/*
 * Converts concept cards and concept-expansion responses to and from JSON objects. fromJson is all
 * or nothing: any wrong type, in the response or in any nested card, yields nullopt rather than a
 * partial value. toJson writes card and options only when they are set, and fromJson reads an
 * absent key and null alike as unset, so a round trip keeps them unset.
 */
#include "ConceptCard.h"

#include <QJsonArray>

QJsonObject ConceptCard::toJson() const
{
    return QJsonObject{{QStringLiteral("title"), title},
                       {QStringLiteral("subtitle"), subtitle},
                       {QStringLiteral("content"), content}};
}

std::optional<ConceptCard> ConceptCard::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue title = object.value(QStringLiteral("title"));
    const QJsonValue subtitle = object.value(QStringLiteral("subtitle"));
    const QJsonValue content = object.value(QStringLiteral("content"));
    // A missing key fails like a wrong type: {"title":"A","subtitle":"B"} gives nullopt, while
    // empty strings pass.
    if (!title.isString() || !subtitle.isString() || !content.isString())
        return std::nullopt;
    return ConceptCard{title.toString(), subtitle.toString(), content.toString()};
}

QJsonObject ConceptExpansionResponse::toJson() const
{
    // The status is always written, since fromJson rejects an object without it.
    QJsonObject object{{QStringLiteral("status"), status}};
    if (card)
        object.insert(QStringLiteral("card"), card->toJson());
    if (options) {
        QJsonArray list;
        for (const ConceptCard &option : *options)
            list.append(option.toJson());
        object.insert(QStringLiteral("options"), list);
    }
    return object;
}

std::optional<ConceptExpansionResponse> ConceptExpansionResponse::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue status = object.value(QStringLiteral("status"));
    if (!status.isString())
        return std::nullopt;
    ConceptExpansionResponse response;
    response.status = status.toString();

    const QJsonValue card = object.value(QStringLiteral("card"));
    // A card that is present but malformed rejects the whole response.
    if (!card.isUndefined() && !card.isNull()) {
        response.card = ConceptCard::fromJson(card);
        if (!response.card)
            return std::nullopt;
    }
    const QJsonValue options = object.value(QStringLiteral("options"));
    if (!options.isUndefined() && !options.isNull()) {
        if (!options.isArray())
            return std::nullopt;
        QList<ConceptCard> list;
        // One bad element rejects the whole response; an empty array gives an empty list, which
        // stays distinct from an absent options key.
        for (const QJsonValue &element : options.toArray()) {
            auto option = ConceptCard::fromJson(element);
            if (!option)
                return std::nullopt;
            list.append(*option);
        }
        response.options = list;
    }
    return response;
}
