/*
 * Splits both texts into lines and walks them together while lines match. At each mismatch it
 * looks for the nearest pair of positions where both texts go on alike for a couple of lines, and
 * records the skipped stretches as one LineChange. Line ranges become character ranges that
 * include the lines' endings. narrowToCharacters then trims the shared start and end off each
 * change.
 */
#include "LineChanges.h"

#include <algorithm>

namespace {

bool isLineEnd(QChar c)
{
    return c == u'\n' || c == QChar::ParagraphSeparator;
}

// A line as offsets into its text. Only the last line has ended false, since nothing ends it.
struct Line {
    int start = 0;
    int length = 0; // without its end
    bool ended = false;
};

std::vector<Line> linesOf(QStringView text)
{
    std::vector<Line> lines;
    int start = 0;
    const int n = int(text.size());
    // Runs up to i == n so the text's tail always makes a line. For example, "a\n" gives
    // {0,1,ended} and {2,0,not ended}, and an empty text gives one empty line.
    for (int i = 0; i <= n; ++i) {
        if (i < n && !isLineEnd(text[i]))
            continue;
        lines.push_back({start, i - start, i < n});
        start = i + 1;
    }
    return lines;
}

} // namespace

std::vector<LineChange> lineChanges(QStringView before, QStringView after)
{
    const std::vector<Line> a = linesOf(before);
    const std::vector<Line> b = linesOf(after);
    // Endings are compared by ended alone, so '\n' and U+2029 count as equal. The length check
    // spares the string compare for most differing lines.
    const auto same = [&](size_t i, size_t j) {
        const Line &x = a[i];
        const Line &y = b[j];
        return x.ended == y.ended && x.length == y.length
            && before.mid(x.start, x.length) == after.mid(y.start, y.length);
    };
    // Lines i, j and the few after them are the same (or the texts end): a place to go on from.
    constexpr size_t confirm = 2;
    // With confirm = 2, lines (i, j) and (i+1, j+1) must match. Both texts ending together also
    // counts, but one ending first does not.
    const auto resumes = [&](size_t i, size_t j) {
        for (size_t k = 0; k < confirm; ++k) {
            if (i + k >= a.size() || j + k >= b.size())
                return i + k >= a.size() && j + k >= b.size();
            if (!same(i + k, j + k))
                return false;
        }
        return true;
    };
    // An index past the last line maps to the text's size, so a change can reach the very end.
    const auto startOf = [](const std::vector<Line> &lines, size_t i, QStringView text) {
        return i < lines.size() ? lines[i].start : int(text.size());
    };
    std::vector<LineChange> changes;
    // Turns line ranges [i0, i1) and [j0, j1) into character ranges, endings included.
    const auto add = [&](size_t i0, size_t i1, size_t j0, size_t j1) {
        const int from = startOf(a, i0, before);
        const int to = startOf(a, i1, before);
        const int newFrom = startOf(b, j0, after);
        const int newTo = startOf(b, j1, after);
        changes.push_back({from, to - from, newFrom, newTo - newFrom});
    };
    // d counts the lines skipped in both texts together. Trying d = 1 up to 48 finds the match
    // with the fewest skipped lines. For equal d, k starting at 0 prefers skipping lines of after
    // over lines of before.
    constexpr size_t window = 48;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (same(i, j)) {
            ++i;
            ++j;
            continue;
        }
        // The nearest place where both go on alike, counting lines skipped in both.
        bool found = false;
        for (size_t d = 1; d <= window && !found; ++d) {
            for (size_t k = 0; k <= d && !found; ++k) {
                const size_t ni = i + k, nj = j + d - k;
                // A candidate past either end is skipped. Both exactly at the end makes the rest
                // of both texts the change.
                if (ni > a.size() || nj > b.size())
                    continue;
                if ((ni == a.size() && nj == b.size()) || (ni < a.size() && nj < b.size() && resumes(ni, nj))) {
                    add(i, ni, j, nj);
                    i = ni;
                    j = nj;
                    found = true;
                }
            }
        }
        // Nothing resumes within the window, so everything left in both texts becomes one change.
        if (!found) {
            add(i, a.size(), j, b.size());
            return changes;
        }
    }
    // One text ran out of lines first, so what remains of the other is one removal or insertion.
    if (i < a.size() || j < b.size())
        add(i, a.size(), j, b.size());
    return changes;
}

// For example, "abc\n" against "aXc\n" gives prefix 1 and suffix 2, leaving one character removed
// and one inserted at offset 1. Because the suffix scan stops at common - prefix, prefix and
// suffix never overlap.
void narrowToCharacters(std::vector<LineChange> &changes, QStringView before, QStringView after)
{
    for (LineChange &change : changes) {
        const QStringView from = before.mid(change.before, change.removed);
        const QStringView to = after.mid(change.after, change.inserted);
        const qsizetype common = std::min(from.size(), to.size());
        qsizetype prefix = 0;
        while (prefix < common && from[prefix] == to[prefix])
            ++prefix;
        // When the two differ only in the low half of a pair, stepping back keeps the high half
        // inside the change.
        if (prefix > 0 && from[prefix - 1].isHighSurrogate())
            --prefix;
        qsizetype suffix = 0;
        while (suffix < common - prefix && from[from.size() - 1 - suffix] == to[to.size() - 1 - suffix])
            ++suffix;
        // from[from.size() - suffix] is the suffix's first unit. If it is a low surrogate, it goes
        // back into the change with its high half.
        if (suffix > 0 && from[from.size() - suffix].isLowSurrogate())
            --suffix;
        change.before += int(prefix);
        change.after += int(prefix);
        change.removed -= int(prefix + suffix);
        change.inserted -= int(prefix + suffix);
    }
}
