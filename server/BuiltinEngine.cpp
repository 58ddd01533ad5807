/*
 * Answers chat and selection requests without a language model. answer composes the whole reply
 * through composeAnswer, then streams it word by word to the sink, with an optional delay, and
 * stops when the server shuts down. Selection rephrase and summary requests get a bare result from
 * oneShotAnswer. Every other request goes to chatAnswer, which classifies the prompt with intentOf
 * and builds a proofreading, summary, passage or dictionary answer from the document and its
 * context. Each chat path calls releaseTexts as soon as it has copied or indexed what it needs, so
 * the large request strings are not held through the rest of the work.
 */
#include "BuiltinEngine.h"

#include "PromptBuilder.h"
#include "Proofreader.h"
#include "Shutdown.h"
#include "Speller.h"
#include "TextTools.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <chrono>

namespace {

// Sent as the error when a shutdown interrupts streaming, whether during a token delay or in the
// periodic check made without one.
const char *const stoppingMessage = "The server is stopping.";

QString fromUtf8(const std::string &text)
{
    // Passes the length explicitly, so bytes after an embedded NUL are kept instead of ending the
    // string.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string toUtf8(const QString &text)
{
    return text.toStdString();
}

// Without the copy that trimmed() makes: the document may be tens of megabytes.
bool isBlank(QStringView text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

// For example, plural(1, "fault", "faults") gives "1 fault" and plural(3, ...) gives "3 faults";
// zero takes the plural form.
QString plural(int n, const char *one, const char *many)
{
    return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(n == 1 ? one : many);
}

QString joinedList(const QStringList &parts)
{
    // Joins with commas and a final "and": {"a", "b", "c"} gives "a, b and c". A single part is
    // returned as it is, and an empty list gives an empty string.
    if (parts.size() <= 1)
        return parts.join(QString());
    return parts.mid(0, parts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + parts.last();
}

const QString introduction = QStringLiteral(
    "I'm the built-in offline assistant: I work without a language model, so I answer from the words of your text "
    "and cannot write new text.");

const QString connectNote = QStringLiteral(
    "For full answers, run a local model server that offers the OpenAI chat API and start Inkwright with "
    "INKWRIGHT_UPSTREAM_URL set to its address.");

// Counts each fault kind over all edits, where one edit can carry several kinds, and lists only
// the kinds that occur. For example, 2 misspellings and 1 doubled space give "2 misspellings and 1
// doubled space". It gives an empty string when nothing is counted.
QString faultSummary(const QList<Proofreader::Edit> &edits)
{
    int misspellings = 0, repeats = 0, spaces = 0;
    for (const Proofreader::Edit &e : edits) {
        for (Proofreader::FaultKind k : e.kinds) {
            misspellings += k == Proofreader::FaultKind::Misspelling;
            repeats += k == Proofreader::FaultKind::RepeatedWord;
            spaces += k == Proofreader::FaultKind::DoubledSpace;
        }
    }
    QStringList found;
    if (misspellings)
        found.append(plural(misspellings, "misspelling", "misspellings"));
    if (repeats)
        found.append(plural(repeats, "repeated word", "repeated words"));
    if (spaces)
        found.append(plural(spaces, "doubled space", "doubled spaces"));
    return joinedList(found);
}

// The edits to propose in one answer, with the number of further faults that were found but not
// turned into edits.
struct Proposals
{
    QList<Proofreader::Edit> edits;
    int omitted = 0;
    bool counted = true; // false: the scan stopped early, and more faults than omitted are left
};

// The proposals themselves, and a line for those that did not fit.
QString proposalBlocks(const Proposals &p)
{
    QString text;
    for (const Proofreader::Edit &e : p.edits)
        text += QStringLiteral("\n\n") + Proofreader::formatEdit(e);
    // With p.omitted == 5 and a complete count, the line reads "5 more faults could not be
    // proposed"; when the scan stopped early it reads "at least 5 more faults".
    if (p.omitted > 0) {
        text += QStringLiteral("\n\nI propose at most %1 changes per answer; %2%3 could not be proposed this time. "
                               "Accept or reject these and ask again.")
                    .arg(BuiltinEngine::maxEdits)
                    .arg(p.counted ? QString() : QStringLiteral("at least "))
                    .arg(plural(p.omitted, "more fault", "more faults"));
    }
    return text;
}

// Scans for fixes once, then turns them into at most maxEdits edits. With no fixes, edits stays
// empty and omitted stays 0, which chatAnswer reads as "nothing found".
Proposals proposalsFor(const QString &document)
{
    Proposals p;
    // Faults past this many are counted no further: the answer proposes only a few, and a long document full of
    // faults would otherwise cost time and memory for nothing.
    const QList<Proofreader::Fix> fixes = Proofreader::findFixes(document, BuiltinEngine::maxCountedFaults, &p.counted);
    if (!fixes.isEmpty())
        p.edits = Proofreader::edits(document, fixes, BuiltinEngine::maxEdits, &p.omitted);
    return p;
}

// The count in the opening sentence comes from the proposed edits only; faults beyond them appear
// in the closing line that proposalBlocks adds.
QString editAnswer(const Proposals &p)
{
    return QStringLiteral("I'm the built-in offline assistant, so I check mechanical details only: "
                          "misspellings, repeated words and doubled spaces. I found %1 in the document. Each change "
                          "below is a proposal that you can accept or reject.")
               .arg(faultSummary(p.edits))
           + proposalBlocks(p);
}

// The faults found besides what was asked, in one line after the answer: their proposals belong to a
// proofreading request, not to every answer.
QString noticedFaults(const QList<Proofreader::Fix> &fixes, bool partly)
{
    // Returns an empty string when no fault was found, so callers can append the result
    // unconditionally.
    if (fixes.isEmpty())
        return QString();
    QList<Proofreader::Edit> counted;
    // Wraps each fix's kind in an otherwise empty edit, so that faultSummary counts fixes the same
    // way it counts edits.
    for (const Proofreader::Fix &f : fixes)
        counted.append({QString(), QString(), {f.kind}});
    return QStringLiteral("\n\nI also noticed %1 in %2: ask me to proofread it and I will propose the fixes.")
        .arg(faultSummary(counted), partly ? QStringLiteral("the first part of the document") : QStringLiteral("the document"));
}

// What a chat message asks for.
enum class Intent { Unknown, Summary, Question, Proofread, Explain };

// The Explain button is checked first, then the patterns in a fixed order, and the first match
// wins. So "summarize this and fix the typos" is Proofread, and a summary word beats a question
// mark. A prompt that matches none, such as "tighten the intro", is Unknown.
Intent intentOf(const ChatRequest &request, const QString &prompt)
{
    if (request.selectionAction() == ChatRequest::SelectionAction::Explain)
        return Intent::Explain;
    // "Fix" and "correct" ask for proofreading only when they aim at the text or its mistakes: "who will fix
    // the crash?" is a question about the text.
    thread_local const QRegularExpression proofread(
        QStringLiteral(R"(\b(?:proof-?read\w*|spell-?check\w*|spelling|typos?|misspel\w*|grammar)\b|)"
                       R"(\b(?:fix|correct|check)\b(?:\s+\w+){0,3}?\s+(?:text|document|mistakes?|errors?|writing|)"
                       R"(wording|draft|notes?|page|it|this|these)\b|^\s*(?:please\s+)?(?:fix|correct|check)\b\W*$)"),
        QRegularExpression::CaseInsensitiveOption);
    thread_local const QRegularExpression summary(
        QStringLiteral(R"(\b(?:summar\w*|tl;?dr|overview|gist|recap|key points|main points)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    thread_local const QRegularExpression explain(
        QStringLiteral(R"(\b(?:explain\w*|define|definitions?|meaning)\b|\bwhat (?:does|do|is meant by)\b.*\bmean\b)"),
        QRegularExpression::CaseInsensitiveOption);
    // A trailing question mark or a leading question word marks a question; "find" and "where's"
    // count as openers too.
    thread_local const QRegularExpression question(
        QStringLiteral(R"(\?\s*$|^\s*(?:who|what|when|where|why|how|which|whose|whom|is|are|was|were|does|do|did|)"
                       R"(can|could|should|would|will|has|have|find|where's|what's)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    if (proofread.match(prompt).hasMatch())
        return Intent::Proofread;
    if (summary.match(prompt).hasMatch())
        return Intent::Summary;
    if (explain.match(prompt).hasMatch())
        return Intent::Explain;
    if (question.match(prompt).hasMatch())
        return Intent::Question;
    return Intent::Unknown;
}

// The document first (when there is one), then the attached and the project context, as sentences. The
// texts are read as UTF-8 where they stand: a long document is never held as a copy.
struct SentencePool
{
    QStringList sourceNames; // empty for the document
    TextTools::SentenceList sentences;
    // origin[i] is the index in sourceNames of the text that sentences[i] came from; add() appends
    // to both lists together.
    QList<int> origin;

    // Adds the document first and then each attached and each project context item. When the
    // document is not blank, its sentences therefore carry source 0.
    SentencePool(const ChatRequest &request, std::string_view document)
    {
        auto add = [this](const QString &name, std::string_view text) {
            // A blank text adds no source, so source indices count only non-blank texts, and a
            // blank document leaves source 0 to the first context item.
            if (TextTools::isBlank(text))
                return;
            const int s = int(sourceNames.size());
            sourceNames.append(name);
            TextTools::forEachBlock(text, [&](TextTools::Block &&b) {
                // Headings are left out, so they are never quoted as sentences.
                if (b.heading)
                    return;
                for (const QString &sentence : TextTools::sentences(b.text)) {
                    sentences.append(sentence);
                    origin.append(s);
                }
            });
        };
        // Sums the size of the document and the larger form (content or digest) of every context
        // item before any sentence is added.
        std::size_t bytes = document.size();
        for (const auto *items : {&request.contextItems, &request.workspaceContextItems}) {
            for (const RequestContextItem &item : *items)
                bytes += std::max(item.content.size(), item.digest ? item.digest->size() : 0);
        }
        sentences.reserve(bytes);
        add(QString(), document);
        for (const auto *items : {&request.contextItems, &request.workspaceContextItems}) {
            for (const RequestContextItem &item : *items) {
                // A context item with empty content falls back to its digest, when it has one.
                const std::string &content = item.content.empty() && item.digest ? *item.digest : item.content;
                // As much of each as of a document.
                add(fromUtf8(item.name), TextTools::analysedPart(content));
            }
        }
    }

    bool isEmpty() const { return sourceNames.isEmpty(); }
    // Checks that source 0 carries the empty name the document is added with.
    bool hasDocument() const { return !sourceNames.isEmpty() && sourceNames.first().isEmpty(); }

    // Lists the chosen sentences as Markdown bullets in the given order, and marks each one taken
    // from a context item with that item's name in italics.
    QString quote(const QList<int> &chosen) const
    {
        QString text;
        for (int i : chosen) {
            text += QStringLiteral("\n- ") + sentences.at(i);
            if (!sourceNames[origin[i]].isEmpty())
                text += QStringLiteral(" *(") + sourceNames[origin[i]] + QStringLiteral(")*");
        }
        return text;
    }
};

// Upper bound on the passages quoted for a question or an unrecognised request.
constexpr int maxPassages = 3;

const QString nothingToWorkWith =
    QStringLiteral("There is no document or context to work with yet: open a document and ask again.");

// An extractive summary: the document's most telling sentences, or the context's when there is no document.
QString summaryPart(const SentencePool &pool)
{
    // An empty pool means there was no text at all. Sentences can also be empty while sources
    // exist, when every block was a heading or held no sentence.
    if (pool.sentences.isEmpty())
        return pool.isEmpty() ? nothingToWorkWith : QStringLiteral("The document has no sentences that I could quote.");
    const QList<TextTools::RankedSentence> ranked = TextTools::rankSentences(pool.sentences, {});
    QList<int> chosen;
    // Walks the ranking in order and takes up to four sentences with a non-negative score. When
    // there is a document, context sentences are skipped, so the summary quotes the document only.
    for (const TextTools::RankedSentence &r : ranked) {
        if (chosen.size() == 4 || r.score < 0)
            break;
        if (pool.hasDocument() && pool.origin[r.index] != 0)
            continue;
        chosen.append(r.index);
    }
    // Sorting the indices puts the chosen sentences back in reading order, since the pool appended
    // them in that order.
    std::sort(chosen.begin(), chosen.end());
    return (pool.hasDocument() ? QStringLiteral("Here is an extractive summary of the document:\n")
                               : QStringLiteral("Here is an extractive summary of the context:\n"))
           + pool.quote(chosen);
}

// The passages that answer the request best, best first; empty when none shares a word with it.
QString passagesPart(const SentencePool &pool, const QString &prompt)
{
    const QList<TextTools::RankedSentence> ranked = TextTools::rankPassages(pool.sentences, prompt);
    if (ranked.isEmpty())
        return QString();
    // The best and those nearly as good: a passage far behind the best one is noise.
    QList<int> chosen;
    for (const TextTools::RankedSentence &r : ranked) {
        // Keeps at most maxPassages passages that score at least 60% of the best. With a best
        // score of 10, passages scoring 6 or more are kept, and the first one below 6 ends the
        // list.
        if (chosen.size() == maxPassages || r.score < ranked.first().score * 0.6)
            break;
        chosen.append(r.index);
    }
    return QStringLiteral("These passages match your request best:\n") + pool.quote(chosen);
}

// What the term names in the dictionary: the first line of its card, of its most common sense.
QString definitionOf(const WordNet &wordnet, const QString &term)
{
    const ConceptExpansion e = wordnet.expand(toUtf8(term));
    // Uses the expansion's own card, or else the first of its options; with neither, the term has
    // no definition.
    const ConceptCard *card = e.card ? &*e.card : (!e.options.empty() ? &e.options.front() : nullptr);
    if (!card)
        return QString();
    // An acronym taken for an inflected word ("TLS" as a plural of "Tl") names something else.
    const bool acronym = term.size() >= 2 && term == term.toUpper() && term != term.toLower();
    if (acronym && !fromUtf8(card->title).startsWith(term, Qt::CaseInsensitive))
        return QString();
    const QString content = fromUtf8(card->content);
    // Keeps the first line of the card's content. indexOf gives -1 when there is no line break,
    // and left(-1) returns the whole content.
    return content.left(content.indexOf(QLatin1Char('\n')));
}

// "what does X mean" names its term.
QString askedTerm(const QString &prompt)
{
    // Captures the term between "what does" and an optional "mean", allowing "the
    // word/term/phrase" and stripping quote and emphasis marks around it. For example, "What does
    // the term 'idempotent' mean?" gives "idempotent".
    thread_local const QRegularExpression asked(
        QStringLiteral(R"(\bwhat (?:does|do|is meant by) (?:the (?:word|term|phrase) )?["'“‘`*_]*(.+?)["'”’`*_]*\s*(?:mean)?\s*\??\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    // Also accepts "meaning of X", "define X" and "explain X"; here the term may not contain
    // quotes, question marks or full stops.
    thread_local const QRegularExpression meaningOf(
        QStringLiteral(R"(\b(?:meaning of|define|explain) (?:the (?:word|term|phrase) )?["'“‘`*_]*([^"'”’`*_?.]+?)["'”’`*_]*\s*\??\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression *re : {&asked, &meaningOf}) {
        // Both patterns are anchored at the end, so the prompt is trimmed first.
        const auto m = re->match(prompt.trimmed());
        if (m.hasMatch()) {
            QString term = m.captured(1).trimmed();
            // Drops a trailing " mean" that the capture kept, so that only the term is looked up.
            if (term.endsWith(QLatin1String(" mean"), Qt::CaseInsensitive))
                term.chop(5);
            const QString folded = term.toCaseFolded();
            // "explain this document" names no term.
            static const QStringList deictic = {QStringLiteral("this"), QStringLiteral("it"), QStringLiteral("that"),
                                                QStringLiteral("the text"), QStringLiteral("the document"),
                                                QStringLiteral("this document"), QStringLiteral("this text"),
                                                QStringLiteral("the selection"), QStringLiteral("this selection")};
            // Rejects empty terms, terms over 60 characters and the deictic phrases in any letter
            // case; the next pattern is then tried.
            if (!term.isEmpty() && term.size() <= 60 && !deictic.contains(folded))
                return term;
        }
    }
    return QString();
}

// The dictionary line of a term, trying the phrase's last word (its head) when the phrase has no entry.
QString termLine(const WordNet &wordnet, const QString &term)
{
    // Falls back to the phrase's last word: "natural language" with no entry is looked up as
    // "language", while the line still shows the whole phrase.
    QString definition = definitionOf(wordnet, term);
    if (definition.isEmpty()) {
        const QStringList parts = term.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() > 1)
            definition = definitionOf(wordnet, parts.last());
    }
    return definition.isEmpty() ? QString() : QStringLiteral("- **%1**: %2").arg(term, definition);
}

// The key terms of the text (the asked term first) with their dictionary definitions.
QString explanationPart(const WordNet &wordnet, const QString &text, const QString &asked)
{
    QStringList terms;
    const QByteArray utf8 = text.toUtf8();
    // Asks TextTools for six key phrases and drops any that equal the asked term, ignoring case,
    // so the asked term is listed once and first.
    for (const QString &phrase : TextTools::keyPhrases(std::string_view(utf8.constData(), std::size_t(utf8.size())), 6)) {
        if (phrase.compare(asked, Qt::CaseInsensitive) != 0)
            terms.append(phrase);
    }
    // With neither key phrases nor an asked term, blank text gets the nothing-to-work-with reply
    // and other text a note that no terms were found.
    if (terms.isEmpty() && asked.isEmpty())
        return isBlank(text) ? nothingToWorkWith : QStringLiteral("I found no terms in the text to explain.");
    // Without the dictionary, the answer only names the terms, with the asked one first.
    if (!wordnet.isAvailable()) {
        if (!asked.isEmpty())
            terms.prepend(asked);
        return QStringLiteral("The WordNet dictionary is not installed here (Debian package wordnet-base), so I can only "
                              "name the key terms: %1.")
            .arg(terms.join(QStringLiteral(", ")));
    }

    QString answer;
    // The asked term leads the answer; when the text has no other terms, that line is the whole
    // answer.
    if (!asked.isEmpty()) {
        const QString line = termLine(wordnet, asked);
        answer = line.isEmpty() ? QStringLiteral("The WordNet dictionary has no entry for \u201C%1\u201D.").arg(asked)
                                : QStringLiteral("In the WordNet dictionary:\n\n") + line;
        if (terms.isEmpty())
            return answer;
        answer += QStringLiteral("\n\n");
    }
    // Each key term goes either into defined, as its dictionary line, or into unknown, and the key
    // phrases keep their order.
    QStringList defined, unknown;
    for (const QString &term : std::as_const(terms)) {
        const QString line = termLine(wordnet, term);
        if (line.isEmpty())
            unknown.append(term);
        else
            defined.append(line);
    }
    if (defined.isEmpty()) {
        answer += QStringLiteral("The key terms of the text are %1, but the WordNet dictionary has none of them.")
                      .arg(joinedList(unknown));
    } else {
        answer += QStringLiteral("The key terms of the text, with their meanings in the WordNet dictionary:\n\n")
                  + defined.join(QLatin1Char('\n'));
        if (!unknown.isEmpty())
            answer += QStringLiteral("\n\nNot in the dictionary: %1.").arg(unknown.join(QStringLiteral(", ")));
    }
    return answer;
}

// The texts of a request, once an answer has taken what it needs of them.
void releaseTexts(ChatRequest &request)
{
    // Resets the file content and empties the content and digest of every item in both context
    // lists. After this, views into those texts, such as analysed in chatAnswer, must not be used.
    request.fileContent.reset();
    for (auto *items : {&request.contextItems, &request.workspaceContextItems}) {
        for (RequestContextItem &item : *items) {
            // Swapping with an empty string frees the buffer; clear() would keep it allocated.
            std::string().swap(item.content);
            item.digest.reset();
        }
    }
}

// Proofreading reads the whole file content and returns early. Every other intent reads only
// TextTools::analysedPart of it, and its answer ends with connectNote followed by a line on the
// faults noticed in that part.
QString chatAnswer(ChatRequest &request, const WordNet &wordnet)
{
    const QString prompt = fromUtf8(request.prompt);
    const Intent intent = intentOf(request, prompt);

    if (intent == Intent::Proofread) {
        // Copies the whole file content before the request's texts are released; a request without
        // file content counts as an empty document.
        const QString document = request.fileContent ? fromUtf8(*request.fileContent) : QString();
        releaseTexts(request);
        const Proposals proposals = proposalsFor(document);
        // When there are edits, editAnswer's own opening takes the place of the introduction.
        if (!proposals.edits.isEmpty())
            return editAnswer(proposals) + QStringLiteral("\n\n") + connectNote;
        QString text = introduction + QStringLiteral("\n\n");
        if (isBlank(document))
            text += QStringLiteral("There is no document to check yet: open a document and ask again.");
        else if (proposals.omitted > 0)
            text += QStringLiteral("I found %1 that I could not propose as changes, because the text around them "
                                   "occurs more than once or is too long.")
                        .arg(plural(proposals.omitted, "fault", "faults"));
        else
            text += QStringLiteral("I found no misspellings, repeated words or doubled spaces in the document. "
                                   "I check only these mechanical details, not grammar or style.");
        return text + QStringLiteral("\n\n") + connectNote;
    }

    // analysed is a view into request.fileContent, so it and everything derived from it must be
    // computed before releaseTexts below.
    const std::string_view analysed = request.fileContent ? TextTools::analysedPart(*request.fileContent) : std::string_view();
    // cut is true when analysedPart shortened the document, so the fault notice says that it
    // covers only the first part.
    const bool cut = request.fileContent && analysed.size() < request.fileContent->size();
    // For these intents, faults are counted (at most maxCountedFaults) and only reported, never
    // proposed.
    const QList<Proofreader::Fix> faults = Proofreader::findFixes(analysed, BuiltinEngine::maxCountedFaults);
    const bool documentBlank = TextTools::isBlank(analysed);
    QString text = introduction;
    if (intent == Intent::Explain) {
        // The Explain button sends the selection; otherwise the document (or the context) is what is meant.
        QString subject = request.selectionAction() == ChatRequest::SelectionAction::Explain
                              ? fromUtf8(request.selectedText())
                              : QString::fromUtf8(analysed.data(), qsizetype(analysed.size()));
        // A blank subject falls back to the content of every context item, joined by blank lines;
        // digests are not used here.
        if (isBlank(subject)) {
            for (const auto *items : {&request.contextItems, &request.workspaceContextItems}) {
                for (const RequestContextItem &item : *items)
                    subject += fromUtf8(item.content) + QStringLiteral("\n\n");
            }
        }
        releaseTexts(request);
        text += QStringLiteral("\n\n") + explanationPart(wordnet, subject, askedTerm(prompt));
    }
    if (intent != Intent::Explain) {
        // Built from the analysed part only, which is the same cut of the document that the fault
        // scan used.
        const SentencePool pool(request, analysed);
        // The sentences hold all that the rest needs of the texts.
        releaseTexts(request);
        if (intent == Intent::Summary) {
            text += QStringLiteral("\n\n") + summaryPart(pool);
        } else if (intent == Intent::Question) {
            const QString passages = passagesPart(pool, prompt);
            if (!passages.isEmpty())
                text += QStringLiteral("\n\n") + passages;
            else if (pool.isEmpty())
                text += QStringLiteral("\n\n") + nothingToWorkWith;
            else
                text += QStringLiteral("\n\nI found no passage in the document or its context that matches your question.");
        } else {
            // Nothing recognisable was asked: the passages that match it, else a summary.
            const QString passages = passagesPart(pool, prompt);
            // The no-faults remark joins the introduction's paragraph only when the document is
            // not blank and the scan found nothing.
            if (!documentBlank && faults.isEmpty())
                text += QStringLiteral(" I found no misspellings, repeated words or doubled spaces in the document.");
            // Falls back to an extractive summary when no passage shares a word with the prompt.
            text += QStringLiteral("\n\n") + (passages.isEmpty() ? summaryPart(pool) : passages);
        }
    }
    text += QStringLiteral("\n\n") + connectNote;
    // cut tells noticedFaults to say that the faults were found in the first part of the document
    // only.
    return text + noticedFaults(faults, cut);
}

const QString rephraseNeedsModel = QStringLiteral(
    "The built-in assistant cannot rephrase: it can only mend misspellings, repeated words and doubled spaces, and "
    "this selection has none. Rephrasing needs a local model server: run one that offers the OpenAI chat API and "
    "start Inkwright with INKWRIGHT_UPSTREAM_URL set to its address.");

// The answer to a selection's rephrase or summary request: the bare text, or an error.
BuiltinEngine::Answer oneShotAnswer(const ChatRequest &request)
{
    const QString selection = fromUtf8(request.selectedText());
    if (request.selectionAction() == ChatRequest::SelectionAction::Rephrase) {
        // A blank selection is an error rather than an empty answer.
        if (selection.trimmed().isEmpty())
            return {{}, "There is no text to rephrase."};
        // The only change the built-in engine can make to a selection is to apply every
        // proofreading fix found in it.
        const QString mended = Proofreader::applyFixes(selection, Proofreader::findFixes(selection));
        // The same text back would look like a rephrasing that changed nothing.
        if (mended == selection)
            return {{}, toUtf8(rephraseNeedsModel)};
        return {toUtf8(mended), {}};
    }

    // Counts the sentences outside headings, to choose how many summary sentences to return.
    qsizetype all = 0;
    for (const TextTools::Block &b : TextTools::markdownBlocks(selection)) {
        if (!b.heading)
            all += TextTools::sentences(b.text).size();
    }
    // Text with no sentence at all, such as a single heading, is returned with its white space
    // collapsed.
    if (all == 0) {
        if (selection.trimmed().isEmpty())
            return {{}, "There is no text to summarize."};
        return {toUtf8(selection.simplified()), {}};
    }
    // One or two sentences ask for that many; 3 to 7 give 2, and 8 or more give 3. For example, a
    // selection of 9 sentences is summarised in 3.
    const int count = all <= 2 ? int(all) : all >= 8 ? 3 : 2;
    return {toUtf8(TextTools::summarySentences(selection, count).join(QLatin1Char(' '))), {}};
}

} // namespace

// m_wordnetDirectory is declared before m_wordnet, so it is initialised first and copies the path
// before m_wordnet takes it by move.
BuiltinEngine::BuiltinEngine(std::int64_t contextWindowTokens, int tokenDelayMs, std::string wordnetDirectory)
    : m_contextWindowTokens(contextWindowTokens)
    , m_tokenDelayMs(tokenDelayMs)
    , m_wordnetDirectory(wordnetDirectory)
    , m_wordnet(std::move(wordnetDirectory))
{
}

// Waits for the warm-up thread started by start(), so that the thread has finished before the
// engine is destroyed.
BuiltinEngine::~BuiltinEngine()
{
    if (m_warmUp.joinable())
        m_warmUp.join();
}

// Describes the configuration one setting per line; the WordNet line notes when its files are
// missing.
std::vector<std::string> BuiltinEngine::describe() const
{
    return {"engine: built-in offline assistant (no model; set INKWRIGHT_UPSTREAM_URL to use a local model server)",
            "token delay: " + std::to_string(m_tokenDelayMs) + " ms",
            std::string("concepts: WordNet in ") + m_wordnetDirectory
                + (m_wordnet.hasFiles() ? "" : " (not found: concept expansion answers not_found)"),
            Speller::describe()};
}

// Call at most once: assigning a new thread to a std::thread that is still joinable calls
// std::terminate.
void BuiltinEngine::start()
{
    // Loading takes about a second; the first proofreading request should not wait for it.
    m_warmUp = std::thread([] { Speller::shared(); });
}

ContextStats BuiltinEngine::contextStats(const ChatRequest &request) const
{
    return PromptBuilder::stats(request, m_contextWindowTokens);
}

// Selection rephrase and summary requests get a bare result or an error, and all others a chat
// answer. The request is not const because chat answers release its texts.
BuiltinEngine::Answer BuiltinEngine::composeAnswer(ChatRequest &request) const
{
    if (request.isOneShot())
        return oneShotAnswer(request);
    return {toUtf8(chatAnswer(request, m_wordnet)), {}};
}

// Returns false when the answer ended early: on an error, when the sink refused a token or a
// flush, or on shutdown.
bool BuiltinEngine::answer(ChatRequest &request, AnswerSink &sink)
{
    const Answer composed = composeAnswer(request);
    // Called once the answer is composed and the request's input has been read, before the error
    // or the first token.
    sink.inputConsumed();
    if (!composed.error.empty()) {
        sink.error(composed.error);
        return false;
    }
    const std::string &text = composed.text;
    const auto delay = std::chrono::milliseconds(m_tokenDelayMs);
    // One token is a word with the white space before it, the way model tokens usually arrive.
    std::size_t pos = 0;
    std::size_t count = 0;
    // Only ASCII white space splits tokens, so the bytes of a multi-byte UTF-8 character always
    // stay in one token.
    auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    // Each token is the white space before a word plus the word: "Hi  there\n" gives "Hi", "
    // there" and "\n", so trailing white space forms a token of its own.
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && isSpace(text[end]))
            ++end;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        if (!sink.token(std::string_view(text).substr(pos, end - pos)))
            return false;
        pos = end;
        ++count;
        // With a delay, each token is flushed and the sleep ends early on shutdown. Without one,
        // shutdown is checked every 256 tokens to keep the check cheap.
        if (m_tokenDelayMs > 0) {
            if (!sink.flush())
                return false;
            if (!Shutdown::sleepFor(delay)) {
                sink.error(stoppingMessage);
                return false;
            }
        } else if (count % 256 == 0 && Shutdown::requested()) {
            sink.error(stoppingMessage);
            return false;
        }
    }
    return true;
}

// Suggests at most maxSuggestions key phrases, taken from the analysed part of the content only.
std::vector<std::string> BuiltinEngine::suggestContext(const std::string &content)
{
    std::vector<std::string> result;
    for (const QString &phrase : TextTools::keyPhrases(TextTools::analysedPart(content), maxSuggestions))
        result.push_back(toUtf8(phrase));
    return result;
}

ConceptExpansion BuiltinEngine::expandConcept(const std::string &term)
{
    return m_wordnet.expand(term);
}

std::string BuiltinEngine::digestFile(const std::string &filename, std::string content)
{
    // Hands the content on by move, together with the file name and digestLength.
    return toUtf8(TextTools::digest(fromUtf8(filename), std::move(content), digestLength));
}
