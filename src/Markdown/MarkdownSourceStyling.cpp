// The presentation of source paragraphs: Markdown shown as it stands, but readable as the rest
// of the document. Only presentation changes here; the codec's attributes, and so what is
// written, stay as they are.
#include "MarkdownRichTextCodec.h"

#include "MarkdownSourceMap.h"
#include "MarkdownSyntax.h"

#include <QHash>

#include <cstring>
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
// flags: where to mark the markers (none: only the length is wanted).
int prefixLength(QStringView line, std::vector<quint16> *flags)
{
    const auto mark = [&](int k) {
        if (flags)
            (*flags)[size_t(k)] |= Marker;
    };
    int i = leadingWhite(line);
    int end = i;
    for (;;) {
        int j = i;
        if (j < line.size() && line[j] == u'>') {
            mark(j);
            ++j;
            if (j < line.size() && line[j] == u' ')
                ++j;
        } else if (j < line.size() && (line[j] == u'-' || line[j] == u'*' || line[j] == u'+')
                   && (j + 1 == line.size() || line[j + 1] == u' ')) {
            mark(j);
            j = std::min<int>(j + 2, int(line.size()));
        } else {
            int digits = 0;
            while (j + digits < line.size() && digits < 10 && line[j + digits].isDigit())
                ++digits;
            if (digits == 0 || j + digits >= line.size() || (line[j + digits] != u'.' && line[j + digits] != u')')
                || (j + digits + 1 < line.size() && line[j + digits + 1] != u' '))
                break;
            for (int k = j; k <= j + digits; ++k)
                mark(k);
            j = std::min<int>(j + digits + 2, int(line.size()));
        }
        // A task box right after an item marker.
        if (j + 3 <= line.size() && line[j] == u'[' && line[j + 2] == u']'
            && (line[j + 1] == u' ' || line[j + 1] == u'x' || line[j + 1] == u'X')
            && (j + 3 == line.size() || line[j + 3] == u' ')) {
            for (int k = j; k < j + 3; ++k)
                mark(k);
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

// A search of the inline scan that found nothing up to the end of the line. Its outcome holds
// after an edit elsewhere as long as the edited part holds no match for it either.
enum class Sought : quint8 {
    Ticks,   // a run of exactly param backticks
    Greater, // ">"
    Bracket, // the bracket that closes an open one
    Closing, // the character param (")" or "]")
    Closer,  // a closing delimiter run of the pass
};

struct ScanFailure {
    int start;
    quint8 pass;
    Sought sought;
    int param;
    bool sameSearch(const ScanFailure &o) const { return pass == o.pass && sought == o.sought && param == o.param; }
};

// What a scan of a line leaves for the next one after an edit: the points that nothing before
// them read past (cuts), and the searches that failed.
struct ScanRecord {
    std::vector<int> cuts; // ascending
    std::vector<ScanFailure> failures;
};

// Characters whose look the scan decides from the character before them: no cut goes right
// after one.
bool joinsNext(QChar c)
{
    return c == u'*' || c == u'_' || c == u'~' || c == u'!' || c == u'`';
}

// Marks the inline Markdown of text [from, to): code spans, escapes, links, tags, emphasis.
//
// The scan may also cover a window [lo, hi) of the line only, after an edit: lo is a cut of the
// scan before the edit and the text before it is unchanged, so the scan up to lo stays as it
// was. Every read at or past hi is noted; a window whose look depends on what follows it is
// given up (scanWindow returns false), unless it is a failed search that an earlier one of the
// same kind proves to fail on what follows.
class InlineScanner {
public:
    InlineScanner(QStringView text, std::vector<quint16> &flags)
        : m_text(text)
        , m_flags(flags)
    {
    }

    void scan(int from, int to) { run(from, to, from, to); }

    // The whole of [from, to), noting cuts and failures in record.
    void scan(int from, int to, ScanRecord &record)
    {
        m_record = &record;
        run(from, to, from, to);
    }

    // The window [lo, hi) of a line whose scan covers [from, to). before: the failed searches
    // that start before lo; proven: those that start before what follows the window, which
    // therefore holds no match for them. Notes the window's cuts and failures in record.
    bool scanWindow(int from, int to, int lo, int hi, const std::vector<ScanFailure> &before,
                    const std::vector<ScanFailure> &proven, ScanRecord &record)
    {
        m_record = &record;
        m_before = &before;
        m_proven = &proven;
        return run(from, to, lo, hi);
    }

private:
    bool run(int from, int end, int lo, int hi)
    {
        m_from = from;
        m_end = end;
        m_lo = lo;
        m_hi = hi;
        if (lo >= hi)
            return true;
        m_literal.assign(size_t(hi - lo), false);
        if (m_record)
            m_visits.assign(size_t(hi - lo), 0);
        // Code spans and escapes first: nothing inside them is markup.
        const auto pass = [&](auto &&body) {
            const bool hit = m_hit;
            if (!m_abandoned && !stillFails())
                m_abandoned = true;
            m_hit = hit;
            m_reach = m_lo - 1;
            if (!m_abandoned)
                body();
            ++m_pass;
        };
        pass([&] { markCodeAndEscapes(); });
        pass([&] { markLinks(); });
        // Emphasis: strong first, then emphasis, then strikethrough, each pair within the line.
        pass([&] { pairs(u'*', 2, Strong); });
        pass([&] { pairs(u'_', 2, Strong); });
        pass([&] { pairs(u'*', 1, Emphasis); });
        pass([&] { pairs(u'_', 1, Emphasis); });
        pass([&] { pairs(u'~', 2, Strike); });
        pass([&] { pairs(u'~', 1, Strike); });
        if (m_abandoned || m_hit)
            return false;
        if (m_record) {
            for (int i = lo + 1; i < hi; ++i)
                if (m_visits[size_t(i - lo)] == m_pass && !joinsNext(m_text[i - 1]))
                    m_record->cuts.push_back(i);
        }
        return true;
    }

    // Reads character j, which the scan so far depends on.
    QChar at(int j)
    {
        if (j > m_reach)
            m_reach = j;
        return m_text[j];
    }
    // Whether j is past what the scan covers; past the window, the outcome then depends on what
    // follows it.
    bool past(int j)
    {
        if (j < m_hi)
            return false;
        if (m_hi < m_end)
            m_hit = true;
        return true;
    }
    bool lit(int i) const { return m_literal[size_t(i - m_lo)]; }
    void setLit(int i) { m_literal[size_t(i - m_lo)] = true; }
    // The main loop of a pass is at i: a cut for this pass when nothing read so far reaches it.
    void visit(int i)
    {
        if (m_record && m_reach < i)
            ++m_visits[size_t(i - m_lo)];
    }

    struct Search {
        int reach;
        bool hit;
    };
    Search beginSearch()
    {
        const Search s{m_reach, m_hit};
        m_hit = false;
        return s;
    }
    void found(const Search &s) { m_hit = m_hit || s.hit; }
    // A search from start found nothing: it depends on the rest of the line, which it notes as a
    // failure rather than as reach.
    void failed(const Search &s, int start, Sought sought, int param = 0)
    {
        m_reach = s.reach;
        const ScanFailure failure{start, quint8(m_pass), sought, param};
        // How far an open bracket looks depends on the brackets before: no earlier failure
        // proves one.
        if (m_hit && m_proven && sought != Sought::Bracket
            && std::any_of(m_proven->begin(), m_proven->end(), [&](const ScanFailure &f) { return f.sameSearch(failure); }))
            m_hit = false;
        m_hit = m_hit || s.hit;
        if (m_record)
            m_record->failures.push_back(failure);
    }

    // Whether the failed searches of this pass that start before the window still find
    // nothing in it (and so in the whole line).
    bool stillFails()
    {
        if (!m_before)
            return true;
        for (const ScanFailure &f : *m_before) {
            if (f.pass != m_pass)
                continue;
            if (windowHolds(f))
                return false;
        }
        return true;
    }
    bool windowHolds(const ScanFailure &f)
    {
        const QStringView window = m_text.mid(m_lo, m_hi - m_lo);
        switch (f.sought) {
        case Sought::Ticks:
            for (int i = m_lo; i < m_hi; ++i) {
                if (m_text[i] != u'`')
                    continue;
                int run = 1;
                while (i + run < m_hi && m_text[i + run] == u'`')
                    ++run;
                if (run == f.param)
                    return true;
                i += run - 1;
            }
            return false;
        case Sought::Greater:
            return window.contains(u'>');
        case Sought::Bracket:
            // Checked against the text before the edit too (see sourceLineWindow).
            return window.contains(u'[') || window.contains(u']');
        case Sought::Closing:
            return window.contains(QChar(char16_t(f.param)));
        case Sought::Closer:
            for (int j = m_lo; j < m_hi; ++j) {
                const int m = runAt(j, m_pairChar[m_pass]);
                if (m == 0)
                    continue;
                if (closes(j, m, m_pairChar[m_pass], m_pairCount[m_pass]))
                    return true;
                j += m - 1;
            }
            return false;
        }
        return true;
    }

    // Code spans and escapes, which are literal.
    void markCodeAndEscapes()
    {
        for (int i = m_lo; i < m_hi; ++i) {
            visit(i);
            const QChar c = at(i);
            if (c == u'\\' && !past(i + 1) && isAsciiPunctuation(at(i + 1))) {
                m_flags[size_t(i)] |= Marker;
                setLit(i);
                setLit(i + 1);
                ++i;
                continue;
            }
            if (c != u'`')
                continue;
            int ticks = 1;
            while (!past(i + ticks) && at(i + ticks) == u'`')
                ++ticks;
            const Search search = beginSearch();
            int close = -1;
            for (int j = i + ticks; !past(j);) {
                if (at(j) != u'`') {
                    ++j;
                    continue;
                }
                int run = 1;
                while (!past(j + run) && at(j + run) == u'`')
                    ++run;
                if (run == ticks) {
                    close = j;
                    break;
                }
                j += run;
            }
            if (close < 0) {
                failed(search, i, Sought::Ticks, ticks);
                i += ticks - 1;
                continue;
            }
            found(search);
            for (int k = i; k < close + ticks; ++k) {
                m_flags[size_t(k)] |= (k < i + ticks || k >= close) ? (Code | Marker) : Code;
                setLit(k);
            }
            i = close + ticks - 1;
        }
    }
    // Tags, autolinks, links and images; what marks them is literal.
    void markLinks()
    {
        for (int i = m_lo; i < m_hi; ++i) {
            visit(i);
            if (lit(i))
                continue;
            const QChar c = at(i);
            if (c == u'<') {
                const Search search = beginSearch();
                int close = -1;
                for (int j = i + 1; !past(j); ++j) {
                    if (at(j) == u'>') {
                        close = j;
                        break;
                    }
                }
                if (close < 0) {
                    failed(search, i, Sought::Greater);
                    continue;
                }
                found(search);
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
                    setLit(k);
                i = close;
            } else if (c == u'[') {
                const int close = matchingBracket(i);
                if (close < 0)
                    continue;
                const bool image = i > m_from && m_text[i - 1] == u'!' && !lit(i - 1);
                const bool footnote = i + 1 < close && m_text[i + 1] == u'^';
                int end = close; // last character of the whole link
                if (!past(close + 1) && (at(close + 1) == u'(' || at(close + 1) == u'[')) {
                    const QChar open = m_text[close + 1];
                    const QChar shut = open == u'(' ? u')' : u']';
                    const Search search = beginSearch();
                    int e = -1;
                    for (int j = close + 2; !past(j); ++j) {
                        if (at(j) == shut) {
                            e = j;
                            break;
                        }
                    }
                    if (e < 0) {
                        failed(search, i, Sought::Closing, shut.unicode());
                        continue;
                    }
                    found(search);
                    end = e;
                } else if (!footnote) {
                    continue; // "[text]" alone: too often just brackets
                }
                if (image)
                    m_flags[size_t(i - 1)] |= Marker;
                m_flags[size_t(i)] |= Marker;
                for (int k = close; k <= end; ++k) {
                    m_flags[size_t(k)] |= Marker;
                    setLit(k);
                }
                for (int k = i + 1; k < close; ++k)
                    m_flags[size_t(k)] |= footnote ? (Link | Marker) : Link;
                setLit(i);
                // The link text may hold emphasis and code: it is scanned with the rest.
                i = close;
            } else if ((c == u'h' || c == u'w') && (i == m_from || !isWordChar(m_text[i - 1]))) {
                constexpr int longest = 8; // "https://"
                past(i + longest - 1);
                at(std::min(i + longest, m_hi) - 1);
                const QStringView rest = m_text.mid(i, std::min(m_hi, m_end) - i);
                if (!rest.startsWith(u"https://") && !rest.startsWith(u"http://") && !rest.startsWith(u"www."))
                    continue;
                int e = i;
                while (!past(e) && !isWhite(at(e)) && m_text[e] != u'<')
                    ++e;
                while (e > i && QStringView(u".,:;!?*_~'\")").contains(m_text[e - 1]))
                    --e;
                for (int k = i; k < e; ++k) {
                    m_flags[size_t(k)] |= Link;
                    setLit(k);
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

    int matchingBracket(int open)
    {
        const Search search = beginSearch();
        int depth = 0;
        for (int k = open; !past(k); ++k) {
            if (lit(k) && k != open)
                continue;
            const QChar c = at(k);
            if (c == u'[') {
                ++depth;
            } else if (c == u']' && --depth == 0) {
                found(search);
                return k;
            }
        }
        failed(search, open, Sought::Bracket);
        return -1;
    }

    // The length of the run of c that starts at i (0: none starts there).
    int runAt(int i, char16_t c)
    {
        if (lit(i) || at(i) != c || (i > m_from && m_text[i - 1] == c && !lit(i - 1)))
            return 0;
        int n = 0;
        while (!past(i + n) && at(i + n) == c && !lit(i + n))
            ++n;
        return n;
    }
    // Whether the run of m at j closes a pair of count characters c.
    bool closes(int j, int m, char16_t c, int count)
    {
        return m == count && !isWhite(m_text[j - 1]) && (c != u'_' || past(j + m) || !isWordChar(at(j + m)));
    }

    // Pairs delimiter runs of exactly count characters c: an opener has no white space after it,
    // a closer none before it; "_" only at word boundaries.
    void pairs(char16_t c, int count, quint16 flag)
    {
        for (int i = m_lo; i < m_hi; ++i) {
            visit(i);
            const int n = runAt(i, c);
            if (n == 0)
                continue;
            if (n != count) {
                i += n - 1;
                continue;
            }
            const int after = i + n;
            const bool opens = !past(after) && !isWhite(at(after))
                && (c != u'_' || i == m_from || !isWordChar(m_text[i - 1]));
            if (!opens) {
                i = after - 1;
                continue;
            }
            const Search search = beginSearch();
            int close = -1;
            for (int j = after + 1; !past(j); ++j) {
                const int m = runAt(j, c);
                if (m == 0)
                    continue;
                if (closes(j, m, c, count)) {
                    close = j;
                    break;
                }
                j += m - 1;
            }
            if (close < 0) {
                failed(search, i, Sought::Closer);
                i = after - 1;
                continue;
            }
            found(search);
            for (int k = i; k < close + count; ++k) {
                const bool delimiter = k < after || k >= close;
                m_flags[size_t(k)] |= delimiter ? quint16(Marker) : flag;
                if (delimiter)
                    setLit(k);
            }
            i = close + count - 1;
        }
    }

    QStringView m_text;
    std::vector<quint16> &m_flags;
    std::vector<bool> m_literal; // from m_lo
    int m_from = 0, m_end = 0, m_lo = 0, m_hi = 0;
    int m_pass = 0;
    int m_reach = -1;  // the furthest character read since the pass's loop was at a cut
    bool m_hit = false; // something read past the window
    bool m_abandoned = false;
    ScanRecord *m_record = nullptr;
    const std::vector<ScanFailure> *m_before = nullptr;
    const std::vector<ScanFailure> *m_proven = nullptr;
    std::vector<quint8> m_visits; // from m_lo: passes whose loop was at the character at a cut
    // The delimiter and run length of each pass that pairs delimiters.
    static constexpr char16_t m_pairChar[8] = {0, 0, u'*', u'_', u'*', u'_', u'~', u'~'};
    static constexpr int m_pairCount[8] = {0, 0, 2, 2, 1, 1, 2, 1};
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
        const int prefix = prefixLength(t, nullptr);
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
        bodyFrom = prefixLength(t, &flags);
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

struct SourceLineScan {
    QString text;
    Kind kind = Kind::Prose;
    int hanging = 0;
    int bodyFrom = 0; // where the inline scan starts
    std::vector<quint16> flags;
    ScanRecord record;
};

namespace {

// The flags of a line's prefix (a list item's, a quote's), as flagLine sets them.
int flagPrefix(Kind kind, QStringView line, std::vector<quint16> &flags)
{
    if (kind != Kind::Prose)
        return 0;
    const int from = prefixLength(line, &flags);
    for (int k = 0; k < from; ++k)
        flags[size_t(k)] |= Mono;
    return from;
}

// The window of the line that an edit from old to line needs scanned again, and the scan of
// it; false when the scan of the whole line is needed.
bool rescanWindow(SourceLineScan &scan, QStringView line, int &lo, int &oldHi, int &hi)
{
    const QStringView old = scan.text;
    const int oldN = int(old.size());
    const int n = int(line.size());
    const int shorter = std::min(oldN, n);
    // Equal stretches are passed by blocks first.
    constexpr int block = 256;
    const auto same = [](const QChar *a, const QChar *b, int length) {
        return std::memcmp(a, b, size_t(length) * sizeof(QChar)) == 0;
    };
    int p0 = 0;
    while (p0 + block <= shorter && same(old.data() + p0, line.data() + p0, block))
        p0 += block;
    while (p0 < shorter && old[p0] == line[p0])
        ++p0;
    int s = 0;
    while (s + block <= shorter - p0 && same(old.data() + oldN - s - block, line.data() + n - s - block, block))
        s += block;
    while (s < shorter - p0 && old[oldN - 1 - s] == line[n - 1 - s])
        ++s;
    const int from = scan.bodyFrom;
    if (p0 < from)
        return false;
    const std::vector<int> &cuts = scan.record.cuts;
    const auto before = std::upper_bound(cuts.begin(), cuts.end(), p0);
    lo = before == cuts.begin() ? from : *(before - 1);
    // The character before the window's end is one that did not change.
    const int unchangedFrom = oldN - s;
    const auto after = std::lower_bound(cuts.begin(), cuts.end(), unchangedFrom + 1);
    oldHi = s == 0 || after == cuts.end() ? oldN : *after;
    const int delta = n - oldN;
    hi = oldHi + delta;
    std::vector<ScanFailure> earlier, proven;
    for (const ScanFailure &f : scan.record.failures) {
        if (f.start >= oldHi)
            continue;
        if (std::none_of(proven.begin(), proven.end(), [&](const ScanFailure &p) { return p.sameSearch(f); }))
            proven.push_back(f);
        if (f.start < lo) {
            // A bracket's search counts the brackets on its way, before the edit too.
            if (f.sought == Sought::Bracket) {
                const QStringView was = old.mid(lo, oldHi - lo);
                if (was.contains(u'[') || was.contains(u']'))
                    return false;
            }
            if (std::none_of(earlier.begin(), earlier.end(), [&](const ScanFailure &p) { return p.sameSearch(f); }))
                earlier.push_back(f);
        }
    }
    // The flags: those before and after the window stay, the window's are worked out again.
    std::vector<quint16> &flags = scan.flags;
    flags.erase(flags.begin() + lo, flags.begin() + oldHi);
    flags.insert(flags.begin() + lo, size_t(hi - lo), 0);
    std::fill(flags.begin(), flags.begin() + from, 0);
    flagPrefix(scan.kind, line, flags);
    ScanRecord window;
    if (!InlineScanner(line, flags).scanWindow(from, n, lo, hi, earlier, proven, window))
        return false;
    ScanRecord &record = scan.record;
    std::vector<int> newCuts;
    newCuts.reserve(record.cuts.size() + window.cuts.size());
    for (int c : record.cuts)
        if (c <= lo)
            newCuts.push_back(c);
    newCuts.insert(newCuts.end(), window.cuts.begin(), window.cuts.end());
    for (int c : record.cuts)
        if (c >= oldHi)
            newCuts.push_back(c + delta);
    record.cuts = std::move(newCuts);
    std::vector<ScanFailure> failures;
    failures.reserve(record.failures.size() + window.failures.size());
    for (const ScanFailure &f : record.failures)
        if (f.start < lo)
            failures.push_back(f);
    failures.insert(failures.end(), window.failures.begin(), window.failures.end());
    for (ScanFailure f : record.failures) {
        if (f.start >= oldHi) {
            f.start += delta;
            failures.push_back(f);
        }
    }
    record.failures = std::move(failures);
    scan.text.replace(p0, oldN - s - p0, line.data() + p0, n - s - p0);
    return true;
}

} // namespace

bool MarkdownRichTextCodec::styleSourceLine(QStringView line, std::shared_ptr<SourceLineScan> &scan,
                                            SourceLineLook &look) const
{
    const int n = int(line.size());
    std::vector<Line> lines{{0, n}};
    classifyLines(line, lines);
    const Kind kind = lines.front().kind;
    const int hanging = lines.front().hanging;
    if (kind != Kind::Prose && kind != Kind::HtmlLine)
        return false;
    // A definition line's scan starts after its destination.
    const int from = kind == Kind::Prose ? hanging : 0;
    if (from < n && line[from] == u'[' && from + 1 < n)
        return false;

    look = SourceLineLook();
    int lo = 0, oldHi = 0, hi = 0;
    const bool same = scan && scan->kind == kind && scan->hanging == hanging && scan->bodyFrom == from;
    if (same && scan->text == line) {
        look.from = look.oldTo = look.newTo = 0;
    } else if (!same || !rescanWindow(*scan, line, lo, oldHi, hi)) {
        scan = std::make_shared<SourceLineScan>();
        scan->text = line.toString();
        scan->kind = kind;
        scan->hanging = hanging;
        scan->bodyFrom = from;
        scan->flags.assign(size_t(n), 0);
        flagPrefix(kind, line, scan->flags);
        InlineScanner(line, scan->flags).scan(from, n, scan->record);
        look.whole = true;
        lo = 0;
        oldHi = 0;
        hi = n;
    }
    look.from = lo;
    look.oldTo = oldHi;
    look.newTo = hi;
    SourcePresentations presentations(*this, m_families.monospaced);
    const std::vector<quint16> &flags = scan->flags;
    for (int k = lo; k < hi;) {
        int e = k + 1;
        while (e < hi && flags[size_t(e)] == flags[size_t(k)])
            ++e;
        look.runs.emplace_back(e, presentations.get(kind, hanging, flags[size_t(k)]));
        k = e;
    }
    look.lineFeed = presentations.get(kind, hanging, 0);
    return true;
}
