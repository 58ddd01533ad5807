/*
 * Turns Markdown into plain blocks, sentences, ranked sentences, short digests and key phrases.
 * forEachBlock cuts a long text into pieces at safe block boundaries, repeats its link reference
 * definitions into each piece, parses each piece with cmark-gfm and hands on every paragraph and
 * heading as plain text. Sentences found in that text are stored in a SentenceList and scored by
 * word frequency (rankSentences) or with the BM25 formula (rankPassages), and summarySentences and
 * digest keep the best ones in document order. keyPhrases numbers the stems of every content word,
 * counts recurring two- and three-word phrases in hashed shares, ranks and chooses them, then
 * reads the text a second time to find how each chosen phrase is spelt, so both passes must see
 * the same tokens.
 */
#include "TextTools.h"

#include "Foundation/TextCmark.h"
#include "Foundation/TextWords.h"

#include <QHash>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>
#include <cstring>

namespace TextTools {
namespace {

// Callers keep their expressions thread_local: one QRegularExpression is not meant for concurrent use.
QRegularExpression re(const char *pattern)
{
    // The option makes shorthand classes such as \s follow Unicode properties rather than ASCII
    // only.
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

// Words of a request that say what to do rather than what it is about.
const QSet<QString> &instructionWords()
{
    // Built once on first use and stored as stem() forms, so a word and its inflection fall
    // together: "summaries" and "summary" both become "summary".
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

// Skips one-letter words, stop words and all-digit tokens such as "42"; order and repeats are
// kept.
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

// A name with no dot counts as prose; otherwise the lower-cased text after the last dot decides,
// so "Notes.MD" is prose and ".bashrc" is not.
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

namespace {

// A long text is parsed in pieces of about this size: cmark-gfm's tree costs several times its text.
constexpr std::size_t pieceBytes = 64 * 1024;
// Reference definitions repeated into every piece, at most this much of them.
constexpr std::size_t maxRepeatedDefinitions = 64 * 1024;

// Tests single bytes only, so multi-byte UTF-8 spaces are left in place by trimmedAscii.
bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimmedAscii(std::string_view s)
{
    while (!s.empty() && isAsciiSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only s is lower-cased, so prefix must already be lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

// Front matter is metadata, not text.
std::string_view withoutFrontMatter(std::string_view markdown)
{
    // Front matter exists only when the very first line is exactly "---"; it ends at the first
    // later line that trims to "---" or "...", and the text after that line is returned. With no
    // closing line the whole text is kept.
    if (markdown.substr(0, 4) != "---\n" && markdown.substr(0, 5) != "---\r\n")
        return markdown;
    // The opening line always holds a newline, so lineStart is 4 or 5 here.
    std::size_t lineStart = markdown.find('\n') + 1;
    while (lineStart > 0 && lineStart < markdown.size()) {
        std::size_t lineEnd = markdown.find('\n', lineStart);
        // next is one past the line break, or the text's end when the last line has none.
        const std::size_t next = lineEnd == std::string_view::npos ? markdown.size() : lineEnd + 1;
        if (lineEnd == std::string_view::npos)
            lineEnd = markdown.size();
        const std::string_view line = trimmedAscii(markdown.substr(lineStart, lineEnd - lineStart));
        if (line == "---" || line == "...")
            return markdown.substr(next);
        lineStart = next;
    }
    return markdown;
}

// Follows a text line by line and tells where a piece may end: before a line that starts a top-level
// block after a blank line, outside fenced code and the HTML blocks that may hold blank lines.
class BlockBoundaries
{
public:
    // Reads one line (without its line break); true when a piece may end before it.
    bool line(std::string_view text)
    {
        // A piece may end only after a blank line, outside any fence or open HTML block, and
        // before a non-empty line that starts with neither a space nor a tab, so indented
        // continuations and list item bodies stay with their block.
        const bool boundary = m_blankBefore && m_fenceChar == 0 && m_htmlEnd.empty() && !text.empty()
                              && !isAsciiSpace(text.front());
        // Up to four spaces are counted; four or more mean indented code, which opens no fence or
        // HTML block.
        std::size_t indent = 0;
        while (indent < text.size() && indent < 4 && text[indent] == ' ')
            ++indent;
        const std::string_view rest = text.substr(indent);
        // Inside an HTML block only its closing marker is looked for; the block ends on the line
        // that holds it.
        if (!m_htmlEnd.empty()) {
            if (text.find(m_htmlEnd) != std::string_view::npos)
                m_htmlEnd = {};
        } else if (indent < 4 && !rest.empty() && (rest.front() == '`' || rest.front() == '~')) {
            const char c = rest.front();
            std::size_t n = 0;
            while (n < rest.size() && rest[n] == c)
                ++n;
            // A run of three or more backticks or tildes opens or closes a fence; shorter runs are
            // plain text.
            if (n >= 3) {
                if (m_fenceChar == 0) {
                    // A backtick fence's info text may hold no backtick, so a line like ```a`b
                    // opens nothing.
                    if (c != '`' || rest.find('`', n) == std::string_view::npos) {
                        m_fenceChar = c;
                        m_fenceLength = n;
                    }
                } else if (c == m_fenceChar && n >= m_fenceLength && trimmedAscii(rest.substr(n)).empty()) {
                    // Closing needs the same character, a run at least as long as the opening one
                    // (a four-backtick fence ignores ```), and nothing but spaces after it.
                    m_fenceChar = 0;
                }
            }
        } else if (m_fenceChar == 0 && indent < 4 && !rest.empty() && rest.front() == '<') {
            // Opening markers are lower case to suit startsWithNoCase, which folds only the line.
            static const std::pair<std::string_view, std::string_view> html[] = {
                {"<!--", "-->"},         {"<?", "?>"},          {"<![cdata[", "]]>"},      {"<pre", "</pre>"},
                {"<script", "</script>"}, {"<style", "</style>"}, {"<textarea", "</textarea>"}};
            for (const auto &[open, close] : html) {
                if (startsWithNoCase(rest, open)) {
                    // A block that closes on its opening line leaves no state behind.
                    if (rest.find(close, open.size()) == std::string_view::npos)
                        m_htmlEnd = close;
                    break;
                }
            }
        }
        // Recorded after the boundary test so that it describes the previous line when the next
        // line is read.
        m_blankBefore = trimmedAscii(text).empty();
        return boundary;
    }

    bool inCode() const { return m_fenceChar != 0 || !m_htmlEnd.empty(); }

private:
    bool m_blankBefore = false;
    // Zero while no fence is open, otherwise the fence's character.
    char m_fenceChar = 0;
    std::size_t m_fenceLength = 0;
    // Points into the static table, so the view outlives each call; empty while no HTML block is
    // open.
    std::string_view m_htmlEnd;
};

// "[label]: destination" on one line.
bool isReferenceDefinition(std::string_view line)
{
    // Accepts up to three leading spaces, a non-empty label, a colon right after the closing
    // bracket and something after the colon, as in "[1]: notes.md"; a definition spread over
    // several lines is not recognised.
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ')
        ++i;
    if (i >= line.size() || line[i] != '[')
        return false;
    const std::size_t close = line.find(']', i + 1);
    if (close == std::string_view::npos || close == i + 1 || close + 1 >= line.size() || line[close + 1] != ':')
        return false;
    return !trimmedAscii(line.substr(close + 2)).empty();
}

void collectBlocks(cmark_node *document, const std::function<void(Block &&)> &each)
{
    // Every paragraph or heading, including one nested in a list item or quote, becomes one Block;
    // after it is read the walker jumps to the node's exit so its inlines are not visited again.
    cmark_iter *iter = cmark_iter_new(document);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        if (event != CMARK_EVENT_ENTER)
            continue;
        cmark_node *node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        // Tables come from an extension, so they are recognised by type name rather than by the
        // core type enum; jumping to their exit skips every cell.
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
            // Text and code spans keep their literal; link text is kept through its text children
            // while link targets, emphasis markers and inline HTML add nothing.
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                if (const char *literal = cmark_node_get_literal(child))
                    text += literal;
                break;
            // Breaks become spaces so words on either side stay apart.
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
        // simplified collapses runs of whitespace; a block made only of markup gives empty text
        // and is dropped.
        QString plain = QString::fromUtf8(text).simplified();
        if (!plain.isEmpty())
            each({std::move(plain), type == CMARK_NODE_HEADING});
    }
    cmark_iter_free(iter);
}

// Each piece gets its own parser and tree, freed before the next piece is parsed, so only one
// piece's tree is held at a time.
void parsePiece(const QByteArray &utf8, const std::function<void(Block &&)> &each)
{
    // Tables and struck-out text are read as such rather than as paragraphs with pipes and tildes.
    cmark_parser *parser = TextCmark::newParser(CMARK_OPT_DEFAULT, {"table", "strikethrough"});
    cmark_node *document = TextCmark::parse(parser, utf8);
    cmark_parser_free(parser);
    collectBlocks(document, each);
    cmark_node_free(document);
}

} // namespace

// Blocks arrive in document order through each. prepare, when given, rewrites each piece's text
// before it is parsed.
void forEachBlock(std::string_view wholeMarkdown, const std::function<void(Block &&)> &each,
                  const std::function<QString(QString &&)> &prepare)
{
    const std::string_view markdown = withoutFrontMatter(wholeMarkdown);
    auto parse = [&](std::string_view piece, const std::string &definitions) {
        // With nothing to change, the piece is parsed straight from the caller's bytes through
        // fromRawData, with no copy.
        if (!prepare && definitions.empty()) {
            parsePiece(QByteArray::fromRawData(piece.data(), qsizetype(piece.size())), each);
            return;
        }
        QByteArray utf8 = prepare ? prepare(QString::fromUtf8(piece.data(), qsizetype(piece.size()))).toUtf8()
                                  : QByteArray(piece.data(), qsizetype(piece.size()));
        // Definitions go after a blank line so they cannot join the piece's last paragraph.
        if (!definitions.empty())
            utf8.append("\n\n").append(definitions.data(), qsizetype(definitions.size()));
        parsePiece(utf8, each);
    };
    // A text of up to 64 KiB is one piece and already holds its own definitions.
    if (markdown.size() <= pieceBytes) {
        parse(markdown, {});
        return;
    }

    // Links by reference work in every piece: their definitions go along.
    std::string definitions;
    {
        BlockBoundaries lines;
        // The first pass gathers definitions outside code, up to 64 KiB in all; one that would
        // pass the limit is skipped, but a shorter later one may still fit.
        for (std::size_t at = 0; at < markdown.size();) {
            // For the last line find returns npos, so end becomes the text's size and at = end + 1
            // ends the loop.
            const std::size_t end = std::min(markdown.find('\n', at), markdown.size());
            const std::string_view line = markdown.substr(at, end - at);
            lines.line(line);
            if (!lines.inCode() && isReferenceDefinition(line)
                && definitions.size() + line.size() + 1 <= maxRepeatedDefinitions)
                definitions.append(line).append("\n");
            at = end + 1;
        }
    }
    BlockBoundaries lines;
    std::size_t pieceStart = 0;
    for (std::size_t at = 0; at < markdown.size();) {
        const std::size_t end = std::min(markdown.find('\n', at), markdown.size());
        // line is called first so the tracker sees every line; a piece ends only at a boundary
        // once it holds at least 64 KiB, so every piece but the last is at least that long and may
        // be longer when no boundary comes. The boundary line starts the next piece.
        if (lines.line(markdown.substr(at, end - at)) && at - pieceStart >= pieceBytes) {
            parse(markdown.substr(pieceStart, at - pieceStart), definitions);
            pieceStart = at;
        }
        at = end + 1;
    }
    // The rest, which is the whole text when no boundary qualified.
    parse(markdown.substr(pieceStart), definitions);
}

QList<Block> markdownBlocks(const QString &wholeMarkdown)
{
    // Only the first analysisLimit UTF-16 code units are converted and parsed.
    const QByteArray utf8 = QStringView(wholeMarkdown).left(analysisLimit).toUtf8();
    QList<Block> blocks;
    forEachBlock(std::string_view(utf8.constData(), std::size_t(utf8.size())),
                 [&](Block &&b) { blocks.append(std::move(b)); });
    return blocks;
}

// Cuts at analysisLimit bytes, then steps back over UTF-8 continuation bytes (10xxxxxx) so the cut
// lands before a lead byte; with a limit of 5 and a two-byte character at bytes 4 and 5, n goes
// from 5 to 4.
std::string_view analysedPart(std::string_view text)
{
    std::size_t n = std::min<std::size_t>(text.size(), std::size_t(analysisLimit));
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// An empty text is blank. The text is decoded at most 64 KiB at a time, cut before a lead byte as
// in analysedPart, and the loop stops at the first piece holding a non-space character.
bool isBlank(std::string_view text)
{
    // A piece at a time, cut between characters, since a few non-ASCII spaces count too.
    while (!text.empty()) {
        std::size_t n = std::min<std::size_t>(text.size(), 64 * 1024);
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        const QString piece = QString::fromUtf8(text.data(), qsizetype(n));
        if (!std::all_of(piece.cbegin(), piece.cend(), [](QChar c) { return c.isSpace(); }))
            return false;
        text.remove_prefix(n);
    }
    return true;
}

// Sentences lie back to back as UTF-8 in one string, and m_ends holds each one's end offset;
// sentence i runs from the previous end, or 0 for the first, to its own.
void SentenceList::append(const QString &sentence)
{
    const QByteArray utf8 = sentence.toUtf8();
    m_text.append(utf8.constData(), std::size_t(utf8.size()));
    m_ends.push_back(std::uint32_t(m_text.size()));
}

void SentenceList::appendAll(const QStringList &sentences)
{
    for (const QString &s : sentences)
        append(s);
}

// i must lie within the list's size; it is not checked.
std::string_view SentenceList::utf8At(qsizetype i) const
{
    const std::size_t begin = i == 0 ? 0 : m_ends[std::size_t(i) - 1];
    return std::string_view(m_text).substr(begin, m_ends[std::size_t(i)] - begin);
}

QString SentenceList::at(qsizetype i) const
{
    const std::string_view s = utf8At(i);
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Each stretch between successive sentence boundaries, trimmed, is one sentence; stretches of
// whitespace alone are dropped. The finder starts at position 0, so the first boundary found ends
// the first sentence.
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

// A light suffix stripper: the possessive goes first, then at most one rule, tried in order, with
// minimum lengths that keep short words whole. "studies" gives "study", "walked" gives "walk",
// "running" gives "runn", "cats" gives "cat", while "used", "bus" and "class" stay as they are.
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

// Expects a word already lower-cased with TextWords::lowered.
bool isStopWord(const QString &foldedWord)
{
    return TextWords::proseStopWords().contains(foldedWord);
}

// The prompt's stems without instruction words: "please summarize budget" gives {"budget"}.
QSet<QString> queryTerms(const QString &prompt)
{
    QSet<QString> terms;
    for (const QString &s : stemsOf(prompt)) {
        if (!instructionWords().contains(s))
            terms.insert(s);
    }
    return terms;
}

namespace {

// Best first, ties in document order: ranked lists are built in document order, and the index breaks ties
// where a stable sort would need a buffer half the list's size.
void sortBestFirst(QList<RankedSentence> &ranked)
{
    // Indices are distinct, so the comparator is a strict order and the result never depends on
    // std::sort's internals.
    std::sort(ranked.begin(), ranked.end(), [](const RankedSentence &a, const RankedSentence &b) {
        return a.score > b.score || (a.score == b.score && a.index < b.index);
    });
}

} // namespace

// Each sentence scores the sum, over its distinct content stems, of the stem's text-wide count
// divided by the highest such count, divided by the square root of its number of distinct stems,
// plus 3 per distinct query stem, halved when the sentence has fewer than four words. Two stems
// counted 4 and 2 times, with 4 the highest, give (1 + 0.5) / √2 ≈ 1.06, and one query match makes
// it 4.06.
QList<RankedSentence> rankSentences(const SentenceList &sentenceList, const QSet<QString> &query)
{
    // Stems as numbers, each sentence's distinct ones in one array: a long document has hundreds of
    // thousands of words but few distinct ones.
    QHash<QString, int> ids;
    // How often each stem occurs in the whole list, repeats within a sentence included.
    std::vector<int> frequency;
    // Every sentence's sorted unique stem ids, back to back; ends[i] is where sentence i's run
    // stops.
    std::vector<int> distinct;
    std::vector<std::uint32_t> ends;
    std::vector<bool> fewWords;
    ends.reserve(std::size_t(sentenceList.size()));
    fewWords.reserve(std::size_t(sentenceList.size()));
    for (qsizetype i = 0; i < sentenceList.size(); ++i) {
        const QStringList sentenceWords = words(sentenceList.at(i));
        // Counts every word, stop words included, so "It was fine." is short although it holds a
        // content word.
        fewWords.push_back(sentenceWords.size() < 4);
        const std::size_t begin = distinct.size();
        for (const QString &w : sentenceWords) {
            const QString folded = TextWords::lowered(w);
            if (folded.size() < 2 || isStopWord(folded))
                continue;
            if (std::all_of(folded.cbegin(), folded.cend(), [](QChar c) { return c.isDigit(); }))
                continue;
            const QString s = stem(folded);
            auto it = ids.find(s);
            if (it == ids.end()) {
                it = ids.insert(s, int(frequency.size()));
                frequency.push_back(0);
            }
            ++frequency[std::size_t(*it)];
            distinct.push_back(*it);
        }
        // Only this sentence's tail is sorted and uniqued, leaving earlier runs intact.
        std::sort(distinct.begin() + std::ptrdiff_t(begin), distinct.end());
        distinct.erase(std::unique(distinct.begin() + std::ptrdiff_t(begin), distinct.end()), distinct.end());
        ends.push_back(std::uint32_t(distinct.size()));
    }
    // Starts at 1 so the division stays defined when no sentence has a content word.
    int maxFrequency = 1;
    for (int f : frequency)
        maxFrequency = std::max(maxFrequency, f);
    // Query terms must be stem() forms, as queryTerms gives; a term absent from the text has no id
    // and never matches.
    std::vector<bool> inQuery(frequency.size(), false);
    for (const QString &w : query) {
        if (const auto it = ids.constFind(w); it != ids.cend())
            inQuery[std::size_t(*it)] = true;
    }

    QList<RankedSentence> ranked;
    ranked.reserve(sentenceList.size());
    for (qsizetype i = 0; i < sentenceList.size(); ++i) {
        RankedSentence r;
        r.index = int(i);
        const std::size_t begin = i == 0 ? 0 : ends[std::size_t(i) - 1], end = ends[std::size_t(i)];
        // A sentence with no content stem scores -1 and so sorts last; callers stop at a negative
        // score.
        if (begin == end) {
            r.score = -1;
            ranked.append(r);
            continue;
        }
        double base = 0;
        for (std::size_t k = begin; k < end; ++k) {
            base += double(frequency[std::size_t(distinct[k])]) / maxFrequency;
            if (inQuery[std::size_t(distinct[k])])
                ++r.queryMatches;
        }
        // Doubling the number of equally frequent stems multiplies the sum by 2 but the score only
        // by √2.
        base /= std::sqrt(double(end - begin));
        // The frequency part is at most the square root of the distinct stem count, so for up to
        // nine stems one query match outweighs it.
        r.score = base + 3.0 * r.queryMatches;
        if (fewWords[std::size_t(i)])
            r.score *= 0.5;
        ranked.append(r);
    }
    sortBestFirst(ranked);
    return ranked;
}

namespace {

// y counts as a vowel at the start or after a consonant, but not after a, e, i, o, u or another y;
// "yet" has one and "play" ends in a consonant.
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

// True when w ends with suffix and at least minStem characters would remain: "bed" with "ed" and
// minStem 2 is false, as one character would be left.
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

// Folds case and curly apostrophes and drops a final 's; words of three or fewer characters are
// returned as they are. Then one plural rule, one -eed, -ed or -ing rule, undoubling, one
// derivational suffix, final y to i and a trailing e apply in turn, so "happy" and "happiness"
// both become "happi".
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
    // "agreed" loses only its d, and the final-e rule then takes both it and "agree" to "agre".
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
        // The first match wins and the stem left must have at least four characters; longer
        // suffixes come before their shorter tails, so "statements", already "statement" after the
        // plural rule, becomes "stat".
        if (endsWith(w, suffix, 4)) {
            w.chop(qsizetype(std::strlen(suffix)));
            break;
        }
    }
    // A final y after a consonant becomes i, which lets "happy" meet "happiness" once -ness has
    // gone.
    if (w.size() > 3 && w.endsWith(u'y') && !isVowel(w[w.size() - 2], QChar()))
        w.back() = u'i';
    // Only words of five or more characters lose a final e, so "agree" becomes "agre" but "tree"
    // stays.
    if (w.size() > 4 && w.endsWith(u'e'))
        w.chop(1);
    return w;
}

// Scores sentences with the BM25 formula, each sentence counting as one document, over the
// prompt's searchStem terms. Only sentences holding at least one query term are returned; an empty
// query or list gives an empty result.
QList<RankedSentence> rankPassages(const SentenceList &sentenceList, const QString &prompt)
{
    QSet<QString> query;
    for (const QString &t : searchTerms(prompt)) {
        // instructionWords holds stem() forms, so each searchStem term is tested both as it is and
        // through stem().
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
        const QStringList terms = searchTerms(sentenceList.at(i));
        lengths[i] = int(terms.size());
        totalLength += terms.size();
        for (const QString &t : terms) {
            // documentFrequency counts sentences, not occurrences: it rises only on a term's first
            // count in a sentence.
            if (query.contains(t) && ++counts[i][t] == 1)
                ++documentFrequency[t];
        }
    }
    const double n = double(sentenceList.size());
    // At least 1 so a text without content words still divides safely.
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
            // With 10 sentences and a term in 2 of them, log(8.5 / 2.5 + 1) = log 4.4 ≈ 1.48; the
            // + 1 keeps idf above zero even for a term in every sentence.
            const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
            const double tf = it.value();
            // Term counts saturate: in a sentence of average length, one occurrence gives 2.2 /
            // 2.2 = 1 and two give 4.4 / 3.2 ≈ 1.375, each times idf; a sentence longer than
            // average scores lower.
            r.score += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * lengths[i] / averageLength));
            // Counts distinct query terms, as each hash entry is one term.
            ++r.queryMatches;
        }
        ranked.append(r);
    }
    sortBestFirst(ranked);
    return ranked;
}

// Heading text is left out; when every sentence fits they are all returned in order, otherwise up
// to maxSentences of the best-ranked, back in document order.
QStringList summarySentences(const QString &markdown, int maxSentences, const QString &query)
{
    SentenceList all;
    for (const Block &b : markdownBlocks(markdown)) {
        if (!b.heading)
            all.appendAll(sentences(b.text));
    }
    QStringList result;
    if (all.size() <= maxSentences) {
        for (qsizetype i = 0; i < all.size(); ++i)
            result.append(all.at(i));
        return result;
    }
    const QList<RankedSentence> ranked = rankSentences(all, queryTerms(query));
    QList<int> chosen;
    for (const RankedSentence &r : ranked) {
        // The sort puts negative scores last, so the loop can stop at the first one.
        if (chosen.size() == maxSentences || r.score < 0)
            break;
        chosen.append(r.index);
    }
    std::sort(chosen.begin(), chosen.end());
    for (int i : chosen)
        result.append(all.at(i));
    return result;
}

// A low surrogate that follows a high one is not counted, so a letter followed by an emoji counts
// 2 although its size is 3.
qsizetype codePointCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()))
            ++count;
    }
    return count;
}

// A text that fits is returned unchanged; otherwise the result holds at most maxCodePoints code
// points, the ellipsis included.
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
        // A surrogate pair is stepped over whole, so the cut never splits one.
        cut += (text[cut].isHighSurrogate() && cut + 1 < text.size() && text[cut + 1].isLowSurrogate()) ? 2 : 1;
        ++keep;
    }
    QString head = text.left(cut);
    const qsizetype space = head.lastIndexOf(QLatin1Char(' '));
    // The cut moves back to the last space only when that lies past the middle: with 20 units kept
    // and the last space at 8, nothing is cut back.
    if (space > head.size() / 2)
        head.truncate(space);
    while (!head.isEmpty() && (head.back().isSpace() || head.back().isPunct()))
        head.chop(1);
    return head + QChar(0x2026);
}

// A blank text gives "Empty file.". A prose file gives its first heading as a title, then all its
// sentences when they fit, or else up to five of the best-ranked that fit, in document order.
// Anything else, or prose without sentences, gives its first non-empty lines joined by " / ", cut
// to maxChars.
QString digest(const QString &filename, std::string wholeContent, int maxChars)
{
    if (isBlank(wholeContent))
        return QStringLiteral("Empty file.");

    if (isProseFile(filename)) {
        QString title;
        SentenceList all;
        all.reserve(analysedPart(wholeContent).size());
        // Starting at -1 counts one space fewer than sentences: n sentences totalling L code
        // points joined give L + n - 1.
        qsizetype wholeLength = -1; // the sentences joined by spaces, in code points
        forEachBlock(analysedPart(wholeContent), [&](Block &&b) {
            if (b.heading) {
                if (title.isEmpty())
                    title = b.text;
                return;
            }
            for (const QString &sentence : sentences(b.text)) {
                all.append(sentence);
                wholeLength += codePointCount(sentence) + 1;
            }
        });
        if (!all.isEmpty()) {
            // The sentences are copied into all, so swapping with an empty string releases the
            // source bytes before ranking.
            std::string().swap(wholeContent);
            const QString prefix = title.isEmpty() ? QString() : title + QStringLiteral(": ");
            const qsizetype budget = maxChars - codePointCount(prefix);
            if (wholeLength <= budget) {
                QStringList parts;
                for (qsizetype i = 0; i < all.size(); ++i)
                    parts.append(all.at(i));
                return prefix + parts.join(QLatin1Char(' '));
            }
            // An empty query ranks by word frequency alone.
            const QList<RankedSentence> ranked = rankSentences(all, {});
            QList<int> chosen;
            qsizetype used = 0;
            for (const RankedSentence &r : ranked) {
                if (chosen.size() == 5 || r.score < 0)
                    break;
                // Every sentence after the first also pays for its joining space.
                const qsizetype length = codePointCount(all.at(r.index)) + (chosen.isEmpty() ? 0 : 1);
                // A sentence that does not fit is skipped, but a later, shorter one may still be
                // taken.
                if (used + length <= budget) {
                    chosen.append(r.index);
                    used += length;
                }
            }
            // When not even the best sentence fits, it is shown cut short, provided more than 20
            // characters remain after the title.
            if (chosen.isEmpty() && budget > 20)
                return truncated(prefix + all.at(ranked.first().index), maxChars);
            std::sort(chosen.begin(), chosen.end());
            QStringList parts;
            for (int i : chosen)
                parts.append(all.at(i));
            return truncated(prefix + parts.join(QLatin1Char(' ')), maxChars);
        }
    }

    // Code, data or text without sentences: its first lines.
    QStringList lines;
    qsizetype used = 0;
    const std::string_view content = wholeContent;
    // at may equal the size, so a final line without a newline is still read; the loop ends once
    // at is past the end.
    for (std::size_t at = 0; at <= content.size();) {
        const std::size_t end = std::min(content.find('\n', at), content.size());
        const QString t = QString::fromUtf8(content.data() + at, qsizetype(end - at)).simplified();
        at = end + 1;
        if (t.isEmpty())
            continue;
        lines.append(t);
        // The 3 pays for the " / " separator; reading stops once past maxChars, and truncated
        // trims the join.
        used += t.size() + 3;
        if (used > maxChars)
            break;
    }
    return truncated(lines.join(QStringLiteral(" / ")), maxChars);
}

namespace {

// A phrase of one to three words, by the numbers of their stems.
struct Phrase
{
    // Only the first length entries are used.
    std::uint32_t stems[3] = {0, 0, 0};
    int length = 0;
    int count = 0;
    int weight = 0; // a heading's words count three times
    // Token position of the first occurrence, used to break ties in ranking.
    int firstPosition = 0;
    double score = 0;

    bool contains(std::uint32_t stem) const { return std::find(stems, stems + length, stem) != stems + length; }
    // Phrases of two or three words as one number (stem numbers stay below 2^21).
    static std::uint64_t key(const std::uint32_t *stems, int length)
    {
        // Each stem takes 21 bits with the last stem lowest, and bit 63 marks a pair, so a pair
        // and a triple never share a key: stems 5 and 7 give 2^63 | 5 << 21 | 7, while a triple a,
        // b, c gives a << 42 | b << 21 | c, which stays below 2^63.
        std::uint64_t k = length == 2 ? std::uint64_t(1) << 63 : 0;
        for (int i = 0; i < length; ++i)
            k |= std::uint64_t(stems[i]) << (21 * (length - 1 - i));
        return k;
    }
};

// An entry is either a stem number, with headingBit set for a heading's word, or gapBit plus a
// count of positions to skip; a count of 0 marks a block end.
constexpr std::uint32_t gapBit = 1u << 31;     // an entry that counts positions without content words
constexpr std::uint32_t headingBit = 1u << 30; // a word of a heading
constexpr std::uint32_t stemMask = headingBit - 1;
// A text with this many distinct stems or more does not fit the 21-bit keys and yields no phrases.
constexpr std::uint32_t maxStems = 1u << 21;

} // namespace

namespace {

// Calls word(token, folded, heading, position) for every content word of the Markdown text and gap(n)
// for everything else (n positions; 0 where a block ends); position counts every token.
template<typename Word, typename Gap>
void forEachToken(std::string_view markdown, Word &&word, Gap &&gap)
{
    // A token is a run of letters and digits with apostrophe-joined letter runs, or a run of other
    // non-space characters; each token takes one position.
    thread_local const QRegularExpression wordOrBreak = re(R"([\p{L}\p{N}]+(?:['’][\p{L}]+)*|[^\s\p{L}\p{N}]+)");
    // Code spans name identifiers and paths, not topics.
    thread_local const QRegularExpression codeSpan = re(R"(`+[^`\n]*`+)");
    // Code spans become " ; " before parsing, so their words vanish and the punctuation token
    // breaks the run of words there.
    const auto withoutCode = [](QString &&piece) {
        piece.replace(codeSpan, QStringLiteral(" ; "));
        return std::move(piece);
    };
    // Runs on across blocks and counts every token, gaps included.
    int position = 0;
    forEachBlock(markdown, [&](Block &&block) {
        auto it = wordOrBreak.globalMatch(block.text);
        while (it.hasNext()) {
            ++position;
            const QString token = it.next().captured(0);
            const QString folded = TextWords::lowered(token);
            const bool isWord = token.front().isLetterOrNumber();
            const bool allDigits = std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.isDigit(); });
            // Two or more characters unchanged by upper-casing, not all digits: "AI" is kept
            // despite the three-character minimum.
            const bool acronym = token.size() >= 2 && token == token.toUpper() && !allDigits;
            if (!isWord || allDigits || isStopWord(folded) || (folded.size() < 3 && !acronym))
                gap(1);
            else
                word(token, folded, block.heading, position);
        }
        gap(0); // a block ends a run of words
    }, withoutCode);
}

// The text as stem numbers, runs of content words apart, and its single words counted. A long text has
// many distinct phrases but few distinct words, so phrases are counted from this.
struct NumberedText
{
    // Indexed by stem number; each Phrase holds one stem with its count, weight and first
    // position.
    std::vector<Phrase> words; // by stem number
    // The text in order as word and gap entries, coded as described at gapBit.
    std::vector<std::uint32_t> entries;

    explicit NumberedText(std::string_view markdown)
    {
        QHash<QString, std::uint32_t> stemNumbers;
        forEachToken(
            markdown,
            [&](const QString &, const QString &folded, bool heading, int position) {
                const QString s = stem(folded);
                auto it = stemNumbers.find(s);
                if (it == stemNumbers.end()) {
                    it = stemNumbers.insert(s, std::uint32_t(words.size()));
                    Phrase p;
                    p.stems[0] = *it;
                    p.length = 1;
                    p.firstPosition = position;
                    words.push_back(p);
                }
                Phrase &w = words[*it];
                ++w.count;
                w.weight += heading ? 3 : 1;
                entries.push_back(*it | (heading ? headingBit : 0));
            },
            [&](int positions) {
                // Successive gaps merge into one entry, so no two gap entries are ever adjacent; a
                // block end right after a gap adds nothing but the run is broken anyway.
                if (!entries.empty() && (entries.back() & gapBit))
                    entries.back() += std::uint32_t(positions);
                else
                    entries.push_back(gapBit | std::uint32_t(positions));
            });
    }
};

// Phrases of two and three words that recur (only those can be named), found by sorting their occurrences,
// a share of them at a time so that the list stays small next to the text.
std::vector<Phrase> recurringPhrases(const NumberedText &text, std::size_t textBytes)
{
    std::vector<Phrase> phrases;
    // 21-bit keys cannot hold more stem numbers.
    if (text.words.size() >= maxStems)
        return phrases;
    struct Occurrence
    {
        std::uint64_t key;
        std::uint32_t position;
        std::uint32_t weight;
    };
    // Each word entry adds at most one pair and one triple, so twice the entries bounds the
    // occurrences.
    const std::size_t occurrences = 2 * text.entries.size();
    // Each share's occurrences take about a quarter of the text's size, or 256 KiB for a small
    // text: 1,000,000 entries give 2,000,000 sixteen-byte occurrences, 32,000,000 bytes, and for a
    // 4,000,000-byte text that makes 1 + 32 = 33 shares.
    const std::size_t shares = 1 + occurrences * sizeof(Occurrence) / std::max<std::size_t>(256 * 1024, textBytes / 4);
    // A multiplicative hash sends each key to exactly one share, so all occurrences of a phrase
    // are counted in the same pass.
    auto shareOf = [shares](std::uint64_t key) { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 32) % shares; };
    std::vector<Occurrence> found;
    found.reserve(occurrences / shares + occurrences / (4 * shares) + 16);
    // Each pass rescans every entry but keeps only the occurrences whose key falls in its share.
    for (std::size_t share = 0; share < shares; ++share) {
        found.clear();
        std::uint32_t run[3];
        int runLength = 0;
        std::uint32_t position = 0;
        for (const std::uint32_t entry : text.entries) {
            if (entry & gapBit) {
                // A gap moves the position on by its token count and empties the run, so no phrase
                // spans a stop word, punctuation or block end.
                position += entry & ~gapBit;
                runLength = 0;
                continue;
            }
            ++position;
            // The run keeps the last three stems, sliding by one.
            if (runLength == 3) {
                run[0] = run[1];
                run[1] = run[2];
                runLength = 2;
            }
            run[runLength++] = entry & stemMask;
            // The pair and the triple ending at this word; the position stored is that of their
            // first word.
            for (int n = 2; n <= runLength; ++n) {
                const std::uint64_t key = Phrase::key(run + runLength - n, n);
                if (shareOf(key) == share)
                    found.push_back({key, position - std::uint32_t(n - 1), (entry & headingBit) ? 3u : 1u});
            }
        }
        // Sorting by key and then position brings each phrase's occurrences together with the
        // earliest first.
        std::sort(found.begin(), found.end(), [](const Occurrence &a, const Occurrence &b) {
            return a.key != b.key ? a.key < b.key : a.position < b.position;
        });
        for (std::size_t i = 0; i < found.size();) {
            std::size_t j = i;
            Phrase p;
            while (j < found.size() && found[j].key == found[i].key)
                p.weight += int(found[j++].weight);
            p.count = int(j - i);
            if (p.count >= 2) {
                // Bit 63 tells a pair from a triple; the stems are read back 21 bits at a time.
                p.length = (found[i].key >> 63) ? 2 : 3;
                for (int k = 0; k < p.length; ++k)
                    p.stems[k] = std::uint32_t(found[i].key >> (21 * (p.length - 1 - k))) & (maxStems - 1);
                // found[i] is the earliest occurrence after the sort.
                p.firstPosition = int(found[i].position);
                phrases.push_back(p);
            }
            i = j;
        }
    }
    return phrases;
}

// Words and recurring phrases, most telling first. Frequent words count, but a phrase that recurs as a
// whole says more than its words alone.
std::vector<Phrase> rankedPhrases(const std::vector<Phrase> &words, std::vector<Phrase> &&phrases)
{
    std::vector<Phrase> scored;
    scored.reserve(words.size() + phrases.size());
    scored.insert(scored.end(), words.begin(), words.end());
    scored.insert(scored.end(), phrases.begin(), phrases.end());
    // The phrases are copied into scored, so their memory is released here.
    std::vector<Phrase>().swap(phrases);
    for (Phrase &p : scored) {
        double sum = 0;
        for (int i = 0; i < p.length; ++i)
            sum += words[p.stems[i]].count;
        // Weight times the square root of the mean count of its words, times its length: a pair
        // seen 3 times outside headings whose words occur 8 and 2 times scores 3 × √5 × 2 ≈ 13.4,
        // and a word seen 8 times scores 8 × √8 ≈ 22.6.
        p.score = p.weight * std::sqrt(sum / p.length) * double(p.length);
    }
    std::sort(scored.begin(), scored.end(), [](const Phrase &a, const Phrase &b) {
        // Anything seen at least twice comes before anything seen once, whatever the score; then
        // the higher score, the earlier first position and the shorter length win.
        const bool aRepeated = a.count >= 2, bRepeated = b.count >= 2;
        if (aRepeated != bRepeated)
            return aRepeated;
        if (a.score != b.score)
            return a.score > b.score;
        if (a.firstPosition != b.firstPosition)
            return a.firstPosition < b.firstPosition;
        return a.length < b.length;
    });
    return scored;
}

// Up to limit phrases from the ranked list, each word serving one phrase.
std::vector<const Phrase *> chosenPhrases(const std::vector<Phrase> &scored, std::size_t wordCount, int limit)
{
    // Indexed by stem number; a word marked here can serve no later phrase.
    std::vector<bool> taken(wordCount, false);
    auto isTaken = [&](const Phrase &p) {
        return std::any_of(p.stems, p.stems + p.length, [&](std::uint32_t w) { return bool(taken[w]); });
    };
    std::vector<const Phrase *> chosen;
    for (const Phrase &s : scored) {
        if (int(chosen.size()) >= limit)
            break;
        const Phrase *candidate = &s;
        if (candidate->length > 1 && candidate->count < 2)
            continue; // a word pair seen once is chance
        if (isTaken(*candidate))
            continue;
        // A word that mostly stands in one recurring phrase is better named by that phrase.
        if (candidate->length == 1) {
            // A word gives way to the first ranked recurring phrase that holds it, is seen at
            // least half as often and has no word taken: a word seen 10 times yields to a phrase
            // holding it seen 5 times.
            for (const Phrase &o : scored) {
                if (o.length > 1 && o.count >= 2 && 2 * o.count >= candidate->count && o.contains(candidate->stems[0])
                    && !isTaken(o)) {
                    candidate = &o;
                    break;
                }
            }
        }
        // Marks every word of the phrase actually chosen, which may be the replacing phrase.
        for (int i = 0; i < candidate->length; ++i)
            taken[candidate->stems[i]] = true;
        chosen.push_back(candidate);
    }
    return chosen;
}

// How the chosen phrases are spelt, read again from the text: the one spelling used most often, the
// first one seen when it is among those, else the first in order.
QStringList spellingsOf(std::string_view markdown, const NumberedText &text, const std::vector<const Phrase *> &chosen)
{
    struct Spellings
    {
        QString first;
        QHash<QString, int> counts;
    };
    // One map per length, with single words keyed by their stem number; only chosen phrases get
    // entries.
    std::unordered_map<std::uint64_t, Spellings> spellings[3]; // by length
    auto keyOf = [](const std::uint32_t *stems, int length) {
        return length == 1 ? std::uint64_t(stems[0]) : Phrase::key(stems, length);
    };
    // operator[] creates an empty entry for each chosen phrase, so lookups below find only those.
    for (const Phrase *p : chosen)
        spellings[p->length - 1][keyOf(p->stems, p->length)];
    std::size_t cursor = 0;
    std::uint32_t run[3];
    QString runTokens[3];
    int runLength = 0;
    forEachToken(
        markdown,
        [&](const QString &token, const QString &, bool, int) {
            // forEachToken gives the same words in the same order as when entries were built, so
            // the cursor, after skipping gap entries, reaches this word's stem number.
            while (text.entries[cursor] & gapBit)
                ++cursor;
            if (runLength == 3) {
                run[0] = run[1];
                run[1] = run[2];
                runTokens[0] = std::move(runTokens[1]);
                runTokens[1] = std::move(runTokens[2]);
                runLength = 2;
            }
            run[runLength] = text.entries[cursor++] & stemMask;
            runTokens[runLength++] = token;
            // Every phrase ending at this word is checked, the word alone included.
            for (int n = 1; n <= runLength; ++n) {
                auto &ofLength = spellings[n - 1];
                const auto it = ofLength.find(keyOf(run + runLength - n, n));
                if (it == ofLength.end())
                    continue;
                QStringList parts;
                for (int i = runLength - n; i < runLength; ++i)
                    parts.append(runTokens[i]);
                const QString surface = parts.join(QLatin1Char(' '));
                // An entry with no counts has not been seen yet, so this surface is its first
                // spelling.
                if (it->second.counts.isEmpty())
                    it->second.first = surface;
                ++it->second.counts[surface];
            }
        },
        [&](int) { runLength = 0; });

    QStringList result;
    for (const Phrase *p : chosen) {
        const Spellings &s = spellings[p->length - 1][keyOf(p->stems, p->length)];
        QString best = s.first;
        // The first spelling holds until another is seen more often; once it has been replaced,
        // ties go to the lesser string, so the choice never depends on hash order.
        int bestCount = s.counts.value(best);
        for (auto it = s.counts.cbegin(); it != s.counts.cend(); ++it) {
            if (it.value() > bestCount || (it.value() == bestCount && best != s.first && it.key() < best)) {
                best = it.key();
                bestCount = it.value();
            }
        }
        result.append(best);
    }
    return result;
}

} // namespace

// The text is parsed twice: once to number and count its words and phrases, and once more only for
// the spellings of those chosen. No content words, or a limit of 0 or less, gives an empty list.
QStringList keyPhrases(std::string_view markdown, int limit)
{
    const NumberedText text(markdown);
    const std::vector<Phrase> scored = rankedPhrases(text.words, recurringPhrases(text, markdown.size()));
    const std::vector<const Phrase *> chosen = chosenPhrases(scored, text.words.size(), limit);
    if (chosen.empty())
        return {};
    return spellingsOf(markdown, text, chosen);
}

} // namespace TextTools
