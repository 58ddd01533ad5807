#include "LongParagraphMap.h"

#include "MarkdownRichTextCodec.h"
#include "NormalFormStore.h"

#include "Foundation/ParallelWork.h"

#include <algorithm>

namespace {

constexpr int pieceLength = 4096;
// A piece whose Markdown differs alone (a "_" that pairs with one further on) is joined with the
// next, up to this length.
constexpr int joinedLength = 64 * 1024;
// How far from an edit line breaks, piece edges and references must be.
constexpr int margin = 64;

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Written as themselves in text, links and code spans, and no delimiter, reference or markup.
bool ordinary(QChar c)
{
    return c.isLetterOrNumber() || c == u' ';
}

// Beside an edit: flanks no delimiter run and opens nothing.
bool plainNeighbour(QChar c)
{
    return ordinary(c) || QStringView(u",.;:?!'\"()").contains(c);
}

bool cutsPlain(const TextAttributes &a)
{
    return !a.bold() && !a.italic() && !a.inlineCode() && !a.generatedMarker() && !a.linkDestination()
        && !a.imageSource();
}

} // namespace

std::optional<LongParagraphMap> LongParagraphMap::make(const MarkdownRichTextCodec &codec, const MarkdownFileForm &form,
                                                       const StyledText &text, QStringView markdown)
{
    const QStringView s = text.text();
    const int n = int(s.size());
    if (n < minimumLength || text.trailingAttributes())
        return std::nullopt;
    // Cuts between two ASCII letters of plain text: no run's markup, no escape and no line start there.
    std::vector<int> cuts{0};
    for (int i = pieceLength; i < n - margin; ++i) {
        if (!isAsciiLetter(s[i - 1]) || !isAsciiLetter(s[i]))
            continue;
        const TextAttributes &a = text.attributesAt(i);
        if (!cutsPlain(a) || !(text.attributesAt(i - 1) == a))
            continue;
        cuts.push_back(i);
        i += pieceLength - 1;
    }
    cuts.push_back(n);
    const size_t count = cuts.size() - 1;
    std::vector<Piece> pieces(count);
    std::vector<QString> written(count);
    parallelFor(qsizetype(count), [&](qsizetype k) {
        pieces[size_t(k)].text = text.mid(cuts[size_t(k)], cuts[size_t(k) + 1] - cuts[size_t(k)]);
        written[size_t(k)] = form.apply(codec.serializeMarkdown(pieces[size_t(k)].text));
    });
    LongParagraphMap map;
    map.m_length = n;
    int at = 0;
    for (size_t k = 0; k < count;) {
        Piece piece = std::move(pieces[k]);
        QString md = std::move(written[k]);
        size_t next = k + 1;
        while (markdown.mid(at, md.size()) != md || (next == count && at + md.size() != markdown.size())) {
            if (next == count || piece.text.length() > joinedLength)
                return std::nullopt;
            piece.text.append(pieces[next++].text);
            md = form.apply(codec.serializeMarkdown(piece.text));
        }
        piece.markdownLength = int(md.size());
        at += piece.markdownLength;
        map.m_pieces.push_back(std::move(piece));
        k = next;
    }
    map.m_markdownLength = at;
    return map;
}

std::optional<LongParagraphMap::Edit> LongParagraphMap::edit(const MarkdownRichTextCodec &codec,
                                                             const MarkdownFileForm &form, int position, int removed,
                                                             QStringView inserted,
                                                             const std::function<QString(int, int)> &markdownAt)
{
    if (position < 0 || removed < 0 || position + removed > m_length || removed > margin || inserted.size() > margin
        || (removed == 0 && inserted.isEmpty()))
        return std::nullopt;
    size_t k = 0;
    int start = 0, markdownStart = 0;
    while (k + 1 < m_pieces.size() && position >= start + m_pieces[k].text.length()) {
        start += m_pieces[k].text.length();
        markdownStart += m_pieces[k].markdownLength;
        ++k;
    }
    Piece &piece = m_pieces[k];
    const QStringView s = piece.text.text();
    const int n = int(s.size());
    const int lo = position - start;
    const int hi = lo + removed;
    if (lo < margin || hi > n)
        return std::nullopt;
    const bool atEnd = k + 1 == m_pieces.size() && hi == n;
    if (!atEnd && n - hi < margin)
        return std::nullopt;
    const QChar before = s[lo - 1];
    const TextAttributes attributes = piece.text.attributesAt(lo - 1);
    if (!plainNeighbour(before) || !std::all_of(inserted.begin(), inserted.end(), ordinary))
        return std::nullopt;
    for (int i = lo; i < hi; ++i)
        if (!ordinary(s[i]) || !(piece.text.attributesAt(i) == attributes))
            return std::nullopt;
    if (atEnd) {
        // Spaces at the end of a paragraph are not written as they stand.
        if (!before.isLetterOrNumber() || inserted.contains(u' '))
            return std::nullopt;
    } else if (!plainNeighbour(s[hi])) {
        return std::nullopt;
    }
    // Line starts and ends (hard breaks) stay far away, and the line keeps a letter: what it
    // could start or be (a list item, a rule, a table's delimiter row) does not change.
    const QStringView left = s.mid(lo - margin, margin);
    if (left.contains(QChar(MarkdownRichTextCodec::hardLineBreak))
        || s.mid(hi, margin).contains(QChar(MarkdownRichTextCodec::hardLineBreak))
        || std::none_of(left.begin(), left.end(), [](QChar c) { return c.isLetterOrNumber(); }))
        return std::nullopt;
    // No reference ("&amp;", "&#35;") that the edit could make or break.
    for (int i = lo - 1; i >= lo - 40; --i) {
        if (s[i] == u'&')
            return std::nullopt;
        if (!(isAsciiLetter(s[i]) || s[i].isDigit() || s[i] == u'#'))
            break;
    }
    StyledText text = piece.text;
    text.replace(lo, removed, inserted.toString(), attributes);
    const QString written = form.apply(codec.serializeMarkdown(text));
    const QString old = markdownAt(markdownStart, piece.markdownLength);
    const MarkdownEdit change = markdownDifference(old, written, markdownStart);
    const QString removedMarkdown = old.mid(change.position - markdownStart, change.removed);
    const QString insertedMarkdown = change.inserted.toString();
    // Only the characters themselves: any markup or escape that came or went is the whole
    // paragraph's to write.
    if (!std::all_of(removedMarkdown.begin(), removedMarkdown.end(), ordinary)
        || !std::all_of(insertedMarkdown.begin(), insertedMarkdown.end(), ordinary)
        || change.removed - int(insertedMarkdown.size()) != removed - int(inserted.size()))
        return std::nullopt;
    piece.text = std::move(text);
    piece.markdownLength = int(written.size());
    m_length += int(inserted.size()) - removed;
    m_markdownLength += int(insertedMarkdown.size()) - change.removed;
    return Edit{change.position, change.removed, insertedMarkdown};
}
