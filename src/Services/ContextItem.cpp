/*
 * Converts a ContextItem to and from its JSON object and hashes it. The optional subtitle and
 * digest are left out of the JSON when absent, and a missing or null member reads back as absent,
 * so toJson followed by fromJson gives back an equal item.
 */
#include "ContextItem.h"

#include <QJsonValue>

namespace {
// A missing or null optional member is absent; any other non-string value is a decoding error.
bool readOptional(const QJsonObject &object, QLatin1String key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        // Reset here as well, so a value already held in out does not survive a read of an absent
        // member.
        out.reset();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}
} // namespace

QJsonObject ContextItem::toJson() const
{
    QJsonObject object{{QStringLiteral("name"), name}, {QStringLiteral("content"), content}};
    if (subtitle)
        object.insert(QStringLiteral("subtitle"), *subtitle);
    if (digest)
        object.insert(QStringLiteral("digest"), *digest);
    return object;
}

std::optional<ContextItem> ContextItem::fromJson(const QJsonObject &object)
{
    const QJsonValue name = object.value(QLatin1String("name"));
    const QJsonValue content = object.value(QLatin1String("content"));
    // A missing or non-string name or content rejects the whole item, not just that member.
    if (!name.isString() || !content.isString())
        return std::nullopt;
    ContextItem item;
    item.name = name.toString();
    item.content = content.toString();
    if (!readOptional(object, QLatin1String("subtitle"), item.subtitle)
        || !readOptional(object, QLatin1String("digest"), item.digest))
        return std::nullopt;
    return item;
}

size_t qHash(const ContextItem &item, size_t seed)
{
    seed = qHash(item.name, seed);
    // The 0/1 marker is hashed before the text, so an absent subtitle and an empty one feed
    // different values into the seed.
    seed = qHash(item.subtitle ? 1 : 0, seed);
    if (item.subtitle)
        seed = qHash(*item.subtitle, seed);
    seed = qHash(item.content, seed);
    seed = qHash(item.digest ? 1 : 0, seed);
    if (item.digest)
        seed = qHash(*item.digest, seed);
    return seed;
}
