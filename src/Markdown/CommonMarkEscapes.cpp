/*
 * Works out which characters cmark-gfm would read as markup in text the writer emits literally.
 * inlineEscapes scans one block's inline text once. It collects "_" and "~" delimiter runs with
 * their CommonMark flanking, and marks "<" and "&" that could open HTML, an autolink or a
 * reference. escapePairableRuns then picks the runs that could pair. blockStart and
 * headingClosingSequence examine whole lines, returning the index whose backslash would stop a
 * block start or a closing "#" sequence. Positions outside the view decode as a newline, so block
 * edges behave as white space.
 */
#include "CommonMarkEscapes.h"

#include <QChar>
#include <QList>

#include <algorithm>

namespace CommonMarkEscapes {

namespace {

char32_t codePointBefore(QStringView s, qsizetype i)
{
    if (i <= 0)
        return U'\n'; // the start of a block counts as white space
    // A low surrogate preceded by a high one decodes as one code point, so flanking sees a
    // character outside the BMP as a whole. An unpaired surrogate is returned as its own unit.
    if (QChar(s[i - 1]).isLowSurrogate() && i >= 2 && QChar(s[i - 2]).isHighSurrogate())
        return QChar::surrogateToUcs4(s[i - 2], s[i - 1]);
    return s[i - 1].unicode();
}

char32_t codePointAt(QStringView s, qsizetype i)
{
    // Past the end counts as white space, like the start. A run at either edge flanks as if a line
    // break were next to it.
    if (i >= s.size())
        return U'\n';
    if (QChar(s[i]).isHighSurrogate() && i + 1 < s.size() && QChar(s[i + 1]).isLowSurrogate())
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    return s[i].unicode();
}

} // namespace

bool isSpace(char32_t c)
{
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f')
        return true;
    // Beyond ASCII, only the space-separator category counts as white space. That is why U+2028 is
    // neither space nor punctuation here.
    return c >= 0x80 && QChar::category(c) == QChar::Separator_Space;
}

bool isPunctuation(char32_t c)
{
    // ASCII punctuation is the four ranges between the letters and digits: "!" to "/", ":" to "@",
    // "[" to "`" and "{" to "~".
    if (c < 0x80)
        return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`')
            || (c >= U'{' && c <= U'~');
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
        return true;
    default:
        return false;
    }
}

namespace {

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isBlank(QStringView s)
{
    for (QChar c : s)
        if (c != u' ' && c != u'\t')
            return false;
    return true;
}

// "&" followed by a named entity or a character reference and ";".
bool startsReference(QStringView s, qsizetype amp)
{
    // Numeric reference: "#", an optional "x" or "X", then 1 to 8 digits (hex digits when "x" was
    // seen) and ";". "&#123;" qualifies. "&#;" fails because no digit was read (i == digits). Nine
    // digits fail because the ninth one stands where ";" must be.
    qsizetype i = amp + 1;
    if (i < s.size() && s[i] == u'#') {
        ++i;
        const bool hex = i < s.size() && (s[i] == u'x' || s[i] == u'X');
        if (hex)
            ++i;
        const qsizetype digits = i;
        while (i < s.size() && i - digits < 8
               && (isAsciiDigit(s[i]) || (hex && ((s[i] >= u'a' && s[i] <= u'f') || (s[i] >= u'A' && s[i] <= u'F')))))
            ++i;
        return i > digits && i < s.size() && s[i] == u';';
    }
    // Named reference: a letter, then letters or digits up to 32 characters, then ";". The name is
    // not checked against any entity list, so "&foo;" counts just as "&amp;" does, and the result
    // errs towards escaping.
    if (i >= s.size() || !isAsciiLetter(s[i]))
        return false;
    const qsizetype name = i;
    while (i < s.size() && i - name < 32 && (isAsciiLetter(s[i]) || isAsciiDigit(s[i])))
        ++i;
    return i < s.size() && s[i] == u';';
}

// A character after "<" with which cmark-gfm may read a tag, a comment or an autolink.
bool mayOpenAngle(QChar c)
{
    // Only ASCII letters, digits and the listed symbols can follow "<" in a tag, comment,
    // declaration or autolink. "< " or "<3" are left alone.
    return c.unicode() < 0x80 && (isAsciiLetter(c) || isAsciiDigit(c) || QStringView(u".!#$%&'*+/=?^_`{|}~-").contains(c));
}

struct DelimiterRun {
    qsizetype start;
    qsizetype end;
    bool canOpen;
    bool canClose;
};

bool isDelimiterRow(QStringView s)
{
    // Strips the outer pipes, except a final one escaped as "\|", then requires every cell to be
    // dashes with optional colons at either end. "| --- | :-: |" passes. "| a |" fails, and so
    // does "|  |", whose only content is blank.
    s = s.trimmed();
    if (s.startsWith(u'|'))
        s = s.mid(1);
    if (s.endsWith(u'|') && !s.endsWith(QLatin1String("\\|")))
        s = s.chopped(1);
    if (s.trimmed().isEmpty())
        return false;
    for (QStringView cell : s.split(u'|')) {
        cell = cell.trimmed();
        if (cell.startsWith(u':'))
            cell = cell.mid(1);
        if (cell.endsWith(u':'))
            cell = cell.chopped(1);
        if (cell.isEmpty())
            return false;
        for (QChar c : cell)
            if (c != u'-')
                return false;
    }
    return true;
}

// Whether markdown holds a character that may need an escape at all.
bool mayNeedEscapes(QStringView markdown)
{
    // A quick pre-check: inlineEscapes only ever escapes "_", "~", "<" and "&". Text without any
    // of them returns an empty list without the full scan.
    bool interesting = false;
    for (QChar c : markdown) {
        if (c == u'_' || c == u'~' || c == u'<' || c == u'&') {
            interesting = true;
            break;
        }
    }
    return interesting;
}

// cmark-gfm judges a "*" or "_" run next to a "~" run by the character beyond
// the tildes ("x~**|a**", "*~ a*"): escaped, the tildes are plain punctuation.
// Whether the tilde run from i to j changes how such a neighbouring run flanks.
bool tildesChangeNeighbourRun(QStringView markdown, const std::function<bool(int)> &isText, qsizetype i, qsizetype j,
                              char32_t before, char32_t after)
{
    // markup(at) means a "*" or "_" that the writer put there, not written text. flanking returns
    // the CommonMark left and right flanking for a run between code points b and a.
    const qsizetype n = markdown.size();
    const auto markup = [&](qsizetype at) {
        return at >= 0 && at < n && (markdown[at] == u'*' || markdown[at] == u'_') && !isText(int(at));
    };
    const auto flanking = [](char32_t b, char32_t a) {
        const bool l = !isSpace(a) && (!isPunctuation(a) || isSpace(b) || isPunctuation(b));
        const bool r = !isSpace(b) && (!isPunctuation(b) || isSpace(a) || isPunctuation(a));
        return std::make_pair(l, r);
    };
    bool seen = false;
    // Walks back to the first character of the neighbouring run, so that its outer neighbour is
    // read. The run's flanking is then compared with "~" after it (tildes as punctuation) and with
    // the character beyond the tildes. If the two differ, the tilde escape matters.
    if (markup(i - 1)) {
        qsizetype d = i - 1;
        while (d > 0 && markdown[d - 1] == markdown[i - 1] && !isText(int(d - 1)))
            --d;
        const char32_t b = codePointBefore(markdown, d);
        seen = flanking(b, U'~') != flanking(b, after);
    }
    // The same test for a markup run that starts right after the tildes, comparing its flanking
    // with "~" before it and with the character before the tildes.
    if (!seen && markup(j)) {
        qsizetype d = j;
        while (d < n && markdown[d] == markdown[j] && !isText(int(d)))
            ++d;
        const char32_t a = codePointAt(markdown, d);
        seen = flanking(U'~', a) != flanking(before, a);
    }
    return seen;
}

// A run is escaped when some run could pair with it: an opener before a closer. Which pairs
// cmark-gfm really makes depends on more (lengths, links), so this escapes a little more.
void escapePairableRuns(const std::vector<DelimiterRun> &runs, qsizetype length, bool joinedLines,
                        std::vector<int> &out)
{
    // length 0 lets every run count, which is how underscores are passed. Otherwise only runs of
    // exactly that length count, so one-tilde and two-tilde runs are paired only among their own
    // length.
    const auto counts = [&](const DelimiterRun &r) { return length == 0 || r.end - r.start == length; };
    size_t firstOpener = runs.size(), lastCloser = 0;
    bool anyCloser = false;
    // The first pass finds the earliest run that can open and the latest that can close. The
    // second pass uses them to decide whether some opener comes before some closer.
    for (size_t a = 0; a < runs.size(); ++a) {
        if (!counts(runs[a]))
            continue;
        if (runs[a].canOpen && firstOpener == runs.size())
            firstOpener = a;
        if (runs[a].canClose) {
            lastCloser = a;
            anyCloser = true;
        }
    }
    for (size_t a = 0; a < runs.size(); ++a) {
        if (!counts(runs[a]))
            continue;
        // With runs A (opener) at index 0 and B (closer) at index 1, A is escaped because
        // lastCloser 1 > 0, and B because firstOpener 0 < 1. A closer with no opener before it is
        // left unescaped. With joinedLines, any run that can open or close is escaped, since its
        // partner may be on another line.
        const bool paired = joinedLines ? runs[a].canOpen || runs[a].canClose
                                        : (runs[a].canOpen && anyCloser && lastCloser > a)
                || (runs[a].canClose && firstOpener < a);
        if (paired)
            for (qsizetype i = runs[a].start; i < runs[a].end; ++i)
                out.push_back(int(i));
    }
}

} // namespace

std::vector<int> inlineEscapes(QStringView markdown, const std::function<bool(int)> &isText, bool joinedLines)
{
    std::vector<int> out;
    const qsizetype n = markdown.size();
    if (!mayNeedEscapes(markdown))
        return out;

    // Delimiter runs of "_" (emphasis) and "~" (strikethrough), with cmark-gfm's flanking rules.
    std::vector<DelimiterRun> underscores, tildes;
    // A "<" needs a ">" later in the block to form a tag or autolink on this line. Without one it
    // is escaped only when lines are joined, because the ">" may come on another line.
    const qsizetype lastAngle = markdown.lastIndexOf(u'>');
    for (qsizetype i = 0; i < n;) {
        const QChar c = markdown[i];
        if (c == u'_' || c == u'~') {
            qsizetype j = i;
            // A run counts only if every character in it is written text. A run that includes
            // markup the writer emitted is left alone, and none of its characters are escaped.
            bool text = true;
            while (j < n && markdown[j] == c) {
                text = text && isText(int(j));
                ++j;
            }
            if (text) {
                const char32_t before = codePointBefore(markdown, i);
                const char32_t after = codePointAt(markdown, j);
                const bool left = !isSpace(after) && (!isPunctuation(after) || isSpace(before) || isPunctuation(before));
                const bool right = !isSpace(before) && (!isPunctuation(before) || isSpace(after) || isPunctuation(after));
                // An underscore run can open only when it is left-flanking and either not
                // right-flanking or preceded by punctuation, and it closes the other way round. In
                // "snake_case" the run flanks both ways with letters on both sides, so it neither
                // opens nor closes and is not escaped.
                if (c == u'_')
                    underscores.push_back({i, j, left && (!right || isPunctuation(before)),
                                           right && (!left || isPunctuation(after))});
                else if (j - i <= 2) {
                    // Only tilde runs of one or two reach here; longer ones are never escaped. A
                    // run whose escape would change a neighbouring "*" or "_" run is escaped at
                    // once and kept out of the pairing lists, so it is not pushed twice.
                    if (tildesChangeNeighbourRun(markdown, isText, i, j, before, after)) {
                        for (qsizetype k = i; k < j; ++k)
                            out.push_back(int(k));
                    } else {
                        tildes.push_back({i, j, left, right});
                    }
                }
            }
            i = j;
            continue;
        }
        // "<" is escaped when it could open and a ">" follows, or when lines are joined. "&" is
        // escaped only before a complete reference. Both must be written text.
        if (c == u'<' && i + 1 < n && mayOpenAngle(markdown[i + 1]) && (lastAngle > i || joinedLines) && isText(int(i)))
            out.push_back(int(i));
        else if (c == u'&' && startsReference(markdown, i) && isText(int(i)))
            out.push_back(int(i));
        ++i;
    }
    // Underscore runs of any length pair with each other, while tilde runs are paired separately
    // for lengths 1 and 2.
    escapePairableRuns(underscores, 0, joinedLines, out);
    escapePairableRuns(tildes, 1, joinedLines, out);
    escapePairableRuns(tildes, 2, joinedLines, out);
    // The scan and the three pairing passes each push positions in their own order, so the result
    // is sorted into ascending positions.
    std::sort(out.begin(), out.end());
    return out;
}

int indentation(QStringView line)
{
    // A tab moves to the next multiple of four columns: after 2 spaces a tab gives 4, and after 4
    // spaces it gives 8.
    int columns = 0;
    for (QChar c : line) {
        if (c == u' ')
            ++columns;
        else if (c == u'\t')
            columns = (columns / 4 + 1) * 4;
        else
            break;
    }
    return columns;
}

int blockStart(QStringView line, Line where, bool *indentedCode)
{
    if (indentedCode)
        *indentedCode = false;
    qsizetype p = 0;
    while (p < line.size() && (line[p] == u' ' || line[p] == u'\t'))
        ++p;
    if (p == line.size())
        return -1;
    // Four or more columns: at a Start the line is indented code, which no backslash can prevent.
    // At a Continuation an indented line cannot interrupt a paragraph, so -1 is returned without
    // setting the flag.
    if (indentation(line) >= 4) {
        if (where == Line::Start && indentedCode)
            *indentedCode = true;
        return -1;
    }
    const QStringView rest = line.mid(p);
    const QChar c = rest[0];
    qsizetype run = 0;
    while (run < rest.size() && rest[run] == c)
        ++run;
    const bool spaceAfterRun = run == rest.size() || rest[run] == u' ' || rest[run] == u'\t';
    const bool continuation = where == Line::Continuation;

    // ATX heading: one to six "#" followed by a space, a tab or the end of the line. "####### x"
    // and "#x" start nothing.
    if (c == u'#' && run <= 6 && spaceAfterRun)
        return int(p);
    // A backtick fence may not contain another backtick after its run. A tilde fence has no such
    // limit.
    if ((c == u'`' && run >= 3 && !rest.mid(run).contains(u'`')) || (c == u'~' && run >= 3))
        return int(p);
    if (c == u'>')
        return int(p);
    // Thematic break: at least three of the same character, with only spaces and tabs between
    // them. "- - -" gives count 3 and returns p, so the first "-" is escaped.
    if (c == u'-' || c == u'*' || c == u'_') {
        int count = 0;
        bool rule = true;
        for (QChar d : rest) {
            if (d == c)
                ++count;
            else if (d != u' ' && d != u'\t')
                rule = false;
        }
        if (rule && count >= 3)
            return int(p);
    }
    // "===" or "---" under a paragraph line would turn it into a setext heading, so this test runs
    // only for later lines.
    if (continuation && (c == u'=' || c == u'-') && isBlank(rest.mid(run)))
        return int(p); // a setext underline
    // A single "-", "+" or "*" followed by a space, a tab or the end of the line. At a
    // Continuation, an empty item cannot interrupt a paragraph, so only an item with text after
    // the marker is reported.
    if ((c == u'-' || c == u'+' || c == u'*') && spaceAfterRun && run == 1) {
        if (!continuation || !isBlank(rest.mid(1)))
            return int(p);
    }
    // Ordered item: up to 9 digits, then "." or ")", then a space, a tab or the end. The index
    // returned is the delimiter's, so "12. x" gives p + 2 and the backslash goes before ".". At a
    // Continuation only "1." followed by text interrupts.
    if (isAsciiDigit(c)) {
        qsizetype d = 0;
        while (d < rest.size() && isAsciiDigit(rest[d]))
            ++d;
        if (d <= 9 && d < rest.size() && (rest[d] == u'.' || rest[d] == u')')
            && (d + 1 == rest.size() || rest[d + 1] == u' ' || rest[d + 1] == u'\t')) {
            if (!continuation || (rest.left(d).toInt() == 1 && !isBlank(rest.mid(d + 1))))
                return int(p + d);
        }
    }
    // "<" followed by a letter, "/", "!" or "?" may start an HTML block, so the "<" itself is
    // escaped.
    if (c == u'<' && rest.size() > 1
        && (isAsciiLetter(rest[1]) || rest[1] == u'/' || rest[1] == u'!' || rest[1] == u'?'))
        return int(p);
    // A delimiter row under a paragraph line would turn that line into a table header, so this
    // check applies only to a Continuation.
    if (continuation && isDelimiterRow(rest))
        return int(p);
    return -1;
}

int headingClosingSequence(QStringView content)
{
    // Skips trailing blanks and then the "#" run before them. "Title ##" gives 6 and "##" gives 0.
    // "C#" gives -1 because a letter, not a blank, stands before the run.
    qsizetype end = content.size();
    while (end > 0 && (content[end - 1] == u' ' || content[end - 1] == u'\t'))
        --end;
    qsizetype start = end;
    while (start > 0 && content[start - 1] == u'#')
        --start;
    if (start == end)
        return -1;
    if (start == 0 || content[start - 1] == u' ' || content[start - 1] == u'\t')
        return int(start);
    return -1;
}

} // namespace CommonMarkEscapes
