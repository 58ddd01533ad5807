#pragma once

#include "ConceptCard.h"
#include "ContextItem.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The decisions of the session context panel, free of widgets.
namespace SessionContextRules {
// Trimmed, then lower-cased (full mapping); the key of the duplicate test.
QString similarityKey(const QString &name);
// The index of the first attached item whose key equals the name's key, contains it or is
// contained in it; empty keys match nothing.
std::optional<qsizetype> findSimilarItem(const QList<ContextItem> &attached, const QString &name);
// The duplicate alert's text for the pending item.
QString duplicateAlertMessage(const QList<ContextItem> &attached, const std::optional<ContextItem> &pending);
// The chips: non-blank suggestions not similar to an attached item, first of each key only.
QStringList visibleSuggestions(const QStringList &suggested, const QList<ContextItem> &attached);
// Every suggestion whose lower-cased text equals the chip's lower-cased text is dropped.
QStringList removeSuggestion(const QStringList &suggested, const QString &chip);

// The plain card made when an expansion gives nothing usable.
ContextItem fallbackConceptItem(const QString &conceptName);
ContextItem itemFromCard(const ConceptCard &card);

// What one expansion answer does.
struct ExpansionOutcome {
    enum class Kind { addCard, chooseAmong } kind = Kind::addCard;
    ContextItem item;           // addCard
    QList<ConceptCard> options; // chooseAmong
};
ExpansionOutcome expansionOutcome(const std::optional<ConceptExpansionResponse> &response, const QString &conceptName);

// A card of the sheet, from its three fields: nullopt while the title is blank.
std::optional<ContextItem> cardFromSheet(const QString &title, const QString &subtitle, const QString &content);
} // namespace SessionContextRules
