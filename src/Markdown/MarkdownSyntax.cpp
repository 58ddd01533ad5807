/*
 * Recognises, one line at a time, the openings of Markdown blocks: headings, bullets, task and
 * numbered items, quotes, code fences, horizontal rules and tables. Results are views into the
 * given line, not copies. isBlockStart joins every recogniser into one test. Table detection also
 * needs the following line, passed as a pointer that may be null. Helpers trim by the header's
 * isWhite, parse a signed 64-bit integer, map a block style to its group and find the line-ended
 * paragraph around an index.
 */
#include "MarkdownSyntax.h"

#include <limits>

namespace MarkdownSyntax {

// Task and numbered styles carry a suffix after the colon, so only their prefix is matched.
BlockGroup blockGroup(const QString &style)
{
    if (style == QLatin1String("bullet") || style.startsWith(QLatin1String("numbered:"))
        || style.startsWith(QLatin1String("task:")))
        return BlockGroup::List;
    if (style == QLatin1String("quote"))
        return BlockGroup::Quote;
    return BlockGroup::None;
}

int leadingWhite(QStringView text)
{
    int i = 0;
    while (i < text.size() && isWhite(text[i]))
        ++i;
    return i;
}

QStringView trimmed(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isWhite(text[start]))
        ++start;
    while (end > start && isWhite(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

std::optional<qint64> parseInteger(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // A sign with no digits, or empty text, is not a number.
    if (i == text.size())
        return std::nullopt;
    // Accumulate negatively so that the minimum value fits.
    qint64 value = 0;
    constexpr qint64 minimum = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Checked before value * 10 - digit: value is never positive, so it must stay at or above
        // (min + digit) / 10. With value -922337203685477580 and digit 9 the bound is
        // -922337203685477579, so the result would overflow and is refused. Digit 8 passes and
        // yields exactly the minimum.
        if (value < (minimum + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" reaches the minimum, but its negation does not fit, so only
        // "-9223372036854775808" keeps it.
        if (value == minimum)
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<Heading> parseHeading(QStringView line)
{
    int count = 0;
    while (count < line.size() && line[count] == u'#')
        ++count;
    // One to six '#' must be followed by a space: "#" and "#title" fail. The content starts after
    // that one space, so "## A" gives level 2 and content "A".
    if (count < 1 || count > 6 || count >= line.size() || line[count] != u' ')
        return std::nullopt;
    return Heading{count, line.mid(count + 1)};
}

std::optional<Task> parseTask(QStringView line)
{
    // The shortest task is "- [ ] " (six characters) with empty content; bullet, space, bracket,
    // mark, bracket and space sit at fixed positions.
    if (line.size() < 6)
        return std::nullopt;
    const char16_t bullet = line[0].unicode();
    if ((bullet != u'-' && bullet != u'*' && bullet != u'+') || line[1] != u' ' || line[2] != u'['
        || line[4] != u']' || line[5] != u' ')
        return std::nullopt;
    const char16_t mark = line[3].unicode();
    if (mark == u' ')
        return Task{false, line.mid(6)};
    if (mark == u'x' || mark == u'X')
        return Task{true, line.mid(6)};
    return std::nullopt;
}

std::optional<Numbered> parseNumbered(QStringView line)
{
    if (line.isEmpty())
        return std::nullopt;
    const char16_t first = line[0].unicode();
    // A cheap rejection before searching for the first dot, whose left side must then parse whole:
    // "-3. x" gives -3 with content "x", while "1.5. x" fails because its first dot is not
    // followed by a space.
    if (!(first == u'+' || first == u'-' || (first >= u'0' && first <= u'9')))
        return std::nullopt;
    const qsizetype dot = line.indexOf(u'.');
    if (dot <= 0 || dot + 1 >= line.size() || line[dot + 1] != u' ')
        return std::nullopt;
    const auto number = parseInteger(line.left(dot));
    if (!number)
        return std::nullopt;
    return Numbered{*number, line.mid(dot + 2)};
}

bool startsBullet(QStringView line)
{
    return line.size() >= 2 && line[1] == u' ' && (line[0] == u'-' || line[0] == u'*' || line[0] == u'+');
}

bool startsQuote(QStringView line)
{
    return line.size() >= 2 && line[0] == u'>' && line[1] == u' ';
}

bool startsFence(QStringView trimmedLine)
{
    if (!trimmedLine.startsWith(u"```"))
        return false;
    // A backtick after the fence's run makes it a code span's opening instead.
    qsizetype run = 3;
    while (run < trimmedLine.size() && trimmedLine[run] == u'`')
        ++run;
    // "```js" opens a fence, while "``` x`" does not.
    return !trimmedLine.mid(run).contains(u'`');
}

bool isHorizontalRule(QStringView trimmedLine)
{
    QChar repeated;
    int count = 0;
    for (QChar c : trimmedLine) {
        if (c == u' ')
            continue;
        // Spaces are skipped anywhere, and the first other character picks the one to repeat. "- -
        // -" and "***" are rules; "-*-" and "--" are not.
        if (count == 0) {
            if (c != u'-' && c != u'*' && c != u'_')
                return false;
            repeated = c;
        } else if (c != repeated) {
            return false;
        }
        ++count;
    }
    return count >= 3;
}

QList<QStringView> tableCells(QStringView line)
{
    QStringView rest = trimmed(line);
    if (rest.startsWith(u'|'))
        rest = rest.mid(1);
    if (rest.endsWith(u'|'))
        rest.chop(1);
    QList<QStringView> cells;
    qsizetype start = 0;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        // A pipe after a backslash stays in the cell. Outer pipes were dropped first, so "| a | b
        // |" gives "a" and "b".
        if (rest[i] == u'|' && (i == 0 || rest[i - 1] != u'\\')) {
            cells.append(trimmed(rest.mid(start, i - start)));
            start = i + 1;
        }
    }
    // The last cell is always appended, so even an empty line gives one empty cell.
    cells.append(trimmed(rest.mid(start)));
    return cells;
}

bool isTableSeparator(QStringView line)
{
    // Cheap rejection: a separator holds only these characters and white space.
    for (QChar c : line) {
        if (c != u'-' && c != u'|' && c != u':' && !isWhite(c))
            return false;
    }
    const QList<QStringView> cells = tableCells(line);
    if (cells.isEmpty())
        return false;
    for (QStringView cell : cells) {
        int dashes = 0;
        for (QChar c : trimmed(cell)) {
            if (c == u':')
                continue;
            if (c != u'-')
                return false;
            ++dashes;
        }
        // Each cell needs three dashes, not counting alignment colons: "|:---|---:|" passes and
        // "|--|" fails. An empty line fails here with its one empty cell.
        if (dashes < 3)
            return false;
    }
    return true;
}

bool isTableStart(QStringView line, const QStringView *next)
{
    if (!next || !line.contains(u'|') || !isTableSeparator(*next))
        return false;
    // A header of at least two cells: "a | b" over "--- | ---" starts a table, "| a |" does not.
    return tableCells(line).size() >= 2;
}

bool isBlockStart(QStringView line, const QStringView *next)
{
    const QStringView trim = trimmed(line);
    // Fence and rule tests take the trimmed line, the others the line as it is, so an indented "-
    // x" is no bullet here.
    return startsFence(trim) || parseHeading(line) || parseTask(line) || parseNumbered(line) || startsBullet(line)
        || startsQuote(line) || isHorizontalRule(trim) || isTableStart(line, next);
}

Range paragraphAt(QStringView text, int index)
{
    // The LF of a CR LF pair belongs to the paragraph that the CR ends.
    if (index > 0 && index < text.size() && text[index] == u'\n' && text[index - 1] == u'\r')
        --index;
    // Walks back to just after the previous CR or LF and forward to the next one. The end then
    // takes its line end, both characters of a CR LF: in "ab\r\ncd", index 3 moves to 2 and gives
    // {0, 4}.
    int start = index;
    while (start > 0 && text[start - 1] != u'\n' && text[start - 1] != u'\r')
        --start;
    int end = index;
    while (end < text.size() && text[end] != u'\n' && text[end] != u'\r')
        ++end;
    if (end < text.size()) {
        ++end;
        if (text[end - 1] == u'\r' && end < text.size() && text[end] == u'\n')
            ++end;
    }
    return {start, end};
}

} // namespace MarkdownSyntax
