/*
 * Converts an EditSuggestion to and from a JSON object of three string members, and hashes it
 * field by field.
 */
#include "EditSuggestion.h"

#include <QJsonValue>

QJsonObject EditSuggestion::toJson() const
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("originalText"), originalText},
                       {QStringLiteral("replacementText"), replacementText}};
}

std::optional<EditSuggestion> EditSuggestion::fromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue original = object.value(QLatin1String("originalText"));
    const QJsonValue replacement = object.value(QLatin1String("replacementText"));
    // All three members must be strings: any missing or non-string one rejects the suggestion.
    // Extra members are ignored.
    if (!id.isString() || !original.isString() || !replacement.isString())
        return std::nullopt;
    return EditSuggestion{id.toString(), original.toString(), replacement.toString()};
}

size_t qHash(const EditSuggestion &suggestion, size_t seed)
{
    seed = qHash(suggestion.id, seed);
    seed = qHash(suggestion.originalText, seed);
    return qHash(suggestion.replacementText, seed);
}
