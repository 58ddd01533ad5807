#include "MarkdownSourceMap.h"

#include "Foundation/ParallelWork.h"
#include "Foundation/TextCmark.h"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace MarkdownSourceMap {

int parsePieceChars = 256 * 1024;

namespace {

// blocksOnly: the parse is read for its blocks only, so it needs no inline extension.
cmark_parser *newParser(int options, bool blocksOnly = false)
{
    static const std::initializer_list<const char *> all{"autolink", "strikethrough", "tagfilter", "tasklist", "table"};
    static const std::initializer_list<const char *> blocks{"tasklist", "table"};
    return TextCmark::newParser(options, blocksOnly ? blocks : all);
}

constexpr int parseOptions = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES;

bool isBlankLine(QStringView line)
{
    for (QChar c : line)
        if (c != u' ' && c != u'\t')
            return false;
    return true;
}

// Line starts and content ends as cmark counts lines: LF, CR LF and CR end a line.
struct Lines {
    std::vector<int> start;
    std::vector<int> end;
    explicit Lines(QStringView s)
    {
        const int n = int(s.size());
        int p = 0;
        for (;;) {
            start.push_back(p);
            int e = p;
            while (e < n && s[e] != u'\n' && s[e] != u'\r')
                ++e;
            end.push_back(e);
            if (e >= n)
                break;
            p = e + 1;
            if (s[e] == u'\r' && p < n && s[p] == u'\n')
                ++p;
        }
    }
    int count() const { return int(start.size()); }
};

QString normalisedLabel(QStringView label)
{
    return label.toString().simplified().toCaseFolded();
}

// The labels that a definition part defines: "[label]:" at the start of its lines.
QStringList definedLabels(QStringView text)
{
    static const QRegularExpression definition(QStringLiteral("^ {0,3}\\[((?:[^\\]\\\\]|\\\\.){1,999})\\]:"),
                                               QRegularExpression::MultilineOption);
    QStringList labels;
    auto it = definition.globalMatch(text);
    while (it.hasNext())
        labels.append(normalisedLabel(it.next().capturedView(1)));
    return labels;
}

// A line that may define a link reference or a footnote.
const QRegularExpression &definitionLine()
{
    static const QRegularExpression line(QStringLiteral("^ {0,3}\\[((?:[^\\]\\\\]|\\\\.){1,999})\\]:.*$"),
                                         QRegularExpression::MultilineOption);
    return line;
}

using Definitions = DefinitionMap; // label -> the part or line that defines it

// The definitions that text may use: every "[label]" in it that a definition answers. They go
// before the text, each followed by a blank line: after it they could fall into a fence that the
// text leaves open.
QString usedDefinitions(QStringView text, const Definitions &definitions)
{
    if (definitions.isEmpty() || !text.contains(u']'))
        return QString();
    QString out;
    QSet<QString> seen;
    qsizetype open = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\') {
            ++i;
        } else if (c == u'[') {
            open = i;
        } else if (c == u']' && open >= 0) {
            const QString label = normalisedLabel(text.mid(open + 1, i - open - 1));
            open = -1;
            auto found = definitions.constFind(label);
            if (found != definitions.constEnd() && !seen.contains(*found)) {
                seen.insert(*found);
                out += *found + QLatin1String("\n\n");
            }
        }
    }
    return out;
}

bool simpleNode(cmark_node_type type)
{
    return type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_THEMATIC_BREAK;
}

struct Candidate {
    Part part;
    cmark_node_type type = CMARK_NODE_NONE;
    StyledText styled; // the codec's parse, for codec parts
};

// Appends a part's piece, joined by a line feed; returns the blocks that it shows as.
int appendPart(StyledText &out, const StyledText &piece, std::optional<TextAttributes> &lastStyle)
{
    if (lastStyle) {
        out.append(u"\n", *lastStyle);
        out.setTrailingAttributes(std::nullopt);
    }
    out.append(piece);
    // The line feed after a paragraph carries that paragraph's block style.
    const std::vector<Paragraph> paras = paragraphs(piece);
    TextAttributes a;
    a.setBlockStyle(paras.empty() ? QStringLiteral("paragraph") : paras.back().style);
    lastStyle = a;
    out.setTrailingAttributes(piece.trailingAttributes());
    int blocks = 1;
    for (QChar c : piece.text())
        if (c == u'\n' || c == QChar(0x2029))
            ++blocks;
    return blocks;
}

StyledText sourceLines(QStringView text)
{
    TextAttributes a;
    a.setBlockStyle(sourceStyle);
    StyledText out;
    const Lines lines(text);
    for (int l = 0; l < lines.count(); ++l) {
        if (l > 0)
            out.append(u"\n", a);
        out.append(text.mid(lines.start[l], lines.end[l] - lines.start[l]), a);
    }
    // A final line break leaves an empty line after it (an open fence's last blank line).
    if (out.isEmpty() || text.endsWith(u'\n') || text.endsWith(u'\r'))
        out.setTrailingAttributes(a);
    return out;
}

StyledText pieceOf(const QString &markdown, const Candidate &c)
{
    return c.part.source ? sourceLines(QStringView(markdown).mid(c.part.start, c.part.end - c.part.start))
                         : c.styled;
}

} // namespace

QString renderedMeaning(const QString &markdown)
{
    cmark_parser *parser = newParser(parseOptions);
    cmark_node *document = TextCmark::parse(parser, markdown.toUtf8());
    char *html = cmark_render_html(document, parseOptions, cmark_parser_get_syntax_extensions(parser));
    const QString rendered = QString::fromUtf8(html);
    free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);

    // Collapse white space outside <pre> elements, where it does not change what is shown.
    QString out;
    out.reserve(rendered.size());
    qsizetype i = 0;
    while (i < rendered.size()) {
        const qsizetype pre = rendered.indexOf(QLatin1String("<pre"), i);
        const qsizetype stop = pre < 0 ? rendered.size() : pre;
        bool space = false;
        for (; i < stop; ++i) {
            // HTML collapses only ASCII white space; a line separator is shown.
            const QChar c = rendered[i];
            if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f') {
                space = true;
                continue;
            }
            if (space && !out.isEmpty() && !out.endsWith(u'>') && c != u'<')
                out += u' ';
            space = false;
            out += c;
        }
        if (pre < 0)
            break;
        const qsizetype close = rendered.indexOf(QLatin1String("</pre>"), pre);
        const qsizetype end = close < 0 ? rendered.size() : close + 6;
        out += QStringView(rendered).mid(pre, end - pre);
        i = end;
    }
    return out;
}

namespace {

// A top-level block as cmark-gfm reports it: its lines (0-based, inclusive, into the whole text).
struct TopBlock {
    int first = 0;
    int last = 0;
    cmark_node_type type = CMARK_NODE_NONE;
    bool fenced = false;
};

// The top-level blocks of lines [first, end) parsed alone.
std::vector<TopBlock> parseBlocks(QStringView markdown, const Lines &lines, int first, int end)
{
    const int from = lines.start[size_t(first)];
    const int to = end < lines.count() ? lines.start[size_t(end)] : int(markdown.size());
    cmark_parser *parser = newParser(parseOptions | CMARK_OPT_SOURCEPOS, true);
    cmark_node *document = TextCmark::parse(parser, markdown.mid(from, to - from).toUtf8());
    std::vector<TopBlock> blocks;
    for (cmark_node *node = cmark_node_first_child(document); node; node = cmark_node_next(node)) {
        TopBlock b;
        b.first = cmark_node_get_start_line(node) - 1 + first;
        b.last = cmark_node_get_end_line(node) - 1 + first;
        b.type = cmark_node_get_type(node);
        int fenceLength = 0, fenceOffset = 0;
        char fenceChar = 0;
        b.fenced = b.type == CMARK_NODE_CODE_BLOCK && cmark_node_get_fenced(node, &fenceLength, &fenceOffset, &fenceChar);
        blocks.push_back(b);
    }
    cmark_node_free(document);
    cmark_parser_free(parser);
    return blocks;
}

// A long text is parsed in pieces on all cores. A piece starts at a line that nothing before it
// can run into: after a blank line, at the first column, and not a list item, a quote, a table
// or an underline, which could carry on or close what came before. Footnote definitions move in
// cmark-gfm's tree by where they are used, so a text with any is parsed whole.
bool startsFresh(QStringView line)
{
    if (line.isEmpty())
        return false;
    const char16_t c = line.front().unicode();
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'#' || c == u'!' || c == u'['
        || c == u'`' || c == u'~' || c == u'<' || c == u'_' || c == u'\\' || c == u'(';
}

std::vector<int> pieceStarts(QStringView markdown, const Lines &lines,
                             const std::function<bool(int)> &lineBlank)
{
    std::vector<int> starts{0};
    const int pieceChars = std::max(parsePieceChars, 1);
    if (markdown.size() < 2 * pieceChars || markdown.contains(QLatin1String("[^")))
        return starts;
    int next = pieceChars;
    for (int l = 1; l < lines.count(); ++l) {
        if (lines.start[size_t(l)] < next)
            continue;
        const QStringView line = markdown.mid(lines.start[size_t(l)], lines.end[size_t(l)] - lines.start[size_t(l)]);
        if (!lineBlank(l - 1) || !startsFresh(line))
            continue;
        starts.push_back(l);
        next = lines.start[size_t(l)] + pieceChars;
    }
    return starts;
}

// The top-level blocks of the whole text as one parse of it gives them, made into candidates:
// top-level blocks by their source lines (0-based, inclusive), and the non-blank lines between
// them (link reference definitions) as parts of their own. The pieces are parsed at once on all
// cores, or else on a thread of their own, in order, while the caller takes the candidates of
// the first ones as they come (see reach()).
class TopLevelCandidates {
public:
    TopLevelCandidates(const QString &markdown, const Lines &lines, std::vector<Candidate> &candidates,
                       bool inBackground, int threads = 0)
        : m_markdown(markdown)
        , m_lines(lines)
        , m_candidates(candidates)
    {
        m_starts = pieceStarts(markdown, lines, [this](int l) { return lineBlank(l); });
        m_starts.push_back(lines.count());
        const size_t pieces = m_starts.size() - 1;
        m_parsed.resize(pieces);
        m_ready.resize(pieces);
        const auto parsePiece = [this](qsizetype i) {
            std::vector<TopBlock> blocks = parseBlocks(m_markdown, m_lines, m_starts[size_t(i)], m_starts[size_t(i) + 1]);
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_parsed[size_t(i)] = std::move(blocks);
            m_ready[size_t(i)] = true;
            ++m_parsedCount;
            m_parsedOne.notify_all();
        };
        if (!inBackground || pieces == 1) {
            if (pieces == 1)
                parsePiece(0);
            else
                parallelFor(qsizetype(pieces), parsePiece, threads);
        } else {
            // Pieces are claimed in order, so the first ones are in first.
            m_parse = std::thread([pieces, parsePiece, threads] { parallelFor(qsizetype(pieces), parsePiece, threads); });
        }
    }
    ~TopLevelCandidates()
    {
        if (m_parse.joinable())
            m_parse.join();
    }
    TopLevelCandidates(const TopLevelCandidates &) = delete;
    TopLevelCandidates &operator=(const TopLevelCandidates &) = delete;

    // Makes candidates hold at least count candidates, or all of them; returns how many it holds.
    size_t reach(size_t count)
    {
        while (!m_complete && m_candidates.size() < count)
            takePiece();
        return m_candidates.size();
    }
    // Whether every piece is parsed (so that the parse takes no more cores).
    bool parsed()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_parsedCount == m_parsed.size();
    }

    bool lineBlank(int l) const
    {
        return isBlankLine(
            QStringView(m_markdown).mid(m_lines.start[size_t(l)], m_lines.end[size_t(l)] - m_lines.start[size_t(l)]));
    }

private:
    void takePiece()
    {
        const size_t pieces = m_parsed.size();
        if (m_next >= pieces) {
            addGap(m_covered + 1, m_lines.count() - 1);
            m_complete = true;
            return;
        }
        std::vector<TopBlock> here;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_parsedOne.wait(lock, [&] { return bool(m_ready[m_next]); });
            here = std::move(m_parsed[m_next]);
        }
        // A piece that ends in an open fence or in an HTML block may run on into the next: it is
        // parsed again with the next piece.
        size_t end = m_next + 1;
        const auto runsOn = [&] {
            if (end >= pieces || here.empty())
                return false;
            const TopBlock &b = here.back();
            return (b.fenced && lineBlank(b.last)) || b.type == CMARK_NODE_HTML_BLOCK;
        };
        while (runsOn()) {
            ++end;
            here = parseBlocks(m_markdown, m_lines, m_starts[m_next], m_starts[end]);
        }
        m_next = end;
        for (const TopBlock &block : here) {
            const int first = std::max(block.first, m_covered + 1);
            const int last = std::min(block.last, m_lines.count() - 1);
            if (last < first)
                continue;
            addGap(m_covered + 1, first - 1);
            // A closing fence is never blank: a fenced block that ends in a blank line is open.
            const bool openFence = block.fenced && lineBlank(last);
            addLines(first, last, block.type, openFence);
            m_covered = last;
        }
    }

    // openFence: a code fence left open, which runs to the end of the document: its blank lines
    // there are code, the line break after the last of them too.
    void addLines(int first, int last, cmark_node_type type, bool openFence = false)
    {
        while (!openFence && last >= first && lineBlank(last))
            --last;
        while (first <= last && lineBlank(first))
            ++first;
        if (first > last)
            return;
        Candidate c;
        c.part.start = m_lines.start[size_t(first)];
        c.part.end = openFence && last + 1 < m_lines.count() ? m_lines.start[size_t(last + 1)] : m_lines.end[size_t(last)];
        c.type = type;
        m_candidates.push_back(std::move(c));
    }

    void addGap(int first, int last)
    {
        int l = first;
        while (l <= last) {
            while (l <= last && lineBlank(l))
                ++l;
            int e = l;
            while (e <= last && !lineBlank(e))
                ++e;
            if (l <= last)
                addLines(l, e - 1, CMARK_NODE_NONE);
            l = e;
        }
    }

    const QString &m_markdown;
    const Lines &m_lines;
    std::vector<Candidate> &m_candidates;
    std::vector<int> m_starts;
    std::vector<std::vector<TopBlock>> m_parsed;
    std::vector<char> m_ready;
    size_t m_parsedCount = 0;
    std::mutex m_mutex;
    std::condition_variable m_parsedOne;
    std::thread m_parse;
    size_t m_next = 0; // the next piece to take
    int m_covered = -1; // last line given to a part
    bool m_complete = false;
};

// The definitions that the parts' links may use: the known ones or those elsewhere in the
// document, then the parts' own.
DefinitionMap partDefinitions(const QString &markdown, const std::vector<Candidate> &candidates,
                              const QString &definitionsFrom, const DefinitionMap *known)
{
    DefinitionMap definitions;
    // Only a "]" that no "(" follows can be a reference to a definition elsewhere.
    const bool mayReference = [&] {
        for (qsizetype i = markdown.indexOf(u']'); i >= 0; i = markdown.indexOf(u']', i + 1))
            if (i + 1 >= markdown.size() || markdown[i + 1] != u'(')
                return true;
        return false;
    }();
    if (known && mayReference) {
        definitions = *known; // shared until the part's own definitions are added
    } else if (!definitionsFrom.isEmpty() && mayReference && definitionsFrom.contains(QLatin1String("]:"))) {
        // Definitions elsewhere in the document: each with its line, which is enough to render
        // the links that use it.
        auto it = definitionLine().globalMatch(definitionsFrom);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            definitions.insert(normalisedLabel(m.capturedView(1)), m.captured(0));
        }
    }
    // Lines between blocks are what cmark took for definitions: they answer a label first. Any
    // other part's lines that look like one come after (the first of a label wins, as in cmark);
    // code and HTML define nothing.
    for (const bool between : {true, false}) {
        for (const Candidate &c : candidates) {
            if ((c.type == CMARK_NODE_NONE) != between || c.type == CMARK_NODE_CODE_BLOCK
                || c.type == CMARK_NODE_HTML_BLOCK)
                continue;
            const QStringView text = QStringView(markdown).mid(c.part.start, c.part.end - c.part.start);
            if (!text.contains(QLatin1String("]:")))
                continue;
            // Elsewhere only lines that can start a block define (not those that continue a
            // paragraph, as in a list item's lazy line).
            const QStringList labels = between ? definedLabels(text) : definitionMap(definitionLines(text)).keys();
            for (const QString &label : labels)
                if (!definitions.contains(label))
                    definitions.insert(label, text.toString());
        }
    }
    return definitions;
}

// Parts are checked on all cores: a long document has hundreds of thousands.
const size_t partsPerTask = 64;

void inTasks(size_t first, size_t end, const std::function<void(size_t)> &work, int threads)
{
    const size_t count = end > first ? end - first : 0;
    const size_t perTask = partsPerTask;
    const qsizetype tasks = qsizetype((count + perTask - 1) / perTask);
    if (tasks <= 1) {
        for (size_t i = first; i < end; ++i)
            work(i);
        return;
    }
    parallelFor(
        tasks,
        [&](qsizetype t) {
            for (size_t i = first + size_t(t) * perTask; i < std::min(end, first + size_t(t + 1) * perTask); ++i)
                work(i);
        },
        threads);
}

// Each part alone: the codec keeps it when it renders the same after the codec's round trip.
// Candidates [first, end).
void checkPartsAlone(const QString &markdown, const MarkdownRichTextCodec &codec, const DefinitionMap &definitions,
                     std::vector<Candidate> &candidates, size_t first, size_t end, int threads,
                     bool keepParses = false)
{
    inTasks(first, end, [&](size_t i) {
        Candidate &c = candidates[i];
        const QString text = markdown.mid(c.part.start, c.part.end - c.part.start);
        if (c.type == CMARK_NODE_NONE || c.type == CMARK_NODE_HTML_BLOCK
            || c.type == CMARK_NODE_FOOTNOTE_DEFINITION) {
            c.part.source = true;
            return;
        }
        StyledText parsed = codec.parseMarkdownUnstyled(text);
        const QString written = codec.serializeMarkdown(parsed);
        if (written != text) {
            const QString used = usedDefinitions(text, definitions);
            c.part.source = renderedMeaning(used + text) != renderedMeaning(used + written);
        }
        if (keepParses && !c.part.source)
            c.styled = std::move(parsed);
    }, threads);
    if (keepParses)
        return;
    // What outlives the check is made on this thread: memory that other threads hold for long
    // stays with them, as the top of their heaps, once it is freed.
    for (size_t i = first; i < end; ++i)
        if (Candidate &c = candidates[i]; !c.part.source)
            c.styled = codec.parseMarkdownUnstyled(markdown.mid(c.part.start, c.part.end - c.part.start));
}

// Neighbours: the codec's separators must not join or split what the original kept apart.
// The pairs within candidates [first, end).
void checkNeighbours(const QString &markdown, const MarkdownRichTextCodec &codec, const DefinitionMap &definitions,
                     std::vector<Candidate> &candidates, size_t first, size_t end, int threads)
{
    // Whether a pair comes apart when written, as its parts stand.
    const auto comesApart = [&](size_t i) {
        const Candidate &a = candidates[i];
        const Candidate &b = candidates[i + 1];
        if (a.part.source && b.part.source)
            return false;
        if (!a.part.source && !b.part.source && simpleNode(a.type) && simpleNode(b.type))
            return false;
        StyledText pair;
        std::optional<TextAttributes> lastStyle;
        appendPart(pair, pieceOf(markdown, a), lastStyle);
        appendPart(pair, pieceOf(markdown, b), lastStyle);
        const QString original = markdown.mid(a.part.start, b.part.end - a.part.start);
        const QString written = write(codec, pair);
        if (written == original)
            return false;
        const QString used = usedDefinitions(original, definitions);
        return renderedMeaning(used + original) != renderedMeaning(used + written);
    };
    const size_t pairsEnd = end > first ? end - 1 : first;
    for (int pass = 0; pass < 4; ++pass) {
        // Every pair is checked on all cores as the pass finds the parts; then, in order, a pair
        // whose part an earlier pair of this pass made source is checked again as it now stands.
        std::vector<char> wasSource(candidates.size());
        for (size_t i = first; i < end; ++i)
            wasSource[i] = candidates[i].part.source;
        std::vector<char> apart(candidates.size());
        inTasks(first, pairsEnd, [&](size_t i) { apart[i] = comesApart(i); }, threads);
        bool changed = false;
        for (size_t i = first; i < pairsEnd; ++i) {
            Candidate &a = candidates[i];
            Candidate &b = candidates[i + 1];
            const bool asFound = a.part.source == bool(wasSource[i]) && b.part.source == bool(wasSource[i + 1]);
            if (!(asFound ? apart[i] : comesApart(i)))
                continue;
            a.part.source = b.part.source = true;
            changed = true;
        }
        if (!changed)
            break;
    }
}

// Neighbouring source candidates join into one part; firstOf gets each part's first candidate.
// Candidates [first, end), appended to parts.
void joinedParts(const std::vector<Candidate> &candidates, size_t first, size_t end, QList<Part> &parts,
                 std::vector<const Candidate *> &firstOf)
{
    for (size_t i = first; i < end; ++i) {
        const Candidate &c = candidates[i];
        if (c.part.source && !parts.isEmpty() && parts.back().source) {
            parts.back().end = c.part.end;
        } else {
            parts.append(c.part);
            firstOf.push_back(&c);
        }
    }
}

// Appends parts [from, end) to shown; lastStyle: that of the line feed before the next part.
void showParts(const QString &markdown, const QList<Part> &parts, const std::vector<const Candidate *> &firstOf,
               qsizetype from, StyledText &shown, std::vector<int> *blocksPerPart,
               std::optional<TextAttributes> &lastStyle)
{
    for (qsizetype i = from; i < parts.size(); ++i) {
        const Part &part = parts[i];
        const int blocks = appendPart(
            shown,
            part.source ? sourceLines(QStringView(markdown).mid(part.start, part.end - part.start))
                        : firstOf[size_t(i)]->styled,
            lastStyle);
        if (blocksPerPart)
            blocksPerPart->push_back(blocks);
    }
}

// Where a stretch that starts at candidate first ends at least: it holds a part of the text in
// proportion to the text before it, within [chars, 4 * chars].
size_t leastStretchEnd(const std::vector<Candidate> &candidates, TopLevelCandidates &topLevel, size_t first,
                       qsizetype chars)
{
    const qsizetype least = std::clamp<qsizetype>(candidates[first].part.start / 4, chars, 4 * chars);
    size_t end = first;
    for (qsizetype sum = 0; end < topLevel.reach(end + 1) && sum < least; ++end)
        sum += candidates[end].part.end - candidates[end].part.start;
    return end;
}

// A stretch did not stand: everything is checked again as one, from what the candidates up to
// aloneEnd were alone (alone), and shown afresh. first: where the stretch started.
void splitWholeAgain(const QString &markdown, const MarkdownRichTextCodec &codec, const DefinitionMap &definitions,
                     std::vector<Candidate> &candidates, TopLevelCandidates &topLevel, const std::vector<char> &alone,
                     size_t aloneEnd, size_t first, int threads, QList<Part> &parts,
                     std::vector<const Candidate *> &firstOf, std::optional<TextAttributes> &lastStyle,
                     StyledText &shown, std::vector<int> *blocksPerPart)
{
    const size_t n = topLevel.reach(SIZE_MAX);
    for (size_t i = 0; i < aloneEnd; ++i)
        candidates[i].part.source = alone[i];
    // The parses of what was shown went with it.
    inTasks(0, first, [&](size_t i) {
        if (Candidate &c = candidates[i]; !c.part.source)
            c.styled = codec.parseMarkdownUnstyled(markdown.mid(c.part.start, c.part.end - c.part.start));
    }, threads);
    checkPartsAlone(markdown, codec, definitions, candidates, aloneEnd, n, threads, true);
    checkNeighbours(markdown, codec, definitions, candidates, 0, n, threads);
    parts.clear();
    firstOf.clear();
    joinedParts(candidates, 0, n, parts, firstOf);
    shown = StyledText();
    shown.reserve(int(markdown.size()));
    lastStyle.reset();
    if (blocksPerPart)
        blocksPerPart->clear();
    showParts(markdown, parts, firstOf, 0, shown, blocksPerPart, lastStyle);
}

// split shown stretch by stretch, each checked on all cores and shown at once. A stretch is cut
// between two paragraphs, headings or rules that its checks left without source: such a pair is
// never checked (see checkNeighbours), so nothing on one side changes the other. What lies after
// the cut is checked again with the next stretch. If its first part then turns out source after
// all, the whole is checked again as one. parseThreads: the cores that the parse of the rest
// takes meanwhile.
QList<Part> splitInStretches(const QString &markdown, const MarkdownRichTextCodec &codec,
                             const DefinitionMap &definitions, std::vector<Candidate> &candidates,
                             TopLevelCandidates &topLevel, int parseThreads, Stretches &stretches, StyledText &shown,
                             std::vector<int> *blocksPerPart)
{
    const auto checkThreads = [&] {
        return topLevel.parsed() ? stretches.threads : std::max(1, stretches.threads - parseThreads);
    };
    QList<Part> parts;
    std::vector<const Candidate *> firstOf;
    std::optional<TextAttributes> lastStyle;
    stretches.stood = true;
    const auto keeps = [&](size_t i) { return simpleNode(candidates[i].type) && !candidates[i].part.source; };
    std::vector<char> alone;
    size_t aloneEnd = 0; // checked alone up to here
    size_t first = 0;
    size_t end = 0;
    const size_t margin = stretches.margin;
    for (;;) {
        size_t n = topLevel.reach(first + 1);
        if (first >= n)
            break;
        if (end <= first)
            end = leastStretchEnd(candidates, topLevel, first, stretches.chars);
        // One more than the stretch needs: it is the last only if nothing follows.
        n = topLevel.reach(end + margin + 1);
        end = std::min(n, end + margin);
        if (end > aloneEnd) {
            alone.resize(end);
            // The parses are kept from the checks: each stretch's go once it is shown.
            checkPartsAlone(markdown, codec, definitions, candidates, aloneEnd, end, checkThreads(), true);
            for (size_t i = aloneEnd; i < end; ++i)
                alone[i] = candidates[i].part.source;
            aloneEnd = end;
        }
        for (size_t i = first; i < end; ++i)
            candidates[i].part.source = alone[i];
        checkNeighbours(markdown, codec, definitions, candidates, first, end, checkThreads());
        if (first > 0 && !keeps(first)) {
            stretches.stood = false;
            splitWholeAgain(markdown, codec, definitions, candidates, topLevel, alone, aloneEnd, first,
                            stretches.threads, parts, firstOf, lastStyle, shown, blocksPerPart);
            return parts;
        }
        size_t cut = n;
        if (end < n) {
            cut = end > first + margin ? end - margin : first;
            while (cut > first && !(keeps(cut - 1) && keeps(cut)))
                --cut;
            if (cut == first) {
                // No cut in this stretch: a longer one.
                end += std::max<size_t>(end - first, margin);
                continue;
            }
        }
        const qsizetype firstPart = parts.size();
        const int from = shown.length();
        joinedParts(candidates, first, cut, parts, firstOf);
        showParts(markdown, parts, firstOf, firstPart, shown, blocksPerPart, lastStyle);
        for (size_t i = first; i < cut; ++i)
            candidates[i].styled = StyledText();
        if (stretches.done)
            stretches.done(shown, from, cut == n);
        first = cut;
        end = 0; // the next stretch
    }
    return parts;
}

} // namespace

QList<Part> split(const QString &markdown, const MarkdownRichTextCodec &codec, StyledText *shown,
                  std::vector<int> *blocksPerPart, const QString &definitionsFrom, const DefinitionMap *known,
                  Stretches *stretches)
{
    const Lines lines(markdown);
    std::vector<Candidate> candidates;
    // Shown in stretches, the first ones are checked while the rest is still parsed, unless a
    // definition anywhere may change what a part means.
    const bool progressive = stretches && shown && !known && definitionsFrom.isEmpty()
        && !markdown.contains(QLatin1String("]:"));
    // The checks of the first stretches leave the parse of the rest the cores it takes.
    const int parseThreads = progressive ? std::max(1, (stretches->threads + 1) / 3) : 0;
    // Most parts take a few lines: reserved ahead, the vector rarely grows (which moves every part).
    candidates.reserve(size_t(lines.count()) / 2 + 1);
    TopLevelCandidates topLevel(markdown, lines, candidates, progressive, parseThreads);
    const DefinitionMap definitions =
        progressive ? DefinitionMap() : (topLevel.reach(SIZE_MAX), partDefinitions(markdown, candidates, definitionsFrom, known));
    if (shown) {
        *shown = StyledText();
        shown->reserve(int(markdown.size()));
    }
    if (stretches && shown)
        return splitInStretches(markdown, codec, definitions, candidates, topLevel, parseThreads, *stretches, *shown,
                                blocksPerPart);
    QList<Part> parts;
    std::vector<const Candidate *> firstOf;
    std::optional<TextAttributes> lastStyle;
    const size_t n = topLevel.reach(SIZE_MAX);
    checkPartsAlone(markdown, codec, definitions, candidates, 0, n, 0);
    checkNeighbours(markdown, codec, definitions, candidates, 0, n, 0);
    joinedParts(candidates, 0, n, parts, firstOf);
    if (shown)
        showParts(markdown, parts, firstOf, 0, *shown, blocksPerPart, lastStyle);
    return parts;
}

qsizetype freshBlockBefore(QStringView markdown, qsizetype at)
{
    for (qsizetype p = markdown.lastIndexOf(u'\n', std::min(at, markdown.size()) - 1); p > 0;
         p = markdown.lastIndexOf(u'\n', p - 1)) {
        if (!startsFresh(markdown.mid(p + 1)))
            continue;
        // The line before it (up to this line feed, a CR too) is blank.
        qsizetype b = p;
        while (b > 0 && (markdown[b - 1] == u' ' || markdown[b - 1] == u'\t' || markdown[b - 1] == u'\r'))
            --b;
        if (b > 0 && markdown[b - 1] == u'\n')
            return p + 1;
    }
    return -1;
}

bool mayHoldDefinition(QStringView markdown)
{
    // A definition starts a line with at most three spaces and "[": look at line starts only.
    for (qsizetype start = 0; start < markdown.size();) {
        qsizetype i = start;
        while (i < markdown.size() && i - start < 3 && markdown[i] == u' ')
            ++i;
        if (i < markdown.size() && markdown[i] == u'[')
            return true;
        const qsizetype end = markdown.indexOf(u'\n', i);
        if (end < 0)
            return false;
        start = end + 1;
    }
    return false;
}

QStringList definitionLines(QStringView markdown)
{
    QStringList out;
    if (!mayHoldDefinition(markdown) || !markdown.contains(QLatin1String("]:")))
        return out;
    // A link reference definition cannot interrupt a paragraph (there it is text that continues
    // it), and there is no definition in code or in an HTML block: follow the lines before each
    // candidate to know.
    static const QRegularExpression closesParagraph(
        QStringLiteral("^ {0,3}(#{1,6}([ \\t]|$)|([-*_][ \\t]*){3,}$|=+[ \\t]*$)"));
    qsizetype at = 0;       // the start of the next line to follow
    bool paragraph = false; // a paragraph is open: the next line may continue it
    bool html = false;      // an HTML block is open, up to a blank line
    QChar fence;            // the character of the open code fence
    auto it = definitionLine().globalMatch(markdown);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart(0);
        while (at < start) {
            qsizetype end = markdown.indexOf(u'\n', at);
            if (end < 0)
                end = markdown.size();
            const QStringView line = markdown.mid(at, end - at);
            const QStringView trimmed = line.trimmed();
            qsizetype indent = 0;
            for (const QChar c : line) {
                if (c == u' ')
                    ++indent;
                else if (c == u'\t')
                    indent += 4;
                else
                    break;
            }
            at = end + 1;
            if (!fence.isNull()) {
                if (indent < 4 && trimmed.startsWith(QString(3, fence)))
                    fence = QChar();
                continue;
            }
            if (trimmed.isEmpty()) {
                paragraph = html = false;
            } else if (html) {
                // up to a blank line
            } else if (indent < 4 && (trimmed.startsWith(QLatin1String("```")) || trimmed.startsWith(QLatin1String("~~~")))) {
                fence = trimmed[0];
                paragraph = false;
            } else if (indent >= 4 && !paragraph) {
                // indented code
            } else if (!paragraph && indent < 4 && trimmed.startsWith(u'<')) {
                html = true;
            } else if (!QStringView(u"#-*_=>+0123456789").contains(trimmed[0])) {
                paragraph = true; // text: the patterns below all start with one of those
            } else if (closesParagraph.match(line).hasMatch()) {
                // A heading, a rule or an underline; "===" with no paragraph above is text.
                paragraph = !paragraph && trimmed.startsWith(u'=');
            } else {
                // Quote and list markers with nothing after them open no paragraph.
                static const QRegularExpression markers(
                    QStringLiteral("^(?: {0,3}(?:>|[-+*]|\\d{1,9}[.)])(?=[ \\t]|$)[ \\t]*)+$"));
                paragraph = !markers.match(line).hasMatch();
            }
        }
        // A footnote definition may interrupt a paragraph; a link reference definition may not.
        const bool footnote = m.capturedView(1).startsWith(u'^');
        if (at != start || (paragraph && !footnote) || html || !fence.isNull())
            continue; // the candidate's line is followed as any other
        // A line shaped like one that cmark-gfm does not take for a definition (no valid
        // destination or title) is text that starts a paragraph.
        if (!footnote
            && !renderedMeaning(u'[' + m.captured(1) + QLatin1String("]\n\n") + m.captured(0))
                    .startsWith(QLatin1String("<p><a ")))
            continue;
        out.append(m.captured(0));
        at = m.capturedEnd(0) + 1;
    }
    return out;
}

DefinitionMap definitionMap(const QStringList &lines)
{
    DefinitionMap out;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = definitionLine().match(line);
        if (m.hasMatch()) // the line itself where it is all of it: one buffer for both
            out.insert(normalisedLabel(m.capturedView(1)), m.capturedLength(0) == line.size() ? line : m.captured(0));
    }
    return out;
}

StyledText styledText(const QString &markdown, const QList<Part> &parts, const MarkdownRichTextCodec &codec)
{
    StyledText out;
    out.reserve(int(markdown.size()));
    std::optional<TextAttributes> lastStyle;
    for (const Part &part : parts) {
        const QStringView text = QStringView(markdown).mid(part.start, part.end - part.start);
        appendPart(out, part.source ? sourceLines(text) : codec.parseMarkdownUnstyled(text.toString()), lastStyle);
    }
    return out;
}

QString roundTrip(const QString &markdown, const MarkdownRichTextCodec &codec)
{
    return write(codec, styledText(markdown, split(markdown, codec), codec));
}

std::vector<Paragraph> paragraphs(const StyledText &text)
{
    std::vector<Paragraph> out;
    const QStringView s = text.text();
    const int n = int(s.size());
    int p = 0;
    while (p < n) {
        int contentEnd = p;
        while (contentEnd < n && s[contentEnd] != u'\n' && s[contentEnd] != u'\r')
            ++contentEnd;
        // An empty paragraph takes the style of its line feed, as the writer reads it.
        const int styleAt = contentEnd > p ? p : std::min(contentEnd, n - 1);
        Paragraph paragraph{p, contentEnd, text.attributesAt(styleAt).effectiveBlockStyle()};
        paragraph.blank = MarkdownRichTextCodec::writesNothing(text, paragraph.style, p, contentEnd);
        out.push_back(std::move(paragraph));
        int end = contentEnd;
        if (end < n) {
            ++end;
            if (s[end - 1] == u'\r' && end < n && s[end] == u'\n')
                ++end;
        }
        p = end;
    }
    const bool endsWithTerminator = n == 0 || s[n - 1] == u'\n' || s[n - 1] == u'\r';
    const auto &trailing = text.trailingAttributes();
    if (endsWithTerminator && trailing && trailing->blockStyle())
        out.push_back({n, n, *trailing->blockStyle()});
    return out;
}

namespace {

ChunkGroup groupOf(const QString &style)
{
    return MarkdownSyntax::blockGroup(style);
}

// A sub-text that the codec's writer reads as exactly paragraphs [first, last].
StyledText paragraphText(const StyledText &text, const std::vector<Paragraph> &paras, size_t first, size_t last)
{
    StyledText sub = text.mid(paras[first].start, paras[last].end - paras[first].start);
    if (paras[last].start == paras[last].end) {
        TextAttributes a;
        a.setBlockStyle(paras[last].style);
        sub.setTrailingAttributes(a);
    }
    return sub;
}

} // namespace

bool continues(const Paragraph &last, ChunkKind kind, const Paragraph &p)
{
    switch (kind) {
    case ChunkKind::Source:
        return p.style == sourceStyle;
    case ChunkKind::Code:
        return p.style == last.style;
    case ChunkKind::Table:
        return p.style == QLatin1String("tableRow");
    case ChunkKind::Single:
        // A blank paragraph after a list item or a quote line (blank ones between) goes with it:
        // the writer joins what follows as if it were not there (a blank line would make a list
        // loose). Whether one follows is told by the paragraph before it alone.
        return p.blank && (last.blank || groupOf(last.style) != ChunkGroup::None);
    }
    return false;
}

void chunk(const StyledText &text, const std::vector<Paragraph> &paras, size_t first, size_t end,
           std::vector<Chunk> &out)
{
    const QStringView s = text.text();
    size_t i = first;
    while (i < end) {
        Chunk c;
        const QString &style = paras[i].style;
        if (style == sourceStyle)
            c.kind = ChunkKind::Source;
        else if (style.startsWith(QLatin1String("code:")))
            c.kind = ChunkKind::Code;
        else if (style == QLatin1String("tableHeader"))
            c.kind = ChunkKind::Table;
        else
            c.group = groupOf(style);
        size_t j = i + 1;
        while (j < end && continues(paras[j - 1], c.kind, paras[j]))
            ++j;
        c.paragraphs = int(j - i);
        c.blocks = c.paragraphs;
        for (int k = paras[i].start; k < paras[j - 1].end; ++k)
            if (s[k] == QChar(0x2029))
                ++c.blocks;
        out.push_back(c);
        i = j;
    }
}

QString chunkMarkdown(const MarkdownRichTextCodec &codec, const StyledText &text, const std::vector<Paragraph> &paras,
                      size_t first, const Chunk &c)
{
    const size_t last = first + size_t(c.paragraphs) - 1;
    if (c.kind == ChunkKind::Source)
        return text.text().mid(paras[first].start, paras[last].end - paras[first].start);
    // A chunk that is all of what was read (a key in one long paragraph) is written from it as
    // it stands: a copy would move the whole paragraph's text and runs once more.
    if (paras[first].start == 0 && paras[last].end == text.length() && paras[last].start != paras[last].end
        && !text.trailingAttributes())
        return codec.serializeMarkdown(text);
    return codec.serializeMarkdown(paragraphText(text, paras, first, last));
}

QLatin1String separator(const Chunk &before, const Chunk &after)
{
    if (before.kind == ChunkKind::Single && after.kind == ChunkKind::Single && before.group == after.group
        && before.group != ChunkGroup::None)
        return QLatin1String("\n");
    return QLatin1String("\n\n");
}

QString write(const MarkdownRichTextCodec &codec, const StyledText &text)
{
    // Source runs as they stand; each stretch between them through the codec's writer whole.
    const std::vector<Paragraph> paras = paragraphs(text);
    QString out;
    size_t i = 0;
    while (i < paras.size()) {
        const bool source = paras[i].style == sourceStyle;
        size_t j = i + 1;
        while (j < paras.size() && (paras[j].style == sourceStyle) == source)
            ++j;
        if (i > 0)
            out += QLatin1String("\n\n");
        if (source)
            out += QStringView(text.text()).mid(paras[i].start, paras[j - 1].end - paras[i].start);
        else
            out += codec.serializeMarkdown(paragraphText(text, paras, i, j - 1));
        i = j;
    }
    return out;
}

} // namespace MarkdownSourceMap

