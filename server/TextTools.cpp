#include "TextTools.h"

#include "Foundation/TextCmark.h"
#include "Foundation/TextWords.h"

#include <QHash>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmark-gfm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TextTools {
namespace {

// Callers keep their expressions thread_local: one QRegularExpression is not meant for concurrent use.
QRegularExpression re(const char *pattern)
{
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

// Words of a request that say what to do rather than what it is about.
const QSet<QString> &instructionWords()
{
    static const QSet<QString> words = [] {
        const char *list[] = {
            "summarize", "summarise", "summary", "summaries", "explain", "explanation", "document", "documents",
            "text", "please", "tell", "describe", "give", "show", "write", "help", "file", "files", "selection",
            "selected", "block", "context", "concept", "clarify", "key", "insight", "concise", "provide",
            "following", "active", "rephrase", "exact", "version", "sentence", "max", "point", "main", "brief",
            "briefly", "short", "question", "answer", "want", "need", "know", "find", "list", "check", "say",
            "says", "said", "mean", "means", "talk", "overview",
        };
        QSet<QString> set;
        for (const char *w : list)
            set.insert(stem(QString::fromLatin1(w)));
        return set;
    }();
    return words;
}

QStringList stemsOf(const QString &text)
{
    QStringList result;
    for (const QString &w : words(text)) {
        const QString folded = TextWords::lowered(w);
        if (folded.size() < 2 || isStopWord(folded))
            continue;
        if (std::all_of(folded.cbegin(), folded.cend(), [](QChar c) { return c.isDigit(); }))
            continue;
        result.append(stem(folded));
    }
    return result;
}

bool isProseFile(const QString &filename)
{
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return true;
    static const QSet<QString> prose = {QStringLiteral("md"),  QStringLiteral("markdown"), QStringLiteral("mdown"),
                                        QStringLiteral("txt"), QStringLiteral("text"),     QStringLiteral("rst"),
                                        QStringLiteral("org"), QStringLiteral("adoc"),     QStringLiteral("tex")};
    return prose.contains(filename.mid(dot + 1).toLower());
}

} // namespace

QList<Block> markdownBlocks(const QString &wholeMarkdown)
{
    QStringView markdown(wholeMarkdown);
    if (markdown.size() > analysisLimit)
        markdown = markdown.left(analysisLimit);
    // Front matter is metadata, not text.
    if (markdown.startsWith(QLatin1String("---\n")) || markdown.startsWith(QLatin1String("---\r\n"))) {
        qsizetype lineStart = markdown.indexOf(QLatin1Char('\n')) + 1;
        while (lineStart > 0 && lineStart < markdown.size()) {
            qsizetype lineEnd = markdown.indexOf(QLatin1Char('\n'), lineStart);
            const qsizetype next = lineEnd < 0 ? markdown.size() : lineEnd + 1;
            if (lineEnd < 0)
                lineEnd = markdown.size();
            const QStringView line = markdown.mid(lineStart, lineEnd - lineStart).trimmed();
            if (line == QLatin1String("---") || line == QLatin1String("...")) {
                markdown = markdown.mid(next);
                break;
            }
            lineStart = next;
        }
    }

    // Tables and struck-out text are read as such rather than as paragraphs with pipes and tildes.
    cmark_parser *parser = TextCmark::newParser(CMARK_OPT_DEFAULT, {"table", "strikethrough"});
    cmark_node *document = TextCmark::parse(parser, markdown.toUtf8());
    cmark_parser_free(parser);

    QList<Block> blocks;
    cmark_iter *iter = cmark_iter_new(document);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (event != CMARK_EVENT_ENTER)
            continue;
        cmark_node *node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        if (std::strcmp(cmark_node_get_type_string(node), "table") == 0) {
            cmark_iter_reset(iter, node, CMARK_EVENT_EXIT); // data, not sentences
            continue;
        }
        if (type != CMARK_NODE_PARAGRAPH && type != CMARK_NODE_HEADING)
            continue;
        // The text of the block with its markup (emphasis, link targets, inline HTML) left out.
        QByteArray text;
        cmark_iter *inlines = cmark_iter_new(node);
        for (cmark_event_type e; (e = cmark_iter_next(inlines)) != CMARK_EVENT_DONE;) {
            if (e != CMARK_EVENT_ENTER)
                continue;
            cmark_node *child = cmark_iter_get_node(inlines);
            switch (cmark_node_get_type(child)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                if (const char *literal = cmark_node_get_literal(child))
                    text += literal;
                break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
                text += ' ';
                break;
            default:
                break;
            }
        }
        cmark_iter_free(inlines);
        cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        const QString plain = QString::fromUtf8(text).simplified();
        if (!plain.isEmpty())
            blocks.append({plain, type == CMARK_NODE_HEADING});
    }
    cmark_iter_free(iter);
    cmark_node_free(document);
    return blocks;
}

QStringList sentences(const QString &plainText)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, plainText);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        const QString s = plainText.mid(start, end - start).trimmed();
        if (!s.isEmpty())
            result.append(s);
        start = end;
    }
    return result;
}

QStringList words(const QString &text)
{
    return TextWords::words(text, TextWords::WordOption::apostropheJoins);
}

QString stem(const QString &word)
{
    QString w = TextWords::lowered(word);
    if (w.endsWith(QLatin1String("'s")))
        w.chop(2);
    const qsizetype n = w.size();
    if (n > 4 && w.endsWith(QLatin1String("ies")))
        return w.left(n - 3) + QLatin1Char('y');
    if (n > 5 && w.endsWith(QLatin1String("ing")))
        return w.left(n - 3);
    if (n > 4 && w.endsWith(QLatin1String("ed")))
        return w.left(n - 2);
    if (n > 4 && w.endsWith(QLatin1String("ly")))
        return w.left(n - 2);
    if (n > 3 && w.endsWith(QLatin1Char('s')) && !w.endsWith(QLatin1String("ss")) && !w.endsWith(QLatin1String("us"))
        && !w.endsWith(QLatin1String("is")))
        return w.left(n - 1);
    return w;
}

bool isStopWord(const QString &foldedWord)
{
    return TextWords::proseStopWords().contains(foldedWord);
}

QSet<QString> queryTerms(const QString &prompt)
{
    QSet<QString> terms;
    for (const QString &s : stemsOf(prompt)) {
        if (!instructionWords().contains(s))
            terms.insert(s);
    }
    return terms;
}

QList<RankedSentence> rankSentences(const QStringList &sentenceList, const QSet<QString> &query)
{
    QList<QStringList> stems;
    stems.reserve(sentenceList.size());
    QHash<QString, int> frequency;
    for (const QString &s : sentenceList) {
        stems.append(stemsOf(s));
        for (const QString &w : stems.last())
            ++frequency[w];
    }
    int maxFrequency = 1;
    for (int f : std::as_const(frequency))
        maxFrequency = std::max(maxFrequency, f);

    QList<RankedSentence> ranked;
    ranked.reserve(sentenceList.size());
    for (int i = 0; i < sentenceList.size(); ++i) {
        RankedSentence r;
        r.index = i;
        const QSet<QString> distinct(stems[i].cbegin(), stems[i].cend());
        if (distinct.isEmpty()) {
            r.score = -1;
            ranked.append(r);
            continue;
        }
        double base = 0;
        for (const QString &w : distinct) {
            base += double(frequency.value(w)) / maxFrequency;
            if (query.contains(w))
                ++r.queryMatches;
        }
        base /= std::sqrt(double(distinct.size()));
        r.score = base + 3.0 * r.queryMatches;
        if (words(sentenceList[i]).size() < 4)
            r.score *= 0.5;
        ranked.append(r);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedSentence &a, const RankedSentence &b) { return a.score > b.score; });
    return ranked;
}

namespace {

bool isVowel(QChar c, QChar before)
{
    return c == u'a' || c == u'e' || c == u'i' || c == u'o' || c == u'u' || (c == u'y' && !isVowel(before, QChar()));
}

bool hasVowel(QStringView w)
{
    for (qsizetype i = 0; i < w.size(); ++i) {
        if (isVowel(w[i], i > 0 ? w[i - 1] : QChar()))
            return true;
    }
    return false;
}

bool endsWith(const QString &w, const char *suffix, qsizetype minStem)
{
    const qsizetype n = qsizetype(std::strlen(suffix));
    return w.size() - n >= minStem && w.endsWith(QLatin1String(suffix));
}

// The search terms of a text: stems of its content words, in order.
QStringList searchTerms(const QString &text)
{
    QStringList result;
    for (const QString &w : words(text)) {
        const QString folded = TextWords::lowered(w);
        if (folded.size() < 2 || isStopWord(folded))
            continue;
        result.append(searchStem(folded));
    }
    return result;
}

} // namespace

QString searchStem(const QString &word)
{
    QString w = TextWords::lowered(word);
    w.replace(QChar(0x2019), QLatin1Char('\''));
    if (w.endsWith(QLatin1String("'s")))
        w.chop(2);
    if (w.size() <= 3)
        return w;
    // Plurals and verb forms.
    if (endsWith(w, "sses", 2))
        w.chop(2);
    else if (endsWith(w, "ies", 2))
        w = w.left(w.size() - 3) + QLatin1Char('y');
    else if (w.endsWith(u's') && !w.endsWith(QLatin1String("ss")) && !w.endsWith(QLatin1String("us"))
             && !w.endsWith(QLatin1String("is")) && w.size() > 3)
        w.chop(1);
    bool cut = false;
    if (endsWith(w, "eed", 2)) {
        w.chop(1);
    } else if (endsWith(w, "ed", 2) && hasVowel(QStringView(w).left(w.size() - 2))) {
        w.chop(2);
        cut = true;
    } else if (endsWith(w, "ing", 2) && hasVowel(QStringView(w).left(w.size() - 3))) {
        w.chop(3);
        cut = true;
    }
    // "stopped" -> "stop", but "called" keeps its double l.
    if (cut && w.size() >= 3 && w[w.size() - 1] == w[w.size() - 2] && !QStringLiteral("lsz").contains(w.back())
        && !isVowel(w.back(), w[w.size() - 2]))
        w.chop(1);
    // Common derivations that keep the meaning.
    for (const char *suffix : {"ements", "ement", "ments", "ment", "ness", "ations", "ation", "ly"}) {
        if (endsWith(w, suffix, 4)) {
            w.chop(qsizetype(std::strlen(suffix)));
            break;
        }
    }
    if (w.size() > 3 && w.endsWith(u'y') && !isVowel(w[w.size() - 2], QChar()))
        w.back() = u'i';
    if (w.size() > 4 && w.endsWith(u'e'))
        w.chop(1);
    return w;
}

QList<RankedSentence> rankPassages(const QStringList &sentenceList, const QString &prompt)
{
    QSet<QString> query;
    for (const QString &t : searchTerms(prompt)) {
        if (!instructionWords().contains(stem(t)) && !instructionWords().contains(t))
            query.insert(t);
    }
    if (query.isEmpty() || sentenceList.isEmpty())
        return {};

    // Term counts of each sentence, for the query terms only; lengths count every content word.
    QList<QHash<QString, int>> counts(sentenceList.size());
    QList<int> lengths(sentenceList.size());
    QHash<QString, int> documentFrequency;
    double totalLength = 0;
    for (qsizetype i = 0; i < sentenceList.size(); ++i) {
        const QStringList terms = searchTerms(sentenceList[i]);
        lengths[i] = int(terms.size());
        totalLength += terms.size();
        for (const QString &t : terms) {
            if (query.contains(t) && ++counts[i][t] == 1)
                ++documentFrequency[t];
        }
    }
    const double n = double(sentenceList.size());
    const double averageLength = std::max(1.0, totalLength / n);
    constexpr double k1 = 1.2, b = 0.75;
    QList<RankedSentence> ranked;
    for (qsizetype i = 0; i < sentenceList.size(); ++i) {
        if (counts[i].isEmpty())
            continue;
        RankedSentence r;
        r.index = int(i);
        for (auto it = counts[i].cbegin(); it != counts[i].cend(); ++it) {
            const double df = documentFrequency.value(it.key());
            const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
            const double tf = it.value();
            r.score += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * lengths[i] / averageLength));
            ++r.queryMatches;
        }
        ranked.append(r);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedSentence &x, const RankedSentence &y) { return x.score > y.score; });
    return ranked;
}

QStringList summarySentences(const QString &markdown, int maxSentences, const QString &query)
{
    QStringList all;
    for (const Block &b : markdownBlocks(markdown)) {
        if (!b.heading)
            all += sentences(b.text);
    }
    if (all.size() <= maxSentences)
        return all;
    const QList<RankedSentence> ranked = rankSentences(all, queryTerms(query));
    QList<int> chosen;
    for (const RankedSentence &r : ranked) {
        if (chosen.size() == maxSentences || r.score < 0)
            break;
        chosen.append(r.index);
    }
    std::sort(chosen.begin(), chosen.end());
    QStringList result;
    for (int i : chosen)
        result.append(all[i]);
    return result;
}

qsizetype codePointCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()))
            ++count;
    }
    return count;
}

QString truncated(const QString &text, qsizetype maxCodePoints)
{
    if (codePointCount(text) <= maxCodePoints)
        return text;
    if (maxCodePoints <= 0)
        return QString();
    // Keep maxCodePoints - 1 code points and room for the ellipsis.
    qsizetype keep = 0;
    qsizetype cut = 0;
    while (cut < text.size() && keep < maxCodePoints - 1) {
        cut += (text[cut].isHighSurrogate() && cut + 1 < text.size() && text[cut + 1].isLowSurrogate()) ? 2 : 1;
        ++keep;
    }
    QString head = text.left(cut);
    const qsizetype space = head.lastIndexOf(QLatin1Char(' '));
    if (space > head.size() / 2)
        head.truncate(space);
    while (!head.isEmpty() && (head.back().isSpace() || head.back().isPunct()))
        head.chop(1);
    return head + QChar(0x2026);
}

QString digest(const QString &filename, const QString &content, int maxChars)
{
    if (content.trimmed().isEmpty())
        return QStringLiteral("Empty file.");

    if (isProseFile(filename)) {
        QString title;
        QStringList all;
        for (const Block &b : markdownBlocks(content)) {
            if (b.heading) {
                if (title.isEmpty())
                    title = b.text;
            } else {
                all += sentences(b.text);
            }
        }
        if (!all.isEmpty()) {
            const QString prefix = title.isEmpty() ? QString() : title + QStringLiteral(": ");
            const qsizetype budget = maxChars - codePointCount(prefix);
            const QString whole = all.join(QLatin1Char(' '));
            if (codePointCount(whole) <= budget)
                return prefix + whole;
            const QList<RankedSentence> ranked = rankSentences(all, {});
            QList<int> chosen;
            qsizetype used = 0;
            for (const RankedSentence &r : ranked) {
                if (chosen.size() == 5 || r.score < 0)
                    break;
                const qsizetype length = codePointCount(all[r.index]) + (chosen.isEmpty() ? 0 : 1);
                if (used + length <= budget) {
                    chosen.append(r.index);
                    used += length;
                }
            }
            if (chosen.isEmpty() && budget > 20)
                return truncated(prefix + all[ranked.first().index], maxChars);
            std::sort(chosen.begin(), chosen.end());
            QStringList parts;
            for (int i : chosen)
                parts.append(all[i]);
            return truncated(prefix + parts.join(QLatin1Char(' ')), maxChars);
        }
    }

    // Code, data or text without sentences: its first lines.
    QStringList lines;
    qsizetype used = 0;
    for (const QString &line : content.split(QLatin1Char('\n'))) {
        const QString t = line.simplified();
        if (t.isEmpty())
            continue;
        lines.append(t);
        used += t.size() + 3;
        if (used > maxChars)
            break;
    }
    return truncated(lines.join(QStringLiteral(" / ")), maxChars);
}

QStringList keyPhrases(const QString &markdown, int limit)
{
    struct Candidate
    {
        QStringList stems;
        QHash<QString, int> surfaces;
        QString firstSurface;
        int count = 0;
        double weight = 0;
        int firstPosition = 0;
    };
    thread_local const QRegularExpression wordOrBreak = re(R"([\p{L}\p{N}]+(?:['’][\p{L}]+)*|[^\s\p{L}\p{N}]+)");

    QHash<QString, int> wordFrequency;
    QHash<QString, Candidate> candidates;
    int position = 0;

    auto addCandidate = [&](const QStringList &surface, const QStringList &stemmed, double weight, int at) {
        const QString key = stemmed.join(QLatin1Char(' '));
        Candidate &c = candidates[key];
        if (c.count == 0) {
            c.stems = stemmed;
            c.firstSurface = surface.join(QLatin1Char(' '));
            c.firstPosition = at;
        }
        ++c.count;
        c.weight += weight;
        ++c.surfaces[surface.join(QLatin1Char(' '))];
    };

    // Code spans name identifiers and paths, not topics.
    thread_local const QRegularExpression codeSpan = re(R"(`+[^`\n]*`+)");
    QString prose = markdown;
    prose.replace(codeSpan, QStringLiteral(" ; "));
    for (const Block &block : markdownBlocks(prose)) {
        const double weight = block.heading ? 3.0 : 1.0;
        QStringList runSurface, runStems;
        int runStart = 0;
        // Every stretch of one to three words of a run of content words is a candidate.
        auto endRun = [&] {
            for (int n = 1; n <= 3; ++n) {
                for (int i = 0; i + n <= runSurface.size(); ++i)
                    addCandidate(runSurface.mid(i, n), runStems.mid(i, n), weight, runStart + i);
            }
            runSurface.clear();
            runStems.clear();
        };
        auto it = wordOrBreak.globalMatch(block.text);
        while (it.hasNext()) {
            ++position;
            const QString token = it.next().captured(0);
            const QString folded = TextWords::lowered(token);
            const bool isWord = token.front().isLetterOrNumber();
            const bool allDigits = std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.isDigit(); });
            const bool acronym = token.size() >= 2 && token == token.toUpper() && !allDigits;
            if (!isWord || allDigits || isStopWord(folded) || (folded.size() < 3 && !acronym)) {
                endRun();
                continue;
            }
            const QString s = stem(folded);
            ++wordFrequency[s];
            if (runSurface.isEmpty())
                runStart = position;
            runSurface.append(token);
            runStems.append(s);
        }
        endRun();
    }

    struct Scored
    {
        const Candidate *candidate;
        double score;
    };
    QList<Scored> scored;
    for (const Candidate &c : std::as_const(candidates)) {
        double sum = 0;
        for (const QString &s : c.stems)
            sum += wordFrequency.value(s);
        // Frequent words count, but a phrase that recurs as a whole says more than its words alone.
        scored.append({&c, c.weight * std::sqrt(sum / c.stems.size()) * double(c.stems.size())});
    }
    std::sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) {
        const bool aRepeated = a.candidate->count >= 2, bRepeated = b.candidate->count >= 2;
        if (aRepeated != bRepeated)
            return aRepeated;
        if (a.score != b.score)
            return a.score > b.score;
        return a.candidate->firstPosition < b.candidate->firstPosition;
    });

    auto isTaken = [](const QSet<QString> &taken, const Candidate &c) {
        return std::any_of(c.stems.cbegin(), c.stems.cend(), [&](const QString &w) { return taken.contains(w); });
    };

    QStringList result;
    QSet<QString> taken; // stems of the phrases chosen so far: each word serves one phrase
    for (const Scored &s : scored) {
        if (result.size() >= limit)
            break;
        const Candidate *candidate = s.candidate;
        if (candidate->stems.size() > 1 && candidate->count < 2)
            continue; // a word pair seen once is chance
        if (isTaken(taken, *candidate))
            continue;
        // A word that mostly stands in one recurring phrase is better named by that phrase.
        if (candidate->stems.size() == 1) {
            const Scored *phrase = nullptr;
            for (const Scored &other : scored) {
                const Candidate &o = *other.candidate;
                if (o.stems.size() > 1 && o.count >= 2 && 2 * o.count >= candidate->count
                    && o.stems.contains(candidate->stems.first()) && !isTaken(taken, o)) {
                    phrase = &other;
                    break;
                }
            }
            if (phrase)
                candidate = phrase->candidate;
        }
        const Candidate &c = *candidate;
        // The spelling used most often, the first one seen on a tie.
        QString best = c.firstSurface;
        int bestCount = c.surfaces.value(best);
        for (auto it = c.surfaces.cbegin(); it != c.surfaces.cend(); ++it) {
            const bool tieAway = it.value() == bestCount && best != c.firstSurface && it.key() < best;
            if (it.value() > bestCount || tieAway) {
                best = it.key();
                bestCount = it.value();
            }
        }
        for (const QString &w : c.stems)
            taken.insert(w);
        result.append(best);
    }
    return result;
}

} // namespace TextTools
