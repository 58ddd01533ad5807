// Markdown to styled text: lines into blocks, each block's text through the inline parser.
#include "MarkdownRichTextCodec.h"

#include "CommonMarkEscapes.h"

#include "MarkdownSyntax.h"

#include <QHash>

#include <climits>
#include <limits>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

using namespace MarkdownSyntax;

namespace {

constexpr int notFound = INT_MAX;

// Reads the inline grammar of one block. The block is first cut into atoms (backslash escapes,
// code spans, runs of unmatched backticks and single characters) so that every closing-delimiter
// search skips escaped characters and code spans; the searches then cost O(1) through
// next-occurrence tables, which keeps a block of unmatched delimiters linear.
class InlineParser {
public:
    explicit InlineParser(StyledText &out)
        : m_out(out)
    {
    }

    void parse(QStringView text, int baseId)
    {
        m_s = text;
        const int m = int(text.size());
        bool special = false;
        for (QChar c : text) {
            const char16_t u = c.unicode();
            if (u == u'\\' || u == u'`' || u == u'[' || u == u'*' || u == u'!') {
                special = true;
                break;
            }
        }
        if (!special) {
            m_out.appendWithId(text, baseId);
            return;
        }
        prepare(m);
        run(0, m, baseId);
    }

private:
    enum Kind : quint8 { Char, Escape, Code, LiteralTicks, Inside, Escaped };

    void prepare(int m)
    {
        m_kind.assign(size_t(m) + 1, Inside);
        const bool atoms = m_s.contains(u'\\') || m_s.contains(u'`');
        m_end.assign(atoms ? size_t(m) + 1 : 0, 0);
        // Raw backtick runs by length: a code span closes at the next run of the same length.
        m_runsByLength.clear();
        for (int i = 0; i < m;) {
            if (m_s[i] != u'`') {
                ++i;
                continue;
            }
            int j = i;
            while (j < m && m_s[j] == u'`')
                ++j;
            m_runsByLength[j - i].positions.push_back(i);
            i = j;
        }
        for (int i = 0; i < m;) {
            const char16_t c = m_s[i].unicode();
            if (c == u'\\' && i + 1 < m) {
                int length = 2;
                if (m_s[i + 1].isHighSurrogate() && i + 2 < m && m_s[i + 2].isLowSurrogate())
                    length = 3;
                m_kind[i] = Escape;
                m_end[i] = i + length;
                m_kind[i + 1] = Escaped;
                i += length;
            } else if (c == u'`') {
                int n = 0;
                while (i + n < m && m_s[i + n] == u'`')
                    ++n;
                const int close = nextRunOfLength(n, i + n);
                if (close != notFound) {
                    m_kind[i] = Code;
                    m_end[i] = close + n;
                    i = close + n;
                } else {
                    m_kind[i] = LiteralTicks;
                    m_end[i] = i + n;
                    i += n;
                }
            } else {
                m_kind[i] = Char;
                ++i;
            }
        }
        auto isChar = [&](int i, char16_t c) { return i < m && m_kind[i] == Char && m_s[i] == c; };
        // Tables are only built for delimiters the block holds; an empty table finds nothing.
        bool hasBracket = false, hasParen = false, hasStar = false;
        for (QChar ch : m_s) {
            hasBracket = hasBracket || ch == u']';
            hasParen = hasParen || ch == u')';
            hasStar = hasStar || ch == u'*';
        }
        const bool links = hasBracket && hasParen;
        m_nextLinkMiddle.assign(links ? size_t(m) + 1 : 0, notFound);
        m_nextParen.assign(links ? size_t(m) + 1 : 0, notFound);
        m_nextStar1.assign(hasStar ? size_t(m) + 1 : 0, notFound);
        m_nextStar2.assign(hasStar ? size_t(m) + 1 : 0, notFound);
        m_nextStar3.assign(hasStar ? size_t(m) + 1 : 0, notFound);
        for (int i = m - 1; links && i >= 0; --i) {
            m_nextLinkMiddle[i] = isChar(i, u']') && isChar(i + 1, u'(') ? i : m_nextLinkMiddle[i + 1];
            // A destination ends at the first ")" that no backslash escapes, code spans or not:
            // the writer writes destinations as they stand.
            m_nextParen[i] = m_s[i] == u')' && m_kind[i] != Escaped ? i : m_nextParen[i + 1];
        }
        for (int i = m - 1; hasStar && i >= 0; --i) {
            const bool star = isChar(i, u'*');
            m_nextStar1[i] = star ? i : m_nextStar1[i + 1];
            m_nextStar2[i] = star && isChar(i + 1, u'*') ? i : m_nextStar2[i + 1];
            m_nextStar3[i] = star && isChar(i + 1, u'*') && isChar(i + 2, u'*') ? i : m_nextStar3[i + 1];
        }
    }

    int nextRunOfLength(int length, int from)
    {
        auto it = m_runsByLength.find(length);
        if (it == m_runsByLength.end())
            return notFound;
        // Openers are met left to right, so each list is walked once.
        auto &runs = it->second;
        while (runs.cursor < runs.positions.size() && runs.positions[runs.cursor] < from)
            ++runs.cursor;
        return runs.cursor < runs.positions.size() ? runs.positions[runs.cursor] : notFound;
    }

    static int at(const std::vector<int> &table, int i)
    {
        return i < int(table.size()) ? table[size_t(i)] : notFound;
    }

    bool isChar(int i, int to, char16_t c) const
    {
        return i < to && m_kind[size_t(i)] == Char && m_s[i] == c;
    }

    enum Derivation { MakeBold, MakeItalic, MakeBoldItalic, MakeCode };

    int derive(int id, Derivation how)
    {
        const quint64 key = (quint64(id) << 2) | quint64(how);
        auto it = m_derived.constFind(key);
        if (it != m_derived.constEnd())
            return *it;
        TextAttributes a = m_out.attributesForId(id);
        if (how == MakeBold || how == MakeBoldItalic)
            a.setBold(true);
        if (how == MakeItalic || how == MakeBoldItalic)
            a.setItalic(true);
        if (how == MakeCode)
            a.setInlineCode(true);
        const int derived = m_out.intern(a);
        m_derived.insert(key, derived);
        return derived;
    }

    void appendCode(int open, int id)
    {
        int n = 0;
        while (m_s[open + n] == u'`')
            ++n;
        const int close = m_end[size_t(open)] - n;
        QStringView content = m_s.mid(open + n, close - open - n);
        // One space on each side pads a span that starts or ends with a backtick.
        if (content.size() >= 2 && content.front() == u' ' && content.back() == u' ') {
            bool allSpaces = true;
            for (QChar c : content) {
                if (c != u' ') {
                    allSpaces = false;
                    break;
                }
            }
            if (!allSpaces)
                content = content.mid(1, content.size() - 2);
        }
        m_out.appendWithId(content, derive(id, MakeCode));
    }

    void run(int from, int to, int id)
    {
        int i = from;
        int segment = from; // start of pending plain text
        auto flush = [&] {
            if (i > segment)
                m_out.appendWithId(m_s.mid(segment, i - segment), id);
        };
        while (i < to) {
            switch (m_kind[size_t(i)]) {
            case Escape:
                flush();
                m_out.appendWithId(m_s.mid(i + 1, m_end[size_t(i)] - i - 1), id);
                i = m_end[size_t(i)];
                segment = i;
                continue;
            case Code:
                flush();
                appendCode(i, id);
                i = m_end[size_t(i)];
                segment = i;
                continue;
            case LiteralTicks:
                i = m_end[size_t(i)];
                continue;
            default:
                break;
            }
            const char16_t c = m_s[i].unicode();
            if (c == u'!' && isChar(i + 1, to, u'[')) {
                const int middle = at(m_nextLinkMiddle, i + 2);
                const int close = middle == notFound ? notFound : at(m_nextParen, middle + 2);
                if (middle != notFound && middle + 1 < to && close < to) {
                    flush();
                    appendImage(m_s.mid(i + 2, middle - i - 2), m_s.mid(middle + 2, close - middle - 2), id);
                    i = close + 1;
                    segment = i;
                    continue;
                }
            } else if (c == u'[') {
                const int middle = at(m_nextLinkMiddle, i + 1);
                const int close = middle == notFound ? notFound : at(m_nextParen, middle + 2);
                if (middle != notFound && middle + 1 < to && close < to) {
                    flush();
                    TextAttributes a = m_out.attributesForId(id);
                    a.setLinkDestination(m_s.mid(middle + 2, close - middle - 2).toString());
                    run(i + 1, middle, m_out.intern(a));
                    i = close + 1;
                    segment = i;
                    continue;
                }
            } else if (c == u'*') {
                // An emphasis span needs a closing delimiter and something between the two:
                // a delimiter without a partner stays text ("2**n" reads as written).
                if (isChar(i + 1, to, u'*') && isChar(i + 2, to, u'*')) {
                    const int close = at(m_nextStar3, i + 3);
                    if (close != notFound && close + 3 <= to && close > i + 3) {
                        flush();
                        run(i + 3, close, derive(id, MakeBoldItalic));
                        i = close + 3;
                        segment = i;
                        continue;
                    }
                }
                if (isChar(i + 1, to, u'*')) {
                    const int close = at(m_nextStar2, i + 2);
                    if (close != notFound && close + 2 <= to && close > i + 2) {
                        flush();
                        run(i + 2, close, derive(id, MakeBold));
                        i = close + 2;
                        segment = i;
                        continue;
                    }
                }
                const int close = at(m_nextStar1, i + 1);
                if (close != notFound && close + 1 <= to && close > i + 1) {
                    flush();
                    run(i + 1, close, derive(id, MakeItalic));
                    i = close + 1;
                    segment = i;
                    continue;
                }
            }
            ++i;
        }
        flush();
    }

    void appendImage(QStringView rawAlt, QStringView source, int id)
    {
        QString alt;
        alt.reserve(rawAlt.size());
        for (qsizetype k = 0; k < rawAlt.size(); ++k) {
            // A backslash before ASCII punctuation stands for it, as in any text.
            if (rawAlt[k] == u'\\' && k + 1 < rawAlt.size() && rawAlt[k + 1].unicode() < 0x80
                && CommonMarkEscapes::isPunctuation(rawAlt[k + 1].unicode()))
                ++k;
            alt.append(rawAlt[k]);
        }
        TextAttributes a = m_out.attributesForId(id);
        a.setImageSource(source.toString());
        a.setImageAlt(alt);
        m_out.appendWithId(QString(MarkdownRichTextCodec::imagePlaceholderPrefix + alt), m_out.intern(a));
    }

    struct Runs {
        std::vector<int> positions;
        size_t cursor = 0;
    };

    StyledText &m_out;
    QStringView m_s;
    std::vector<quint8> m_kind;
    std::vector<int> m_end;
    std::vector<int> m_nextLinkMiddle, m_nextParen, m_nextStar1, m_nextStar2, m_nextStar3;
    std::unordered_map<int, Runs> m_runsByLength;
    QHash<quint64, int> m_derived;
};

// In a table row "\|" stands for a pipe wherever it is, code spans and destinations included:
// the writer escapes every pipe of a row.
QString unescapedPipes(QStringView row)
{
    QString out;
    out.reserve(row.size());
    for (qsizetype i = 0; i < row.size(); ++i) {
        if (row[i] == u'\\' && i + 1 < row.size() && row[i + 1] == u'|')
            ++i;
        out.append(row[i]);
    }
    return out;
}

// Appends blocks to the styled text: marker, content, and the line feed that separates it from
// the next block, all carrying the block's style.
class Assembler {
public:
    explicit Assembler(StyledText &out)
        : m_out(out)
        , m_inline(out)
    {
    }

    void add(const QString &style, const QString &marker, QStringView content, bool inlineParsed)
    {
        const int id = styleId(style);
        const int beforeSeparator = m_out.length();
        const bool wasStarted = m_started;
        if (m_started)
            m_out.appendWithId(u"\n", m_previousId);
        m_started = true;
        const int before = m_out.length();
        if (!marker.isEmpty())
            m_out.appendWithId(marker, markerId(style));
        if (!inlineParsed)
            m_out.appendWithId(content, id);
        else if (style.startsWith(QLatin1String("table")))
            m_inline.parse(unescapedPipes(content), id);
        else
            m_inline.parse(content, id);
        if (m_out.length() == before && inlineParsed && style == QLatin1String("paragraph")) {
            // A paragraph that shows nothing ("[](u)") is no block: written back it would vanish.
            m_out.truncate(beforeSeparator);
            m_started = wasStarted;
            return;
        }
        m_lastEmpty = m_out.length() == before;
        m_previousId = id;
    }

    void finish()
    {
        // A last block without characters keeps its style beside the text.
        if (m_started && m_lastEmpty)
            m_out.setTrailingAttributes(m_out.attributesForId(m_previousId));
    }

private:
    int styleId(const QString &style)
    {
        auto it = m_styleIds.constFind(style);
        if (it != m_styleIds.constEnd())
            return *it;
        TextAttributes a;
        a.setBlockStyle(style);
        return *m_styleIds.insert(style, m_out.intern(a));
    }
    int markerId(const QString &style)
    {
        auto it = m_markerIds.constFind(style);
        if (it != m_markerIds.constEnd())
            return *it;
        TextAttributes a;
        a.setBlockStyle(style);
        a.setGeneratedMarker(true);
        return *m_markerIds.insert(style, m_out.intern(a));
    }

    StyledText &m_out;
    InlineParser m_inline;
    QHash<QString, int> m_styleIds;
    QHash<QString, int> m_markerIds;
    bool m_started = false;
    bool m_lastEmpty = false;
    int m_previousId = 0;
};

QString joinedCells(QStringView line)
{
    const QList<QStringView> cells = tableCells(line);
    QString joined;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i > 0)
            joined.append(u'\t');
        joined.append(cells[i]);
    }
    return joined;
}

// The lines of markdown, its CR LF and CR line ends read as LF (normalized holds the copy then).
std::vector<QStringView> sourceLines(const QString &markdown, QString &normalized)
{
    QStringView source = markdown;
    if (markdown.contains(u'\r')) {
        normalized = markdown;
        normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        normalized.replace(u'\r', u'\n');
        source = normalized;
    }
    std::vector<QStringView> lines;
    for (qsizetype start = 0;;) {
        const qsizetype end = source.indexOf(u'\n', start);
        if (end < 0) {
            lines.push_back(source.mid(start));
            break;
        }
        lines.push_back(source.mid(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The fenced code block opening at line i; returns the line after it.
size_t addFencedCode(const std::vector<QStringView> &lines, size_t i, QStringView trim, Assembler &assembler)
{
    const QString noMarker;
    const size_t n = lines.size();
    const QString style = QStringLiteral("code:") + trimmed(trim.mid(3)).toString();
    size_t j = i + 1;
    bool any = false;
    while (j < n && !startsFence(trimmed(lines[j]))) {
        assembler.add(style, noMarker, lines[j], false);
        any = true;
        ++j;
    }
    if (!any)
        assembler.add(style, noMarker, QStringView(), false);
    return j < n ? j + 1 : j;
}

// The table whose header is line i; returns the line after it.
size_t addTable(const std::vector<QStringView> &lines, size_t i, Assembler &assembler)
{
    const QString noMarker;
    const size_t n = lines.size();
    static const QString header = QStringLiteral("tableHeader");
    static const QString row = QStringLiteral("tableRow");
    assembler.add(header, noMarker, joinedCells(lines[i]), true);
    size_t j = i + 2;
    while (j < n && lines[j].contains(u'|') && tableCells(lines[j]).size() >= 2) {
        assembler.add(row, noMarker, joinedCells(lines[j]), true);
        ++j;
    }
    return j;
}

// A paragraph: following lines join it until a blank line or the start of another block.
// Returns the line after it.
size_t addParagraph(const std::vector<QStringView> &lines, size_t i, Assembler &assembler)
{
    const QString noMarker;
    const size_t n = lines.size();
    const QStringView raw = lines[i];
    QString joined;
    bool isJoined = false;
    size_t j = i + 1;
    while (j < n) {
        const QStringView line = lines[j];
        const QStringView lineTrim = trimmed(line);
        if (lineTrim.isEmpty() || isBlockStart(line, j + 1 < n ? &lines[j + 1] : nullptr))
            break;
        if (!isJoined) {
            joined = raw.toString();
            isJoined = true;
        }
        if (joined.endsWith(QLatin1String("  "))) {
            joined.chop(2);
            joined.append(QChar(MarkdownRichTextCodec::hardLineBreak));
            joined.append(line);
        } else {
            // Leading white space goes; trailing stays, so that two spaces at the end of a
            // joined line still make a hard break with the line after it.
            joined.append(u' ');
            joined.append(line.mid(leadingWhite(line)));
        }
        ++j;
    }
    static const QString paragraph = QStringLiteral("paragraph");
    assembler.add(paragraph, noMarker, isJoined ? QStringView(joined) : raw, true);
    return j;
}

} // namespace

StyledText MarkdownRichTextCodec::parseMarkdown(const QString &markdown) const
{
    StyledText text = parseMarkdownUnstyled(markdown);
    applyStyles(text);
    return text;
}

StyledText MarkdownRichTextCodec::parseMarkdownUnstyled(const QString &markdown) const
{
    QString normalized;
    const std::vector<QStringView> lines = sourceLines(markdown, normalized);
    const QStringView source = normalized.isNull() ? QStringView(markdown) : QStringView(normalized);

    StyledText out;
    out.reserve(int(source.size()));
    Assembler assembler(out);
    const QString noMarker;
    const size_t n = lines.size();
    size_t i = 0;
    // The number of the next item of an open numbered list: Markdown counts on from the first
    // item's number, whatever the later items say ("1. a" "1. b" shows 1 and 2).
    std::optional<qint64> nextNumber;
    while (i < n) {
        const QStringView raw = lines[i];
        const QStringView trim = trimmed(raw);
        const QStringView *next = i + 1 < n ? &lines[i + 1] : nullptr;
        if (trim.isEmpty()) {
            ++i;
            continue;
        }
        const std::optional<qint64> counted = std::exchange(nextNumber, std::nullopt);
        if (startsFence(trim)) {
            i = addFencedCode(lines, i, trim, assembler);
            continue;
        }
        if (isTableStart(raw, next)) {
            i = addTable(lines, i, assembler);
            continue;
        }
        if (auto heading = parseHeading(raw)) {
            assembler.add(QStringLiteral("heading:") + QString::number(heading->level), noMarker, heading->content,
                           true);
            ++i;
            continue;
        }
        if (isHorizontalRule(trim)) {
            assembler.add(QStringLiteral("horizontalRule"), noMarker, ruleText, false);
            ++i;
            continue;
        }
        if (auto task = parseTask(raw)) {
            // A task's text may start on the next line, indented as the item's paragraph.
            QStringView content = task->content;
            if (trimmed(content).isEmpty() && next && leadingWhite(*next) >= 2 && !trimmed(*next).isEmpty()) {
                content = next->mid(leadingWhite(*next));
                ++i;
            }
            assembler.add(task->checked ? QStringLiteral("task:1") : QStringLiteral("task:0"),
                           task->checked ? doneTaskMarker : openTaskMarker, content, true);
            ++i;
            continue;
        }
        if (auto numbered = parseNumbered(raw)) {
            const qint64 number = counted.value_or(numbered->number);
            nextNumber = number < std::numeric_limits<qint64>::max() ? number + 1 : number;
            assembler.add(QStringLiteral("numbered:") + QString::number(number), numberMarker(number),
                           numbered->content, true);
            ++i;
            continue;
        }
        if (startsBullet(raw)) {
            static const QString bullet = QStringLiteral("bullet");
            assembler.add(bullet, bulletMarker, raw.mid(2), true);
            ++i;
            continue;
        }
        if (startsQuote(raw)) {
            static const QString quote = QStringLiteral("quote");
            assembler.add(quote, noMarker, raw.mid(2), true);
            ++i;
            continue;
        }
        i = addParagraph(lines, i, assembler);
    }
    assembler.finish();
    return out;
}
