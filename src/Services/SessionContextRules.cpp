/*
 * Widget-free decisions for the context panel. A trimmed, lower-cased name key drives the
 * duplicate test, and that test both filters the suggestion chips and chooses the wording of the
 * duplicate alert. Expansion answers become either a card to add or options to choose among, with
 * a plain concept card as the fallback.
 */
#include "SessionContextRules.h"

#include <QSet>

namespace SessionContextRules {

QString similarityKey(const QString &name)
{
    return name.trimmed().toLower();
}

std::optional<qsizetype> findSimilarItem(const QList<ContextItem> &attached, const QString &name)
{
    const QString key = similarityKey(name);
    // An empty key would be contained in every name, so a blank name matches nothing.
    if (key.isEmpty())
        return std::nullopt;
    for (qsizetype i = 0; i < attached.size(); ++i) {
        const QString other = similarityKey(attached.at(i).name);
        if (other.isEmpty())
            continue;
        // Containment works both ways, so "intro" and "intro to rings" match whichever is
        // attached. The first matching index wins.
        if (other == key || other.contains(key) || key.contains(other))
            return i;
    }
    return std::nullopt;
}

QString duplicateAlertMessage(const QList<ContextItem> &attached, const std::optional<ContextItem> &pending)
{
    if (pending) {
        if (const auto index = findSimilarItem(attached, pending->name)) {
            const ContextItem &similar = attached.at(*index);
            return QStringLiteral("A similar item '%1' (%2) is already attached. Do you still want to add '%3'?")
                .arg(similar.name, similar.subtitle.value_or(QStringLiteral("Local File")), pending->name);
        }
    }
    // Reached with no pending item, or when no attached item is similar to it; a generic question
    // is asked then.
    return QStringLiteral("A similar context item is already attached. Do you still want to add it?");
}

QStringList visibleSuggestions(const QStringList &suggested, const QList<ContextItem> &attached)
{
    QSet<QString> seen;
    QStringList result;
    for (const QString &suggestion : suggested) {
        const QString trimmed = suggestion.trimmed();
        if (trimmed.isEmpty() || findSimilarItem(attached, trimmed))
            continue;
        const QString key = trimmed.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        // The untrimmed suggestion is kept, so "Rings" followed by " rings " yields only "Rings".
        result.append(suggestion);
    }
    return result;
}

QStringList removeSuggestion(const QStringList &suggested, const QString &chip)
{
    // Unlike visibleSuggestions, nothing is trimmed here, so chip "Rings" leaves " Rings" in
    // place.
    const QString key = chip.toLower();
    QStringList result;
    for (const QString &suggestion : suggested) {
        if (suggestion.toLower() != key)
            result.append(suggestion);
    }
    return result;
}

ContextItem fallbackConceptItem(const QString &conceptName)
{
    return ContextItem{conceptName, QStringLiteral("Concept"), QStringLiteral("Reference card for ") + conceptName, std::nullopt};
}

ContextItem itemFromCard(const ConceptCard &card)
{
    return ContextItem{card.title, card.subtitle, card.content, std::nullopt};
}

ExpansionOutcome expansionOutcome(const std::optional<ConceptExpansionResponse> &response, const QString &conceptName)
{
    ExpansionOutcome outcome;
    // A success without a card, or an ambiguous answer without options, falls through to the
    // fallback card.
    if (response && response->status == QLatin1String("success") && response->card) {
        outcome.item = itemFromCard(*response->card);
        return outcome;
    }
    if (response && response->status == QLatin1String("ambiguous") && response->options) {
        outcome.kind = ExpansionOutcome::Kind::chooseAmong;
        outcome.options = *response->options;
        return outcome;
    }
    outcome.item = fallbackConceptItem(conceptName);
    return outcome;
}

std::optional<ContextItem> cardFromSheet(const QString &title, const QString &subtitle, const QString &content)
{
    const QString name = title.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    const QString sub = subtitle.trimmed();
    // A blank subtitle becomes no subtitle at all, while the content is kept even when it trims to
    // empty.
    return ContextItem{name, sub.isEmpty() ? std::nullopt : std::optional<QString>(sub), content.trimmed(), std::nullopt};
}

} // namespace SessionContextRules
