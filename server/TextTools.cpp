#include "TextTools.h"

#include "Foundation/TextWords.h"

#include <QHash>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace TextTools {
namespace {

// Callers keep their expressions thread_local: one QRegularExpression is not meant for concurrent use.
QRegularExpression re(const char *pattern)
{
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

QString cleanInline(QString text)
{
    thread_local const QRegularExpression image = re(R"(!\[([^\]]*)\]\([^)]*\))");
    thread_local const QRegularExpression link = re(R"(\[([^\]]*)\]\([^)]*\))");
    thread_local const QRegularExpression refLink = re(R"(\[([^\]]*)\]\[[^\]]*\])");
    thread_local const QRegularExpression autoLink = re(R"(<((?:https?|mailto):[^>\s]*)>)");
    thread_local const QRegularExpression tag = re(R"(</?[A-Za-z][^>]*>)");
    thread_local const QRegularExpression code = re(R"(`+([^`]*)`+)");
    thread_local const QRegularExpression emphasis = re(R"(\*+|~~)");
    thread_local const QRegularExpression underscore = re(R"((?<![\p{L}\p{N}])_+|_+(?![\p{L}\p{N}]))");
    thread_local const QRegularExpression space = re(R"(\s+)");
    text.replace(image, QStringLiteral("\\1"));
    text.replace(link, QStringLiteral("\\1"));
    text.replace(refLink, QStringLiteral("\\1"));
    text.replace(autoLink, QStringLiteral("\\1"));
    text.replace(tag, QString());
    text.replace(code, QStringLiteral("\\1"));
    text.replace(emphasis, QString());
    text.replace(underscore, QString());
    text.replace(space, QStringLiteral(" "));
    return text.trimmed();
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
    const QString markdown = wholeMarkdown.size() > analysisLimit ? wholeMarkdown.left(analysisLimit) : wholeMarkdown;
    thread_local const QRegularExpression fence = re(R"(^\s{0,3}(```+|~~~+))");
    thread_local const QRegularExpression heading = re(R"(^\s{0,3}#{1,6}(?:\s+(.*?))?\s*#*\s*$)");
    thread_local const QRegularExpression rule = re(R"(^\s{0,3}(?:(?:-\s*){3,}|(?:\*\s*){3,}|(?:_\s*){3,})$)");
    thread_local const QRegularExpression setext = re(R"(^\s{0,3}(?:=+|-+)\s*$)");
    thread_local const QRegularExpression quote = re(R"(^\s*(?:>\s?)+)");
    thread_local const QRegularExpression listItem = re(R"(^\s*(?:[-*+]|\d{1,9}[.)])\s+(?:\[[ xX]\]\s+)?)");
    thread_local const QRegularExpression tableSeparator = re(R"(^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$)");
    thread_local const QRegularExpression htmlLine = re(R"(^\s*</?[A-Za-z!][^>]*>\s*$)");

    QList<Block> blocks;
    QStringList paragraph;
    auto flush = [&](bool asHeading = false) {
        if (paragraph.isEmpty())
            return;
        const QString text = cleanInline(paragraph.join(QLatin1Char(' ')));
        paragraph.clear();
        if (!text.isEmpty())
            blocks.append({text, asHeading});
    };

    QStringList lines = markdown.split(QLatin1Char('\n'));
    qsizetype first = 0;
    // Front matter is metadata, not text.
    if (!lines.isEmpty() && lines.first().trimmed() == QLatin1String("---")) {
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QString t = lines[i].trimmed();
            if (t == QLatin1String("---") || t == QLatin1String("...")) {
                first = i + 1;
                break;
            }
        }
    }
    QString openFence;
    for (qsizetype i = first; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (!openFence.isEmpty()) {
            if (trimmed.startsWith(openFence))
                openFence.clear();
            continue;
        }
        if (const auto m = fence.match(line); m.hasMatch()) {
            flush();
            openFence = m.captured(1);
            continue;
        }
        if (trimmed.isEmpty()) {
            flush();
            continue;
        }
        if (trimmed.startsWith(QLatin1Char('|')) || tableSeparator.match(line).hasMatch()
            || htmlLine.match(line).hasMatch()) {
            flush();
            continue;
        }
        if (!paragraph.isEmpty() && setext.match(line).hasMatch()) {
            flush(true);
            continue;
        }
        if (rule.match(line).hasMatch()) {
            flush();
            continue;
        }
        if (const auto m = heading.match(line); m.hasMatch()) {
            flush();
            paragraph.append(m.captured(1));
            flush(true);
            continue;
        }
        if (paragraph.isEmpty() && (line.startsWith(QLatin1Char('\t')) || line.startsWith(QLatin1String("    ")))
            && !listItem.match(line).hasMatch()) {
            continue; // indented code
        }
        line.remove(quote);
        if (const auto m = listItem.match(line); m.hasMatch()) {
            flush();
            line = line.mid(m.capturedEnd());
        }
        paragraph.append(line.trimmed());
    }
    flush();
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
