// The presentation of source paragraphs: Markdown shown as it stands, but readable as the rest
// of the document. Only presentation changes here; the codec's attributes, and so what is
// written, stay as they are.
#include "MarkdownRichTextCodec.h"

#include "MarkdownSourceMap.h"
#include "MarkdownSyntax.h"

#include <QHash>

#include <memory>
#include <vector>

namespace {

using namespace MarkdownSyntax;

// What a character of a source line is shown as; the flags combine.
enum Flag : quint16 {
    Marker = 1 << 0,    // Markdown punctuation: dimmed
    Strong = 1 << 1,
    Emphasis = 1 << 2,
    Strike = 1 << 3,
    Code = 1 << 4,      // inline code
    Link = 1 << 5,      // link text, autolinks, footnote references
    Html = 1 << 6,      // tags
    Mono = 1 << 7,      // monospaced without code colours (list indentation, tables)
};

// The kind of a whole line; it decides the line's font and paragraph layout.
enum class Kind : quint8 { Prose, Heading1, Heading2, Heading3, Heading4, CodeLine, Fence, HtmlLine, TableLine, Rule };

struct Line {
    int start = 0; // into the styled text
    int end = 0;   // before its line feed
    Kind kind = Kind::Prose;
    int hanging = 0; // characters of list or quote prefix, shown monospaced
};

bool isAsciiPunctuation(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x80 && std::ispunct(int(u));
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber();
}

int headingLevel(Kind kind)
{
    switch (kind) {
    case Kind::Heading1:
        return 1;
    case Kind::Heading2:
        return 2;
    case Kind::Heading3:
        return 3;
    case Kind::Heading4:
        return 4;
    default:
        return 0;
    }
}

Kind headingKind(int level)
{
    return level <= 1 ? Kind::Heading1 : level == 2 ? Kind::Heading2 : level == 3 ? Kind::Heading3 : Kind::Heading4;
}

// A list item's, quote's or task's prefix: white space, markers and the space after them.
int prefixLength(QStringView line, std::vector<quint16> &flags)
{
    int i = leadingWhite(line);
    int end = i;
    for (;;) {
        int j = i;
        if (j < line.size() && line[j] == u'>') {
            flags[size_t(j)] |= Marker;
            ++j;
            if (j < line.size() && line[j] == u' ')
                ++j;
        } else if (j < line.size() && (line[j] == u'-' || line[j] == u'*' || line[j] == u'+')
                   && (j + 1 == line.size() || line[j + 1] == u' ')) {
            flags[size_t(j)] |= Marker;
            j = std::min<int>(j + 2, int(line.size()));
        } else {
            int digits = 0;
            while (j + digits < line.size() && digits < 10 && line[j + digits].isDigit())
                ++digits;
            if (digits == 0 || j + digits >= line.size() || (line[j + digits] != u'.' && line[j + digits] != u')')
                || (j + digits + 1 < line.size() && line[j + digits + 1] != u' '))
                break;
            for (int k = j; k <= j + digits; ++k)
                flags[size_t(k)] |= Marker;
            j = std::min<int>(j + digits + 2, int(line.size()));
        }
        // A task box right after an item marker.
        if (j + 3 <= line.size() && line[j] == u'[' && line[j + 2] == u']'
            && (line[j + 1] == u' ' || line[j + 1] == u'x' || line[j + 1] == u'X')
            && (j + 3 == line.size() || line[j + 3] == u' ')) {
            for (int k = j; k < j + 3; ++k)
                flags[size_t(k)] |= Marker;
            j = std::min<int>(j + 4, int(line.size()));
        }
        end = j;
        // Nested prefixes ("> - item"): white space between them.
        while (j < line.size() && line[j] == u' ')
            ++j;
        if (j == i || j >= line.size())
            break;
        i = j;
    }
    return end;
}

// Marks the inline Markdown of text [from, to): code spans, escapes, links, tags, emphasis.
class InlineScanner {
public:
    InlineScanner(QStringView text, std::vector<quint16> &flags)
        : m_text(text)
        , m_flags(flags)
    {
    }

    void scan(int from, int to)
    {
        // Code spans and escapes first: nothing inside them is markup.
        std::vector<bool> literal(size_t(to - from), false);
        markCodeAndEscapes(from, to, literal);
        markLinks(from, to, literal);
        // Emphasis: strong first, then emphasis, then strikethrough, each pair within the line.
        pairs(from, to, literal, u'*', 2, Strong);
        pairs(from, to, literal, u'_', 2, Strong);
        pairs(from, to, literal, u'*', 1, Emphasis);
        pairs(from, to, literal, u'_', 1, Emphasis);
        pairs(from, to, literal, u'~', 2, Strike);
        pairs(from, to, literal, u'~', 1, Strike);
    }

private:
    // Code spans and escapes, which are literal.
    void markCodeAndEscapes(int from, int to, std::vector<bool> &literal)
    {
        for (int i = from; i < to; ++i) {
            const QChar c = m_text[i];
            if (c == u'\\' && i + 1 < to && isAsciiPunctuation(m_text[i + 1])) {
                m_flags[size_t(i)] |= Marker;
                literal[size_t(i - from)] = literal[size_t(i + 1 - from)] = true;
                ++i;
                continue;
            }
            if (c != u'`')
                continue;
            int ticks = 1;
            while (i + ticks < to && m_text[i + ticks] == u'`')
                ++ticks;
            int close = -1;
            for (int j = i + ticks; j < to;) {
                if (m_text[j] != u'`') {
                    ++j;
                    continue;
                }
                int run = 1;
                while (j + run < to && m_text[j + run] == u'`')
                    ++run;
                if (run == ticks) {
                    close = j;
                    break;
                }
                j += run;
            }
            if (close < 0) {
                i += ticks - 1;
                continue;
            }
            for (int k = i; k < close + ticks; ++k) {
                m_flags[size_t(k)] |= (k < i + ticks || k >= close) ? (Code | Marker) : Code;
                literal[size_t(k - from)] = true;
            }
            i = close + ticks - 1;
        }
    }

    // Tags, autolinks, links and images; what marks them is literal.
    void markLinks(int from, int to, std::vector<bool> &literal)
    {
        auto lit = [&](int i) -> bool { return literal[size_t(i - from)]; };
        for (int i = from; i < to; ++i) {
            if (lit(i))
                continue;
            const QChar c = m_text[i];
            if (c == u'<') {
                const int close = int(m_text.indexOf(u'>', i + 1));
                if (close < 0 || close >= to)
                    continue;
                const QStringView inside = m_text.mid(i + 1, close - i - 1);
                if (isAutolink(inside)) {
                    m_flags[size_t(i)] |= Marker;
                    m_flags[size_t(close)] |= Marker;
                    for (int k = i + 1; k < close; ++k)
                        m_flags[size_t(k)] |= Link;
                } else if (isTag(inside)) {
                    for (int k = i; k <= close; ++k)
                        m_flags[size_t(k)] |= Html;
                } else {
                    continue;
                }
                for (int k = i; k <= close; ++k)
                    literal[size_t(k - from)] = true;
                i = close;
            } else if (c == u'[') {
                const int close = matchingBracket(i, to, literal, from);
                if (close < 0)
                    continue;
                const bool image = i > from && m_text[i - 1] == u'!' && !lit(i - 1);
                const bool footnote = i + 1 < close && m_text[i + 1] == u'^';
                int end = close; // last character of the whole link
                if (close + 1 < to && (m_text[close + 1] == u'(' || m_text[close + 1] == u'[')) {
                    const QChar open = m_text[close + 1];
                    const QChar shut = open == u'(' ? u')' : u']';
                    const int e = int(m_text.indexOf(shut, close + 2));
                    if (e < 0 || e >= to)
                        continue;
                    end = e;
                } else if (!footnote) {
                    continue; // "[text]" alone: too often just brackets
                }
                if (image)
                    m_flags[size_t(i - 1)] |= Marker;
                m_flags[size_t(i)] |= Marker;
                for (int k = close; k <= end; ++k) {
                    m_flags[size_t(k)] |= Marker;
                    literal[size_t(k - from)] = true;
                }
                for (int k = i + 1; k < close; ++k)
                    m_flags[size_t(k)] |= footnote ? (Link | Marker) : Link;
                literal[size_t(i - from)] = true;
                // The link text may hold emphasis and code: it is scanned with the rest.
                i = close;
            } else if ((c == u'h' || c == u'w') && (i == from || !isWordChar(m_text[i - 1]))) {
                const QStringView rest = m_text.mid(i, to - i);
                if (!rest.startsWith(u"https://") && !rest.startsWith(u"http://") && !rest.startsWith(u"www."))
                    continue;
                int e = i;
                while (e < to && !isWhite(m_text[e]) && m_text[e] != u'<')
                    ++e;
                while (e > i && QStringView(u".,:;!?*_~'\")").contains(m_text[e - 1]))
                    --e;
                for (int k = i; k < e; ++k) {
                    m_flags[size_t(k)] |= Link;
                    literal[size_t(k - from)] = true;
                }
                i = e - 1;
            }
        }
    }

    static bool isAutolink(QStringView inside)
    {
        if (inside.contains(u' '))
            return false;
        const qsizetype colon = inside.indexOf(u':');
        if (colon >= 2 && colon <= 32) {
            for (qsizetype k = 0; k < colon; ++k)
                if (!inside[k].isLetterOrNumber() && inside[k] != u'+' && inside[k] != u'.' && inside[k] != u'-')
                    return false;
            return true;
        }
        return inside.contains(u'@') && !inside.startsWith(u'@');
    }

    static bool isTag(QStringView inside)
    {
        int k = 0;
        if (inside.startsWith(u'/'))
            k = 1;
        else if (inside.startsWith(u'!') || inside.startsWith(u'?'))
            return true;
        if (k >= inside.size() || !inside[k].isLetter() || inside[k].unicode() >= 0x80)
            return false;
        while (k < inside.size() && (inside[k].isLetterOrNumber() || inside[k] == u'-'))
            ++k;
        return k == inside.size() || isWhite(inside[k]) || inside[k] == u'/';
    }

    int matchingBracket(int open, int to, const std::vector<bool> &literal, int from) const
    {
        int depth = 0;
        for (int k = open; k < to; ++k) {
            if (literal[size_t(k - from)] && k != open)
                continue;
            if (m_text[k] == u'[')
                ++depth;
            else if (m_text[k] == u']' && --depth == 0)
                return k;
        }
        return -1;
    }

    // Pairs delimiter runs of exactly count characters c: an opener has no white space after it,
    // a closer none before it; "_" only at word boundaries.
    void pairs(int from, int to, std::vector<bool> &literal, char16_t c, int count, quint16 flag)
    {
        auto lit = [&](int i) -> bool { return literal[size_t(i - from)]; };
        auto runAt = [&](int i) {
            if (lit(i) || m_text[i] != c || (i > from && m_text[i - 1] == c && !lit(i - 1)))
                return 0;
            int n = 0;
            while (i + n < to && m_text[i + n] == c && !lit(i + n))
                ++n;
            return n;
        };
        for (int i = from; i < to; ++i) {
            const int n = runAt(i);
            if (n == 0)
                continue;
            if (n != count) {
                i += n - 1;
                continue;
            }
            const int after = i + n;
            const bool opens = after < to && !isWhite(m_text[after])
                && (c != u'_' || i == from || !isWordChar(m_text[i - 1]));
            if (!opens) {
                i = after - 1;
                continue;
            }
            int close = -1;
            for (int j = after + 1; j < to; ++j) {
                const int m = runAt(j);
                if (m == 0)
                    continue;
                if (m == count && !isWhite(m_text[j - 1])
                    && (c != u'_' || j + m >= to || !isWordChar(m_text[j + m]))) {
                    close = j;
                    break;
                }
                j += m - 1;
            }
            if (close < 0) {
                i = after - 1;
                continue;
            }
            for (int k = i; k < close + count; ++k) {
                const bool delimiter = k < after || k >= close;
                m_flags[size_t(k)] |= delimiter ? quint16(Marker) : flag;
                if (delimiter)
                    literal[size_t(k - from)] = true;
            }
            i = close + count - 1;
        }
    }

    QStringView m_text;
    std::vector<quint16> &m_flags;
};

bool isSetextUnderline(QStringView trimmedLine, QChar c)
{
    if (trimmedLine.isEmpty())
        return false;
    for (QChar x : trimmedLine)
        if (x != c)
            return false;
    return true;
}

bool fenceCloses(QStringView trimmedLine, QChar c, int length)
{
    int n = 0;
    while (n < trimmedLine.size() && trimmedLine[n] == c)
        ++n;
    return n >= length && trimmed(trimmedLine.mid(n)).isEmpty();
}

// The source paragraphs' lines, in runs of neighbours.
std::vector<std::vector<Line>> sourceLineRuns(const StyledText &text)
{
    const QString &s = text.text();
    const int n = text.length();
    std::vector<std::vector<Line>> parts;
    bool inPart = false;
    for (int p = 0; p <= n;) {
        int end = int(s.indexOf(u'\n', p));
        if (end < 0)
            end = n;
        const TextAttributes *a = p < n ? &text.attributesAt(p)
            : text.trailingAttributes() ? &*text.trailingAttributes()
                                        : nullptr;
        const bool source = a && a->blockStyle() == MarkdownSourceMap::sourceStyle;
        if (source && p < n) {
            if (!inPart)
                parts.emplace_back();
            parts.back().push_back({p, end});
        }
        inPart = source && p < n;
        if (end >= n)
            break;
        p = end + 1;
    }
    return parts;
}

// One presentation per line kind, hanging indent and flags.
class SourcePresentations {
public:
    SourcePresentations(const MarkdownRichTextCodec &codec, const QString &monospacedFamily)
        : m_codec(codec)
        , m_monospaced(monospacedFamily)
        , m_monoSize(std::max(10, qRound(codec.fontSize() - 1)))
    {
    }

    std::shared_ptr<const TextPresentation> get(Kind kind, int hanging, quint16 flags)
    {
        const quint64 key = (quint64(kind) << 40) | (quint64(quint32(hanging)) << 16) | flags;
        if (auto it = m_presentations.constFind(key); it != m_presentations.constEnd())
            return *it;
        return *m_presentations.insert(key, make(kind, hanging, flags));
    }

private:
    std::shared_ptr<const TextPresentation> make(Kind kind, int hanging, quint16 flags) const
    {
        const CodecPalette &palette = m_codec.palette();
        const int monoSize = m_monoSize;
        auto p = std::make_shared<TextPresentation>();
        const int level = headingLevel(kind);
        const bool code = kind == Kind::CodeLine || kind == Kind::Fence || kind == Kind::HtmlLine
            || kind == Kind::TableLine;
        // Line layout: prose as the document's lines, code as code; a list item's wrapped lines
        // start under its text.
        ParagraphStyle &para = p->paragraph;
        if (level > 0) {
            para.lineSpacing = 6;
            para.paragraphSpacingBefore = level <= 2 ? 10 : 6;
            para.paragraphSpacing = 4;
        } else if (code) {
            para.lineSpacing = 5;
        } else {
            para.lineSpacing = 6;
            para.paragraphSpacing = 3;
        }
        if (hanging > 0 && !code) {
            para.headIndent = std::round(hanging * monoSize * 0.6);
            para.firstLineHeadIndent = 0;
        }
        CodecFont font = level > 0 ? m_codec.baseFont(QStringLiteral("heading:") + QString::number(level))
                                   : m_codec.baseFont(QStringLiteral("paragraph"));
        if (code || (flags & (Code | Mono | Html)))
            font = {m_monospaced, monoSize, 400, false};
        if (flags & Strong)
            font.weight = 700;
        if (flags & Emphasis)
            font.italic = true;
        p->foreground = palette.text;
        if (kind == Kind::Rule || kind == Kind::Fence || (flags & (Marker | Html)))
            p->foreground = palette.secondaryLabel;
        else if (flags & Link)
            p->foreground = palette.link;
        if ((flags & Code) && !(flags & Marker)) {
            p->foreground = palette.orange;
            p->background = palette.quaternaryLabel;
        }
        p->strikethrough = (flags & Strike) && !(flags & Marker);
        p->font = font;
        return p;
    }

    const MarkdownRichTextCodec &m_codec;
    QString m_monospaced;
    int m_monoSize;
    QHash<quint64, std::shared_ptr<const TextPresentation>> m_presentations;
};

// A setext underline: the prose lines above it become its heading.
bool markSetextHeading(QStringView s, std::vector<Line> &lines, size_t l, QStringView t, QStringView trim)
{
    const Line *previous = l > 0 ? &lines[l - 1] : nullptr;
    const bool afterProse = previous && previous->kind == Kind::Prose && previous->hanging == 0
        && previous->end > previous->start
        && !trimmed(s.mid(previous->start, previous->end - previous->start)).isEmpty();
    if (!(afterProse && leadingWhite(t) < 4
          && (isSetextUnderline(trim, u'=') || isSetextUnderline(trim, u'-'))))
        return false;
    // The paragraph above is a heading; this line its underline.
    const Kind heading = trim[0] == u'=' ? Kind::Heading1 : Kind::Heading2;
    for (size_t k = l; k-- > 0;) {
        Line &above = lines[k];
        if (above.kind != Kind::Prose || above.hanging > 0
            || trimmed(s.mid(above.start, above.end - above.start)).isEmpty())
            break;
        above.kind = heading;
    }
    lines[l].kind = Kind::Rule;
    return true;
}

// Line kinds, top to bottom: fences and HTML blocks hold what follows them.
void classifyLines(QStringView s, std::vector<Line> &lines)
{
    bool inFence = false;
    QChar fenceChar;
    int fenceLength = 0;
    bool inHtml = false;
    for (size_t l = 0; l < lines.size(); ++l) {
        Line &line = lines[l];
        const QStringView t = s.mid(line.start, line.end - line.start);
        const QStringView trim = trimmed(t);
        if (inFence) {
            line.kind = fenceCloses(trim, fenceChar, fenceLength) ? Kind::Fence : Kind::CodeLine;
            inFence = line.kind == Kind::CodeLine;
            continue;
        }
        if (trim.isEmpty()) {
            inHtml = false;
            continue;
        }
        // Inside a list item the fence follows the item's prefix.
        std::vector<quint16> scratch(size_t(t.size()), 0);
        const int prefix = prefixLength(t, scratch);
        const QStringView body = trimmed(t.mid(prefix));
        if (body.startsWith(u"```") || body.startsWith(u"~~~")) {
            line.kind = Kind::Fence;
            fenceChar = body[0];
            fenceLength = 0;
            while (fenceLength < body.size() && body[fenceLength] == fenceChar)
                ++fenceLength;
            inFence = true;
            continue;
        }
        if (inHtml || (trim.startsWith(u'<') && trim.size() > 1
                       && (trim[1].isLetter() || trim[1] == u'/' || trim[1] == u'!'))) {
            line.kind = Kind::HtmlLine;
            inHtml = true;
            continue;
        }
        if (auto heading = parseHeading(QStringView(trim))) {
            line.kind = headingKind(heading->level);
            continue;
        }
        if (markSetextHeading(s, lines, l, t, trim))
            continue;
        const Line *previous = l > 0 ? &lines[l - 1] : nullptr;
        if (isHorizontalRule(trim)) {
            line.kind = Kind::Rule;
            continue;
        }
        if (isTableSeparator(t) && previous && t.contains(u'|')) {
            line.kind = Kind::TableLine;
            for (size_t k = l; k-- > 0 && lines[k].kind == Kind::Prose
                               && s.mid(lines[k].start, lines[k].end - lines[k].start).contains(u'|');)
                lines[k].kind = Kind::TableLine;
            continue;
        }
        if (previous && previous->kind == Kind::TableLine && t.contains(u'|')) {
            line.kind = Kind::TableLine;
            continue;
        }
        line.kind = Kind::Prose;
        line.hanging = prefix;
    }
}

// A heading's text between "## " and an optional closing run of hashes.
void flagHeadingLine(QStringView t, std::vector<quint16> &flags, int from)
{
    const int length = int(t.size());
    // "## Title ##": the hashes on either side.
    while (from < length && (t[from] == u'#' || t[from] == u' '))
        flags[size_t(from++)] |= Marker;
    int to = length;
    while (to > from && (t[to - 1] == u'#' || t[to - 1] == u' '))
        --to;
    if (to < length && t[to] == u' ')
        for (int k = to; k < length; ++k)
            flags[size_t(k)] |= Marker;
    InlineScanner(t, flags).scan(from, to);
}

// A definition: "[label]: destination" or "[^note]: text".
void flagDefinitionLine(QStringView t, std::vector<quint16> &flags, int from)
{
    const int length = int(t.size());
    const int close = int(t.indexOf(u"]:", from));
    if (close > from) {
        for (int k = from; k <= close + 1; ++k)
            flags[size_t(k)] |= Marker;
        if (t[from + 1] != u'^') {
            int k = close + 2;
            while (k < length && isWhite(t[k]))
                ++k;
            while (k < length && !isWhite(t[k]))
                flags[size_t(k++)] |= Link;
            InlineScanner(t, flags).scan(k, length);
        } else {
            InlineScanner(t, flags).scan(close + 2, length);
        }
    } else {
        InlineScanner(t, flags).scan(from, length);
    }
}

// The flags of each character of one line of the given kind.
void flagLine(Kind kind, QStringView t, std::vector<quint16> &flags)
{
    const int length = int(t.size());
    flags.assign(size_t(length), 0);
    int bodyFrom = 0;
    switch (kind) {
    case Kind::CodeLine:
        break;
    case Kind::Fence:
    case Kind::Rule:
        std::fill(flags.begin(), flags.end(), quint16(Marker));
        break;
    case Kind::HtmlLine:
        InlineScanner(t, flags).scan(0, length);
        break;
    case Kind::TableLine:
        for (int k = 0; k < length; ++k)
            if (t[k] == u'|' && (k == 0 || t[k - 1] != u'\\'))
                flags[size_t(k)] |= Marker;
        InlineScanner(t, flags).scan(0, length);
        break;
    default: {
        bodyFrom = prefixLength(t, flags);
        for (int k = 0; k < bodyFrom; ++k)
            flags[size_t(k)] |= Mono;
        int from = bodyFrom;
        if (headingLevel(kind) > 0 && from < length && t[from] == u'#')
            flagHeadingLine(t, flags, from);
        else if (from < length && t[from] == u'[' && from + 1 < length)
            flagDefinitionLine(t, flags, from);
        else
            InlineScanner(t, flags).scan(from, length);
        break;
    }
    }
}

struct Shown {
    int start;
    int end;
    std::shared_ptr<const TextPresentation> presentation;
};

// Runs of equal presentation over one line, its line feed included.
void appendShownRuns(const Line &line, const std::vector<quint16> &flags, int n,
                     SourcePresentations &presentations, std::vector<Shown> &shown)
{
    const int length = line.end - line.start;
    const int hanging = line.hanging;
    int k = 0;
    while (k < length) {
        int e = k + 1;
        while (e < length && flags[size_t(e)] == flags[size_t(k)])
            ++e;
        shown.push_back({line.start + k, line.start + e, presentations.get(line.kind, hanging, flags[size_t(k)])});
        k = e;
    }
    // The line feed goes with the line's layout.
    if (line.end < n)
        shown.push_back({line.end, line.end + 1, presentations.get(line.kind, hanging, 0)});
}

// One pass over the runs: the codec's attributes stay, the presentation is replaced.
void applyShown(StyledText &text, const std::vector<Shown> &shown)
{
    const QString &s = text.text();
    const int n = text.length();
    StyledText out;
    out.reserve(n);
    size_t next = 0;
    text.forEachRun(0, n, [&](int start, int end, const TextAttributes &a) {
        int at = start;
        while (at < end) {
            while (next < shown.size() && shown[next].end <= at)
                ++next;
            if (next < shown.size() && shown[next].start <= at) {
                const int stop = std::min(end, shown[next].end);
                TextAttributes styled = a;
                styled.setPresentation(shown[next].presentation);
                out.append(QStringView(s).mid(at, stop - at), styled);
                at = stop;
            } else {
                const int stop = next < shown.size() ? std::min(end, shown[next].start) : end;
                out.append(QStringView(s).mid(at, stop - at), a);
                at = stop;
            }
        }
    });
    out.setTrailingAttributes(text.trailingAttributes());
    text = std::move(out);
}

} // namespace

void MarkdownRichTextCodec::styleSource(StyledText &text) const
{
    const QString &s = text.text();
    const int n = text.length();
    std::vector<std::vector<Line>> parts = sourceLineRuns(text);
    if (parts.empty())
        return;

    SourcePresentations presentations(*this, m_families.monospaced);
    std::vector<Shown> shown;
    std::vector<quint16> flags;
    for (std::vector<Line> &lines : parts) {
        classifyLines(s, lines);
        // Characters: flags per line, then runs of equal presentation.
        for (const Line &line : lines) {
            flagLine(line.kind, QStringView(s).mid(line.start, line.end - line.start), flags);
            appendShownRuns(line, flags, n, presentations, shown);
        }
    }
    applyShown(text, shown);
}
