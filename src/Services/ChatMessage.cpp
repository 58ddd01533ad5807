/*
 * Builds, serialises and parses chat messages, and extracts SEARCH/REPLACE edit blocks from their
 * text. toJson and fromJson round-trip the id as an upper-case UUID without braces, together with
 * role and content. The two optional answer flags are written only when they are set.
 * editSuggestions gives each block an id made from the message id and the block's position, so the
 * ids stay the same as long as the content does not change.
 */
#include "ChatMessage.h"

#include <QJsonValue>
#include <QRegularExpression>

ChatMessage ChatMessage::make(const QString &role, const QString &content)
{
    ChatMessage message;
    message.role = role;
    message.content = content;
    return message;
}

QString ChatMessage::idString() const
{
    // QUuid renders lower case; upper-casing gives the form that is written to JSON and used as
    // the prefix of suggestion ids.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QJsonObject ChatMessage::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), idString()},
                       {QStringLiteral("role"), role},
                       {QStringLiteral("content"), content}};
    // Written only when set, so complete answers keep the plain three-key form.
    if (!cutOffReason.isEmpty())
        object.insert(QStringLiteral("cutOffReason"), cutOffReason);
    if (isError)
        object.insert(QStringLiteral("isError"), true);
    return object;
}

namespace {
// Only the bare 8-4-4-4-12 form, in either case; QUuid alone would also take braces and
// cannot tell the all-zero UUID from a parse failure.
std::optional<QUuid> parseUuid(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    // The pattern has already rejected braces and malformed text, so fromString only converts
    // here.
    return QUuid::fromString(text);
}
} // namespace

std::optional<ChatMessage> ChatMessage::fromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue role = object.value(QLatin1String("role"));
    const QJsonValue content = object.value(QLatin1String("content"));
    // If any of the three keys is missing or is not a string, the whole object is rejected instead
    // of being given a default.
    if (!id.isString() || !role.isString() || !content.isString())
        return std::nullopt;
    const std::optional<QUuid> uuid = parseUuid(id.toString());
    if (!uuid)
        return std::nullopt;
    ChatMessage message;
    message.id = *uuid;
    message.role = role.toString();
    message.content = content.toString();
    // Optional; files written before they existed, or with a value of another type, read as a
    // complete answer.
    message.cutOffReason = object.value(QLatin1String("cutOffReason")).toString();
    message.isError = object.value(QLatin1String("isError")).toBool(false);
    return message;
}

QList<EditSuggestion> ChatMessage::editSuggestions() const
{
    static const QRegularExpression pattern(QStringLiteral(
        "<<<<<<< SEARCH\\r?\\n([\\s\\S]*?)\\r?\\n=======\\r?\\n([\\s\\S]*?)\\r?\\n>>>>>>> REPLACE"));
    QList<EditSuggestion> suggestions;
    if (!pattern.isValid())
        return suggestions;
    const QString prefix = idString() + QLatin1Char('_');
    int index = 0;
    auto it = pattern.globalMatch(content);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Ids number the blocks 0, 1, 2… in match order after the message id and an underscore,
        // for example "<ID>_0", "<ID>_1".
        suggestions.append(EditSuggestion{prefix + QString::number(index++), match.captured(1), match.captured(2)});
    }
    return suggestions;
}

size_t qHash(const ChatMessage &message, size_t seed)
{
    // Seeds are chained in the order id, role, content; cutOffReason and isError are left out,
    // which still gives equal messages equal hashes.
    seed = qHash(message.id, seed);
    seed = qHash(message.role, seed);
    return qHash(message.content, seed);
}
