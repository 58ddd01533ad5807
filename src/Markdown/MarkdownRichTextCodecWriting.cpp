// Styled text to Markdown, paragraph by paragraph, reading only the codec's attributes.
#include "MarkdownRichTextCodec.h"

#include "CommonMarkEscapes.h"
#include "MarkdownSourceMap.h"
#include "MarkdownSyntax.h"

#include <algorithm>
#include <vector>

using namespace MarkdownSyntax;

namespace {

// How a run writes U+2028.
enum class Breaks {
    Hard,    // two spaces and a line feed (paragraphs, selections)
    Literal, // the character itself: a block that is one line in Markdown must stay one line
    Marked,  // a bare line feed, decided later by the paragraph writer
};

// What the paragraph writer needs to know about the lines that hard breaks start.
// Joining neighbouring runs edits the end of what is written, once per join: those edits move
// only the positions at the end (breaks are ascending; a range is found through the furthest
// point of the ranges before it), so writing a paragraph stays linear in its runs.
struct LineTracker {
    std::vector<int> breaks; // positions of marked line feeds, ascending
    // Escaped ordinary text, where a backslash may go; add them with addRange.
    std::vector<std::pair<int, int>> textRanges;
    std::vector<int> reach; // reach[i]: the furthest point of textRanges[0..i]

    void addRange(int start, int end)
    {
        textRanges.emplace_back(start, end);
        const int furthest = std::max(start, end);
        reach.push_back(reach.empty() ? furthest : std::max(reach.back(), furthest));
    }
    void extendLastRange()
    {
        textRanges.back().second += 1;
        updateReach(textRanges.size() - 1);
    }
    bool isText(int position) const
    {
        for (const auto &[start, end] : textRanges)
            if (position >= start && position < end)
                return true;
        return false;
    }
    std::vector<char> textMask(int length) const
    {
        std::vector<char> mask(size_t(length), 0);
        for (const auto &[start, end] : textRanges)
            for (int i = std::max(start, 0); i < std::min(end, length); ++i)
                mask[size_t(i)] = 1;
        return mask;
    }
    // Puts a backslash before each of positions (ascending) in out; what is tracked moves along.
    void insertBackslashes(QString &out, const std::vector<int> &positions)
    {
        if (positions.empty())
            return;
        QString escaped;
        escaped.reserve(out.size() + qsizetype(positions.size()));
        int from = 0;
        for (int p : positions) {
            escaped.append(QStringView(out).mid(from, p - from));
            escaped.append(u'\\');
            from = p;
        }
        escaped.append(QStringView(out).mid(from));
        out = escaped;
        const auto shift = [&](int p, bool inclusive) {
            const auto it = inclusive ? std::upper_bound(positions.begin(), positions.end(), p)
                                      : std::lower_bound(positions.begin(), positions.end(), p);
            return p + int(it - positions.begin());
        };
        for (int &b : breaks)
            b = shift(b, true);
        for (auto &[start, end] : textRanges) {
            start = shift(start, true);
            end = shift(end, false);
        }
        updateReach(0);
    }
    // Removes [at, at + count) of out, which holds no text.
    void removeAt(int at, int count)
    {
        moveFrom(at, [&](int &b) { b -= count; },
                 [&](int &start, int &end) {
                     if (start >= at)
                         start = std::max(at, start - count);
                     if (end > at)
                         end = std::max(at, end - count);
                 });
    }
    // [at, at + oldLength) of out, which holds no text nor break, became newLength long.
    void replaced(int at, int oldLength, int newLength)
    {
        const auto move = [&](int &p) {
            if (p >= at + oldLength)
                p += newLength - oldLength;
            else if (p > at)
                p = at;
        };
        moveFrom(at, move, [&](int &start, int &end) {
            move(start);
            move(end);
        });
    }
    // A character was inserted into out at at.
    void insertedAt(int at)
    {
        moveFrom(at, [](int &b) { ++b; },
                 [&](int &start, int &end) {
                     if (start > at)
                         ++start;
                     if (end > at)
                         ++end;
                 });
    }
    // Removes the first count characters of out.
    void dropPrefix(QString &out, int count)
    {
        out.remove(0, count);
        for (int &b : breaks)
            b -= count;
        for (auto &[start, end] : textRanges) {
            start = std::max(0, start - count);
            end = std::max(0, end - count);
        }
        updateReach(0);
    }

private:
    // Applies moveBreak to the breaks at or after at and moveRange to every range that may
    // reach at; those entirely before at stay as they are.
    template <typename B, typename R>
    void moveFrom(int at, B moveBreak, R moveRange)
    {
        for (size_t i = breaks.size(); i > 0 && breaks[i - 1] >= at; --i)
            moveBreak(breaks[i - 1]);
        size_t first = textRanges.size();
        while (first > 0 && reach[first - 1] >= at)
            --first;
        for (size_t i = first; i < textRanges.size(); ++i)
            moveRange(textRanges[i].first, textRanges[i].second);
        updateReach(first);
    }
    void updateReach(size_t from)
    {
        for (size_t i = from; i < textRanges.size(); ++i) {
            const int furthest = std::max(textRanges[i].first, textRanges[i].second);
            reach[i] = i == 0 ? furthest : std::max(reach[i - 1], furthest);
        }
    }
};

// The end of the spaces and tabs that start text.
int indentEnd(QStringView text)
{
    int i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    return i;
}

// Escapes in the inline Markdown of one block what cmark-gfm would read as markup: "_" and "~"
// that could pair, "<" that could open HTML or an autolink, "&" that starts a reference. Marked
// breaks are tried both as line ends and as the U+2028 they may stay.
void escapeInline(QString &markdown, LineTracker &tracker, bool joinedLines = false)
{
    const std::vector<char> mask = tracker.textMask(int(markdown.size()));
    const auto isText = [&](int i) { return mask[size_t(i)] != 0; };
    std::vector<int> positions = CommonMarkEscapes::inlineEscapes(markdown, isText, joinedLines);
    if (!tracker.breaks.empty()) {
        QString literal = markdown;
        for (int b : tracker.breaks)
            literal[b] = QChar(MarkdownRichTextCodec::hardLineBreak);
        const std::vector<int> more = CommonMarkEscapes::inlineEscapes(literal, isText);
        positions.insert(positions.end(), more.begin(), more.end());
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
    tracker.insertBackslashes(markdown, positions);
}

// Keeps the one line of a block's content (a list item's, a quote's) from starting a block of
// its own in cmark-gfm: a backslash before the character that would start it, and no indentation
// that would make it code.
void escapeLineStart(QString &markdown, LineTracker &tracker, bool continuesParagraph)
{
    using CommonMarkEscapes::Line;
    for (int attempt = 0; attempt < 4; ++attempt) {
        bool code = false;
        int target = CommonMarkEscapes::blockStart(markdown, Line::Start, &code);
        if (target < 0 && continuesParagraph)
            target = CommonMarkEscapes::blockStart(markdown, Line::Continuation);
        if (code) {
            tracker.dropPrefix(markdown, indentEnd(markdown));
            continue;
        }
        if (target < 0 || !tracker.isText(target))
            return;
        tracker.insertBackslashes(markdown, {target});
    }
}

void appendEscaped(QStringView text, QString &out)
{
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
        case u'*':
        case u'`':
        case u'[':
        case u']':
            out.append(u'\\');
            break;
        default:
            break;
        }
        out.append(c);
    }
}

// A code span whose fence is a backtick run that the content does not hold, padded with a space
// where the content starts or ends with a backtick (or with a space on both sides).
void appendCodeSpan(QStringView content, QString &out)
{
    std::vector<bool> used(8, false);
    for (qsizetype i = 0; i < content.size();) {
        if (content[i] != u'`') {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < content.size() && content[j] == u'`')
            ++j;
        const size_t n = size_t(j - i);
        if (n >= used.size())
            used.resize(n + 1, false);
        used[n] = true;
        i = j;
    }
    size_t fence = 1;
    while (fence < used.size() && used[fence])
        ++fence;
    bool pad = content.startsWith(u'`') || content.endsWith(u'`');
    if (!pad && content.size() >= 2 && content.front() == u' ' && content.back() == u' ') {
        for (QChar c : content) {
            if (c != u' ') {
                pad = true;
                break;
            }
        }
    }
    const QString ticks(qsizetype(fence), u'`');
    out.append(ticks);
    if (pad)
        out.append(u' ');
    out.append(content);
    if (pad)
        out.append(u' ');
    out.append(ticks);
}

QString withBreaks(QStringView text, Breaks breaks)
{
    QString result;
    result.reserve(text.size());
    for (QChar c : text) {
        if (c == QChar(MarkdownRichTextCodec::hardLineBreak)) {
            if (breaks == Breaks::Hard)
                result.append(QLatin1String("  \n"));
            else if (breaks == Breaks::Marked)
                result.append(u'\n');
            else
                result.append(c);
        } else {
            result.append(c);
        }
    }
    return result;
}

// A destination or source is written as it stands, except that a backtick (one that no backslash
// escapes) is percent-encoded: raw, it could pair with a later backtick into a code span. So is
// a backslash at the end that escapes nothing: it would escape the closing parenthesis.
void appendDestination(const QString &destination, QString &out)
{
    bool escaped = false;
    for (QChar c : destination) {
        if (c == u'`' && !escaped)
            out.append(QLatin1String("%60"));
        else
            out.append(c);
        escaped = c == u'\\' && !escaped;
    }
    if (escaped) {
        out.chop(1);
        out.append(QLatin1String("%5C"));
    }
}

bool sameImage(const TextAttributes &a, const TextAttributes &b)
{
    return a.imageSource() == b.imageSource() && a.imageAlt() == b.imageAlt();
}

// Where each image of the placeholder stretch [start, end) begins. Two images with the same
// source and alt text side by side form one stretch; a complete placeholder followed by another
// complete one marks the start of the next image. Anything else after a placeholder (a run
// longer than its alt text, as the editor makes) belongs to the image before it.
std::vector<int> imageStarts(const StyledText &text, int start, int end, const QString &alt)
{
    std::vector<int> starts{start};
    const QString placeholder = MarkdownRichTextCodec::imagePlaceholderPrefix + alt;
    const int length = int(placeholder.size());
    const QStringView all = text.text();
    int p = start;
    while (p + 2 * length <= end && all.mid(p, length) == placeholder && all.mid(p + length, length) == placeholder) {
        p += length;
        starts.push_back(p);
    }
    return starts;
}

// The stretch of the image that a run with an image source belongs to, clipped to the container.
std::pair<int, int> imageStretch(const TextAttributes &a, int runStart, int runEnd, int containerStart, int containerEnd,
                                 const StyledText &text)
{
    int stretchStart = runStart;
    while (stretchStart > containerStart) {
        int previousStart = 0;
        if (!sameImage(text.attributesAt(stretchStart - 1, &previousStart), a))
            break;
        stretchStart = std::max(previousStart, containerStart);
    }
    int stretchEnd = runEnd;
    while (stretchEnd < containerEnd) {
        int nextEnd = 0;
        if (!sameImage(text.attributesAt(stretchEnd, nullptr, &nextEnd), a))
            break;
        stretchEnd = std::min(nextEnd, containerEnd);
    }
    return {stretchStart, stretchEnd};
}

// Whether a run is written as an image: its stretch still starts with the picture.
bool writtenAsImage(const TextAttributes &a, int runStart, int runEnd, int containerStart, int containerEnd,
                    const StyledText &text)
{
    if (!a.imageSource())
        return false;
    const auto [stretchStart, stretchEnd] = imageStretch(a, runStart, runEnd, containerStart, containerEnd, text);
    return QStringView(text.text())
        .mid(stretchStart, stretchEnd - stretchStart)
        .startsWith(MarkdownRichTextCodec::imagePlaceholderPrefix);
}

// Writes the images whose pictures start in the run; false when the run is no image (any more).
bool writeImageRun(const TextAttributes &a, int runStart, int runEnd, int containerStart, int containerEnd,
                   const StyledText &text, QString &out, LineTracker *tracker)
{
    auto source = a.imageSource();
    if (!source)
        return false;
    const auto [stretchStart, stretchEnd] = imageStretch(a, runStart, runEnd, containerStart, containerEnd, text);
    const QStringView shown = QStringView(text.text()).mid(stretchStart, stretchEnd - stretchStart);
    const QString &prefix = MarkdownRichTextCodec::imagePlaceholderPrefix;
    if (!shown.startsWith(prefix))
        return false; // Its picture deleted, what is left of a placeholder is text.
    const std::vector<int> starts = imageStarts(text, stretchStart, stretchEnd, a.imageAlt().value_or(QString()));
    QString alt = a.imageAlt().value_or(QStringLiteral("Image"));
    // Part of the alt text deleted, or typed into: the image is written as it shows.
    if (starts.size() == 1 && shown.mid(prefix.size()) != a.imageAlt().value_or(QString()))
        alt = shown.mid(prefix.size()).toString();
    for (int start : starts) {
        if (start < runStart || start >= runEnd)
            continue;
        out.append(QLatin1String("!["));
        // cmark-gfm reads alt text as inline Markdown: it is escaped as text is.
        const int altStart = int(out.size());
        appendEscaped(alt, out);
        if (tracker)
            tracker->addRange(altStart, int(out.size()));
        out.append(QLatin1String("]("));
        appendDestination(*source, out);
        out.append(u')');
    }
    return true;
}

// A marked break may stay a U+2028, which cmark-gfm's flanking rules count as a letter.
bool wordyForFlanking(QChar c)
{
    return c == u'\n'
        || (!CommonMarkEscapes::isSpace(c.unicode()) && !CommonMarkEscapes::isPunctuation(c.unicode()));
}

// A hard break at the end of emphasis goes outside it too: a delimiter after a line end
// closes nothing ("**a  \n**").
bool blankForEmphasis(QChar c)
{
    return isWhite(c) || c == u'\n';
}

// A run's text cut into what goes inside and outside its emphasis and link.
struct RunSplit {
    QStringView body;
    QStringView leading, trailing;           // outside the emphasis and any link
    QStringView innerLeading, innerTrailing; // inside the link text, outside the emphasis
    bool inside = false;
    bool blankLink = false;
};

// Whether a link's emphasis goes inside its text: see splitLinkedEmphasis. Inside, it sits
// between a bracket and the text, where it always opens and closes.
bool emphasisInsideLink(int runStart, int runEnd, int containerStart, int containerEnd, const StyledText &text,
                        const std::optional<QString> &destination, QChar before, QChar after)
{
    // Inside too beside text linked to the same place, so that the two links join into one
    // (what is left of a deleted picture is text).
    const auto sameLink = [&](int i) {
        int start = 0, end = 0;
        const TextAttributes &b = text.attributesAt(i, &start, &end);
        return !b.generatedMarker() && b.linkDestination() == destination
            && !writtenAsImage(b, std::max(start, containerStart), std::min(end, containerEnd), containerStart,
                               containerEnd, text);
    };
    return destination->contains(u'*') || wordyForFlanking(before) || wordyForFlanking(after)
        || (runStart > containerStart && sameLink(runStart - 1)) || (runEnd < containerEnd && sameLink(runEnd));
}

// Emphasis on a link goes around it, except when the destination holds a star that the
// reader would take for the closing delimiter, when a letter outside meets the link's
// bracket (cmark-gfm reads no emphasis there), when the link text has white space at an edge
// (emphasis neither opens nor closes on it) or when text linked to the same place is beside
// it: then it goes inside the link text, so that one link stays one.
void splitLinkedEmphasis(int runStart, int runEnd, int containerStart, int containerEnd, const StyledText &text,
                         const std::optional<QString> &destination, QChar outerBefore, QChar outerAfter,
                         RunSplit &split)
{
    QStringView &body = split.body;
    int lead = 0;
    while (lead < body.size() && blankForEmphasis(body[lead]))
        ++lead;
    qsizetype end = body.size();
    while (end > lead && blankForEmphasis(body[end - 1]))
        --end;
    if (end > lead) {
        split.innerLeading = body.left(lead);
        split.innerTrailing = body.mid(end);
        body = body.mid(lead, end - lead);
    } else {
        split.blankLink = true; // written plain: emphasis cannot open on it
    }
    const QChar before = split.innerLeading.isEmpty() ? outerBefore : split.innerLeading.back();
    const QChar after = split.innerTrailing.isEmpty() ? outerAfter : split.innerTrailing.front();
    split.inside = !split.innerLeading.isEmpty() || !split.innerTrailing.isEmpty()
        || emphasisInsideLink(runStart, runEnd, containerStart, containerEnd, text, destination, before, after);
}

// Emphasis never opens or closes on white space: "* a*" at a line start is a bullet.
// Nor right after a hard break's line end ("**  \na**"), so breaks alone are written plain.
void splitEmphasisEdges(const QString &chars, QChar outerBefore, QChar outerAfter, RunSplit &split)
{
    QStringView &body = split.body;
    QStringView &leading = split.leading;
    QStringView &trailing = split.trailing;
    int lead = 0;
    while (lead < body.size() && blankForEmphasis(body[lead]))
        ++lead;
    leading = body.left(lead);
    body = body.mid(lead);
    qsizetype end = body.size();
    while (end > 0 && blankForEmphasis(body[end - 1]))
        --end;
    trailing = body.mid(end);
    body = body.left(end);
    // Nor between a letter outside and punctuation inside ("a**!b**"): cmark-gfm reads no
    // emphasis there, so that punctuation is written outside it.
    const QChar before = !leading.isEmpty() ? leading.back() : outerBefore;
    if (!body.isEmpty() && wordyForFlanking(before) && CommonMarkEscapes::isPunctuation(body.front().unicode())) {
        // And the white space after it: emphasis does not open on that either.
        qsizetype moved = 1;
        while (moved < body.size() && blankForEmphasis(body[moved]))
            ++moved;
        leading = QStringView(chars).left(leading.size() + moved);
        body = body.mid(moved);
    }
    const QChar after = !trailing.isEmpty() ? trailing.front() : outerAfter;
    if (!body.isEmpty() && wordyForFlanking(after) && CommonMarkEscapes::isPunctuation(body.back().unicode())) {
        qsizetype moved = 1;
        while (moved < body.size() && blankForEmphasis(body[body.size() - 1 - moved]))
            ++moved;
        trailing = QStringView(chars).mid(chars.size() - trailing.size() - moved);
        body = body.chopped(moved);
    }
}

// Emphasis around a code span opens or closes between a letter and a backtick, where
// cmark-gfm reads none and the code span cannot give way: such a code span is written plain
// (unless the emphasis of the text beside it goes on around it). A hard break beside it is white
// space as a line end, but a letter where it stays the U+2028 character: always in a one-line
// block, in a paragraph where the paragraph writer found it must (literalBreaks, sorted).
bool codeSpanLosesEmphasis(const TextAttributes &a, int runStart, int runEnd, int containerStart, int containerEnd,
                           const StyledText &text, Breaks breaks, const std::vector<int> *literalBreaks)
{
    const QStringView all = text.text();
    // Whether the neighbour at i is written as a letter next to the span (text, not markup),
    // or with other emphasis, whose delimiters would run into these ("***a*****`b`**").
    const auto letterBeside = [&](int i) {
        const TextAttributes &b = text.attributesAt(i);
        if (b.generatedMarker() || b.linkDestination() || b.imageSource() || b.inlineCode())
            return false;
        // A break is written outside any emphasis, so the span's delimiter always meets it.
        if (all[i] == QChar(MarkdownRichTextCodec::hardLineBreak)) {
            if (breaks == Breaks::Literal)
                return true;
            return breaks == Breaks::Marked && literalBreaks
                && std::binary_search(literalBreaks->begin(), literalBreaks->end(), i);
        }
        if (b.bold() == a.bold() && b.italic() == a.italic())
            return false; // one emphasis goes round both
        return b.bold() || b.italic() || wordyForFlanking(all[i]);
    };
    return (runStart > containerStart && letterBeside(runStart - 1))
        || (runEnd < containerEnd && letterBeside(runEnd));
}

// Where the text parts of a written run lie in its piece of Markdown.
struct PieceOffsets {
    int leadingEnd = 0;
    int innerLeadingAt = 0, innerLeadingEnd = 0;
    int bodyOffset = 0, bodyEnd = 0;
    int innerTrailingAt = 0, innerTrailingEnd = 0;
    int trailingAt = 0;
};

PieceOffsets assemblePiece(const RunSplit &split, bool inlineCode, bool wrap, bool wrapInside,
                           QLatin1String delimiter, bool linked, const QString &closeLink, QString &piece)
{
    const QStringView leading = split.leading, trailing = split.trailing;
    const QStringView innerLeading = split.innerLeading, innerTrailing = split.innerTrailing;
    PieceOffsets o;
    appendEscaped(leading, piece);
    o.leadingEnd = int(piece.size());
    o.innerLeadingAt = o.leadingEnd;
    o.innerLeadingEnd = o.leadingEnd;
    // With the emphasis inside the link, its white space stays in the same link, outside the
    // delimiters: a link of its own would join a neighbouring link to the same place when read.
    if (!innerLeading.isEmpty()) {
        piece.append(u'[');
        o.innerLeadingAt = int(piece.size());
        appendEscaped(innerLeading, piece);
        o.innerLeadingEnd = int(piece.size());
        if (!wrapInside)
            piece.append(closeLink);
    }
    if (wrap && !wrapInside)
        piece.append(delimiter);
    if (linked && (innerLeading.isEmpty() || !wrapInside))
        piece.append(u'[');
    if (wrapInside)
        piece.append(delimiter);
    o.bodyOffset = int(piece.size());
    if (inlineCode)
        appendCodeSpan(split.body, piece);
    else
        appendEscaped(split.body, piece);
    o.bodyEnd = int(piece.size());
    if (wrapInside)
        piece.append(delimiter);
    o.innerTrailingAt = int(piece.size());
    o.innerTrailingEnd = int(piece.size());
    if (!innerTrailing.isEmpty() && wrapInside) {
        appendEscaped(innerTrailing, piece);
        o.innerTrailingEnd = int(piece.size());
    }
    if (linked)
        piece.append(closeLink);
    if (wrap && !wrapInside)
        piece.append(delimiter);
    if (!innerTrailing.isEmpty() && !wrapInside) {
        piece.append(u'[');
        o.innerTrailingAt = int(piece.size());
        appendEscaped(innerTrailing, piece);
        o.innerTrailingEnd = int(piece.size());
        piece.append(closeLink);
    }
    o.trailingAt = int(piece.size());
    appendEscaped(trailing, piece);
    return o;
}

void appendPiece(const QString &piece, const PieceOffsets &o, bool inlineCode, QString &out, LineTracker *tracker)
{
    // A text "!" right before a link would turn the link into an image.
    if (piece.startsWith(u'[') && out.endsWith(u'!')) {
        const bool rangeAtEnd =
            tracker && !tracker->textRanges.empty() && tracker->textRanges.back().second == int(out.size());
        out.insert(out.size() - 1, u'\\');
        if (rangeAtEnd)
            tracker->extendLastRange();
    }
    const int base = int(out.size());
    out.append(piece);
    if (tracker) {
        if (!inlineCode)
            tracker->addRange(base + o.bodyOffset, base + o.bodyEnd);
        // White space moved out of emphasis is text too.
        tracker->addRange(base, base + o.leadingEnd);
        tracker->addRange(base + o.innerLeadingAt, base + o.innerLeadingEnd);
        tracker->addRange(base + o.innerTrailingAt, base + o.innerTrailingEnd);
        tracker->addRange(base + o.trailingAt, base + int(piece.size()));
        for (int i = base; i < base + int(piece.size()); ++i)
            if (out[i] == u'\n' && (!inlineCode || i < base + o.bodyOffset || i >= base + o.bodyEnd))
                tracker->breaks.push_back(i);
    }
}

// Which ends of a run's text its emphasis did not reach (written outside the delimiters).
struct EmphasisReach {
    bool lostAtStart = false;
    bool lostAtEnd = false;
};

void writeRun(const TextAttributes &a, int runStart, int runEnd, int containerStart, int containerEnd,
              const StyledText &text, QString &out, Breaks breaks, LineTracker *tracker,
              const std::vector<int> *literalBreaks = nullptr, EmphasisReach *reach = nullptr)
{
    if (a.generatedMarker())
        return;
    if (writeImageRun(a, runStart, runEnd, containerStart, containerEnd, text, out, tracker))
        return;

    // A line break in code is no hard break to cmark-gfm: there it stays the character.
    const QString chars = withBreaks(QStringView(text.text()).mid(runStart, runEnd - runStart),
                                     a.inlineCode() && breaks == Breaks::Marked ? Breaks::Literal : breaks);
    const std::optional<QString> destination = a.linkDestination();
    const bool emphasis = a.bold() || a.italic();
    const QLatin1String delimiter = a.bold() && a.italic() ? QLatin1String("***")
        : a.bold()                                         ? QLatin1String("**")
                                                           : QLatin1String("*");
    RunSplit split;
    split.body = chars;
    const QStringView all = text.text();
    const QChar outerBefore = runStart > containerStart ? all[runStart - 1] : QChar(u' ');
    const QChar outerAfter = runEnd < containerEnd ? all[runEnd] : QChar(u' ');
    if (emphasis && !a.inlineCode() && destination)
        splitLinkedEmphasis(runStart, runEnd, containerStart, containerEnd, text, destination, outerBefore, outerAfter,
                            split);
    // A linked code span keeps its blanks: only where its emphasis goes is chosen.
    if (emphasis && a.inlineCode() && destination)
        split.inside = emphasisInsideLink(runStart, runEnd, containerStart, containerEnd, text, destination, outerBefore,
                                          outerAfter);
    QString closeLink;
    if (destination) {
        closeLink = QStringLiteral("](");
        appendDestination(*destination, closeLink);
        closeLink.append(u')');
    }
    if (emphasis && !a.inlineCode() && !destination)
        splitEmphasisEdges(chars, outerBefore, outerAfter, split);

    const bool codeWithoutEmphasis = emphasis && a.inlineCode() && !destination
        && codeSpanLosesEmphasis(a, runStart, runEnd, containerStart, containerEnd, text, breaks, literalBreaks);
    const bool wrap = emphasis && !split.body.isEmpty() && !codeWithoutEmphasis && !split.blankLink;
    const bool wrapInside = wrap && split.inside;
    if (reach && emphasis) {
        reach->lostAtStart = !wrap || !split.leading.isEmpty() || !split.innerLeading.isEmpty();
        reach->lostAtEnd = !wrap || !split.trailing.isEmpty() || !split.innerTrailing.isEmpty();
    }
    QString piece;
    const PieceOffsets offsets =
        assemblePiece(split, a.inlineCode(), wrap, wrapInside, delimiter, bool(destination), closeLink, piece);
    appendPiece(piece, offsets, a.inlineCode(), out, tracker);
}

// The index in line of the character whose escape keeps the line from starting a block, -1
// when the line starts no block, or -2 when only markup could be escaped.
int blockStartEscape(QStringView line)
{
    const QStringView trim = trimmed(line);
    if (startsFence(trim))
        return -2;
    if (parseHeading(line) || parseTask(line) || startsBullet(line) || startsQuote(line))
        return line[0] == u'*' ? -2 : 0;
    if (parseNumbered(line))
        return int(line.indexOf(u'.'));
    if (isHorizontalRule(trim)) {
        const int at = leadingWhite(line);
        return line[at] == u'*' ? -2 : at;
    }
    return -1;
}

// Writes a paragraph whose hard breaks were marked: each becomes two spaces and a line feed
// unless the line after it would read as a new block (or a blank line), in which case a
// backslash goes before the character that starts the block or, inside code or markup, the break
// is written as the U+2028 character itself, which reads back as the same hard break.
// Returns, for each marked break in order, whether it was written as U+2028.
std::vector<bool> finishParagraph(const QString &marked, const LineTracker &tracker, QString &out)
{
    std::vector<int> lineStarts{0};
    for (int b : tracker.breaks)
        lineStarts.push_back(b + 1);
    const size_t lines = lineStarts.size();
    auto lineEnd = [&](size_t k) { return k + 1 < lines ? lineStarts[k + 1] - 1 : int(marked.size()); };

    std::vector<bool> literal(lines, false); // literal[k]: the break before line k is U+2028
    std::vector<std::vector<int>> escapes(lines);
    auto lineText = [&](size_t k) {
        QString s = marked.mid(lineStarts[k], lineEnd(k) - lineStarts[k]);
        for (auto it = escapes[k].rbegin(); it != escapes[k].rend(); ++it)
            s.insert(*it, u'\\');
        return s;
    };
    // Escapes are kept sorted, as positions in the unescaped line; map an index of the escaped
    // line back to the unescaped one.
    auto escapedIndex = [&](size_t k, int index) {
        int before = 0;
        for (size_t i = 0; i < escapes[k].size(); ++i) {
            if (escapes[k][i] + int(i) < index)
                ++before;
        }
        return index - before;
    };
    auto tryEscape = [&](size_t k, int indexInText) {
        const int original = escapedIndex(k, indexInText);
        if (!tracker.isText(lineStarts[k] + original))
            return false;
        escapes[k].push_back(original);
        std::sort(escapes[k].begin(), escapes[k].end());
        return true;
    };

    QString previousLogical; // the line as the reader will see it, literal breaks merged
    bool firstLineNeedsNext = false;
    for (size_t k = 0; k < lines; ++k) {
        bool merged = false;
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The line as the reader sees it: a hard break leaves two spaces at its end.
            const QString line = k + 1 < lines ? lineText(k) + QLatin1String("  ") : lineText(k);
            if (k > 0 && trimmed(line).isEmpty()) {
                merged = true;
                break;
            }
            if (k == 1 && (trimmed(previousLogical).isEmpty() || firstLineNeedsNext)) {
                // A paragraph cannot start with a blank line, nor with markup that reads as a
                // block start once the break's two spaces follow it ("*" then "  ").
                merged = true;
                break;
            }
            int target = blockStartEscape(line);
            if (target == -1 && k > 0 && isTableSeparator(line)) {
                const QStringView previous = previousLogical;
                if (previous.contains(u'|') && tableCells(previous).size() >= 2)
                    target = int(line.indexOf(u'-'));
            }
            // What cmark-gfm reads as a block start, a setext underline or a table's delimiter row.
            if (target == -1)
                target = CommonMarkEscapes::blockStart(
                    line, k == 0 ? CommonMarkEscapes::Line::Start : CommonMarkEscapes::Line::Continuation);
            if (target == -1)
                break;
            if (target >= 0 && tryEscape(k, target))
                continue;
            // The first line cannot be escaped: its markup ("*", or "***" that reads as a
            // rule by itself) joins the next line through a literal break.
            if (k > 0)
                merged = true;
            else if (lines > 1)
                firstLineNeedsNext = true;
            break;
        }
        if (merged) {
            literal[k] = true;
            previousLogical += QChar(MarkdownRichTextCodec::hardLineBreak) + lineText(k);
        } else {
            previousLogical = lineText(k);
        }
    }
    for (size_t k = 0; k < lines; ++k) {
        if (k > 0)
            out.append(literal[k] ? QString(QChar(MarkdownRichTextCodec::hardLineBreak)) : QStringLiteral("  \n"));
        out.append(lineText(k));
    }
    literal.erase(literal.begin());
    return literal;
}

using Group = MarkdownSyntax::BlockGroup;

Group groupOf(const QString &style)
{
    return MarkdownSyntax::blockGroup(style);
}

class Writer {
public:
    Writer(const StyledText &text, const MarkdownRichTextCodec &codec)
        : m_text(text)
        , m_codec(codec)
    {
        m_out.reserve(text.length() + text.length() / 8);
    }

    QString write()
    {
        const QStringView s = m_text.text();
        const int n = int(s.size());
        int p = 0;
        while (p < n) {
            int contentEnd = p;
            while (contentEnd < n && s[contentEnd] != u'\n' && s[contentEnd] != u'\r')
                ++contentEnd;
            int end = contentEnd;
            if (end < n) {
                ++end;
                if (s[end - 1] == u'\r' && end < n && s[end] == u'\n')
                    ++end;
            }
            paragraph(m_text.attributesAt(p).effectiveBlockStyle(), p, contentEnd);
            p = end;
        }
        const auto &trailing = m_text.trailingAttributes();
        const bool endsWithTerminator = n == 0 || s[n - 1] == u'\n' || s[n - 1] == u'\r';
        if (endsWithTerminator && trailing && trailing->blockStyle())
            paragraph(*trailing->blockStyle(), n, n);
        closeGroup();
        return m_out;
    }

private:
    void separate(Group group)
    {
        if (m_started)
            m_out.append(group != Group::None && group == m_previousGroup ? QLatin1String("\n")
                                                                          : QLatin1String("\n\n"));
        m_started = true;
        m_previousGroup = group;
    }

    void closeGroup()
    {
        // A code block of one empty line closes right after its opening fence: "```" then a
        // blank line would read back the same, so writing it so is no fixed point.
        if (!m_openCode.isNull())
            m_out.append(m_codeEmpty ? QLatin1String("```") : QLatin1String("\n```"));
        m_openCode = QString();
        m_openTable = false;
    }

    // What the output ends with after a run, for the next run to join: where the run closed
    // its emphasis, and with what; where it closed a link, and how; the code span that the
    // output ends with, written plain: where, and what it holds.
    struct Seam {
        int closedAt = -1;
        QLatin1String closed;
        int linkClosedAt = -1;
        QString linkClose;
        int spanStart = -1, spanEnd = -1;
        QString spanContent;
    };

    // Writes the run [s, e) of [start, end) to out, joined with the run before it where apart
    // they would read otherwise.
    void writeJoined(int s, int e, const TextAttributes &a, int start, int end, Breaks breaks, QString &out,
                     LineTracker *tracker, Seam &seam)
    {
        const int base = int(out.size());
        writeRun(a, s, e, start, end, m_text, out, breaks, tracker, &m_literalBreaks);
        // A plain code span right after another would run into it ("``a```b`"): both are
        // written as one span.
        int newSpanStart = -1;
        QString content;
        if (a.inlineCode() && !a.generatedMarker() && !a.imageSource()) {
            content = QStringView(m_text.text()).mid(s, e - s).toString();
            QString span;
            appendCodeSpan(content, span);
            if (seam.spanEnd == base && QStringView(out).mid(base).startsWith(span)) {
                const int oldLength = base + int(span.size()) - seam.spanStart;
                content.prepend(seam.spanContent);
                span.clear();
                appendCodeSpan(content, span);
                out.replace(seam.spanStart, oldLength, span);
                if (tracker)
                    tracker->replaced(seam.spanStart, oldLength, int(span.size()));
            }
            if (QStringView(out).endsWith(span))
                newSpanStart = int(out.size() - span.size());
        }
        seam.spanStart = newSpanStart;
        seam.spanEnd = newSpanStart >= 0 ? int(out.size()) : -1;
        seam.spanContent = content;
        // Two neighbouring runs with the same emphasis ("**a****b**") read as neither:
        // one span goes round both.
        const QLatin1String delimiter = emphasisDelimiter(a);
        if (seam.closedAt == base && delimiter.size() > 0 && delimiter == seam.closed
            && QStringView(out).mid(base).startsWith(delimiter)
            && QStringView(out).mid(base - delimiter.size(), delimiter.size()) == delimiter) {
            const int at = base - int(delimiter.size());
            out.remove(at, 2 * delimiter.size());
            if (tracker)
                tracker->removeAt(at, 2 * int(delimiter.size()));
            escapeBangBeforeLink(out, at, tracker);
        }
        // Two neighbouring links to the same place read back as one run where their other
        // attributes agree ("[a](u)[ ](u)**[b](u)**"): they are written as one link, unless
        // a delimiter or a code span at the seam would then read otherwise.
        const bool link = a.linkDestination() && !a.generatedMarker() && !writtenAsImage(a, s, e, start, end, m_text);
        if (link) {
            QString close = QStringLiteral("](");
            appendDestination(*a.linkDestination(), close);
            close.append(u')');
            // Markup at the seam is safe next to white space (a hard break's line end too, as
            // a blank at a link's edge is written), which flanks it as the bracket did.
            const auto seamSafe = [](QChar markup, QChar other) {
                return (markup != u'*' && markup != u'`') || other == u' ' || other == u'\t' || other == u'\n';
            };
            if (seam.linkClosedAt == base && close == seam.linkClose && base + 1 < out.size() && out[base] == u'['
                && base > close.size() && seamSafe(out[base + 1], out[base - close.size() - 1])
                && seamSafe(out[base - close.size() - 1], out[base + 1])) {
                const int at = base - int(close.size());
                out.remove(at, close.size() + 1);
                if (tracker)
                    tracker->removeAt(at, int(close.size()) + 1);
            }
            seam.linkClosedAt = out.endsWith(close) ? int(out.size()) : -1;
            seam.linkClose = close;
        } else if (int(out.size()) != base) {
            seam.linkClosedAt = -1;
        }
        seam.closed = delimiter;
        seam.closedAt = delimiter.size() > 0 && QStringView(out).endsWith(delimiter) ? int(out.size()) : -1;
    }

    void inlineInto(int start, int end, Breaks breaks, QString &out, LineTracker *tracker)
    {
        // A long paragraph is written in many pieces: room for it at once, growing as a
        // string grows, spares copying what is written again and again.
        const qsizetype needed = out.size() + qsizetype(end - start) + (end - start) / 8;
        if (needed > out.capacity())
            out.reserve(std::max(needed, 2 * out.capacity()));
        Seam seam;
        EmphasisGroup group;
        const auto write = [&](int s, int e, const TextAttributes &a) {
            writeGrouped(group, s, e, a, start, end, breaks, out, tracker, seam);
        };
        // Runs that differ only in what Markdown does not write (presentation, what is left of a
        // deleted picture) are written as one: apart, two code spans would run into each other.
        int pendingStart = -1, pendingEnd = -1;
        TextAttributes pending;
        const auto sameWriting = [&](int s, int e, const TextAttributes &a) {
            if (pendingStart < 0 || pending.generatedMarker() || a.generatedMarker())
                return false;
            if (pending.bold() != a.bold() || pending.italic() != a.italic() || pending.inlineCode() != a.inlineCode()
                || pending.linkDestination() != a.linkDestination())
                return false;
            return !pending.imageSource() && !writtenAsImage(a, s, e, start, end, m_text);
        };
        m_text.forEachRun(start, end, [&](int s, int e, const TextAttributes &a) {
            if (sameWriting(s, e, a)) {
                pendingEnd = e;
                return;
            }
            if (pendingStart >= 0)
                write(pendingStart, pendingEnd, pending);
            pendingStart = s;
            pendingEnd = e;
            pending = a;
            if (a.imageSource() && !writtenAsImage(a, s, e, start, end, m_text)) {
                pending.setImageSource(std::nullopt);
                pending.setImageAlt(std::nullopt);
            }
        });
        if (pendingStart >= 0)
            write(pendingStart, pendingEnd, pending);
        flushGroup(group, start, end, breaks, out, tracker, seam);
    }

    // Neighbouring runs that share bold or italic, waiting to be written.
    struct EmphasisGroup {
        struct Run {
            int start, end;
            TextAttributes attributes;
        };
        std::vector<Run> runs;
        bool bold = false, italic = false; // what all of them have
    };

    bool groupable(int s, int e, const TextAttributes &a, int start, int end) const
    {
        if (!(a.bold() || a.italic()) || a.generatedMarker() || a.imageSource() || writtenAsImage(a, s, e, start, end, m_text))
            return false;
        const QStringView chars = QStringView(m_text.text()).mid(s, e - s);
        return !chars.contains(QChar(MarkdownRichTextCodec::hardLineBreak)) && !chars.contains(u'\n')
            && !hasMarkupCharacter(chars);
    }

    // Text that is escaped as written, whose backslashes could meet the delimiters around it.
    static bool hasMarkupCharacter(QStringView chars)
    {
        static const QString markup = QStringLiteral("*_`[]\\!");
        for (QChar c : chars)
            if (markup.contains(c))
                return true;
        return false;
    }

    void writeGrouped(EmphasisGroup &group, int s, int e, const TextAttributes &a, int start, int end, Breaks breaks,
                      QString &out, LineTracker *tracker, Seam &seam)
    {
        const bool can = groupable(s, e, a, start, end);
        if (can && !group.runs.empty() && ((group.bold && a.bold()) || (group.italic && a.italic()))) {
            group.bold = group.bold && a.bold();
            group.italic = group.italic && a.italic();
            group.runs.push_back({s, e, a});
            return;
        }
        flushGroup(group, start, end, breaks, out, tracker, seam);
        if (can) {
            group.runs.push_back({s, e, a});
            group.bold = a.bold();
            group.italic = a.italic();
            return;
        }
        writeJoined(s, e, a, start, end, breaks, out, tracker, seam);
    }

    // Runs that share emphasis are written one by one, unless that leaves some of their text
    // outside the emphasis where they meet ("***a***, **`b`**" makes the ", " plain): then the
    // shared emphasis goes round all of them and each run writes only the rest of its own
    // ("***a*, `b`**"), where that reads back the same.
    void flushGroup(EmphasisGroup &group, int start, int end, Breaks breaks, QString &out, LineTracker *tracker,
                    Seam &seam)
    {
        if (group.runs.empty())
            return;
        const std::vector<EmphasisGroup::Run> runs = std::exchange(group.runs, {});
        const auto oneByOne = [&] {
            for (const auto &r : runs)
                writeJoined(r.start, r.end, r.attributes, start, end, breaks, out, tracker, seam);
        };
        const int first = runs.front().start, last = runs.back().end;
        const QStringView all = m_text.text();
        // Markup beside the group would run into its delimiters.
        const auto plainAfter = [&] {
            const TextAttributes &a = m_text.attributesAt(last);
            return !a.bold() && !a.italic() && !a.inlineCode() && !a.linkDestination() && !a.imageSource()
                && !a.generatedMarker() && !hasMarkupCharacter(all.mid(last, 1));
        };
        const bool apart = (first == start || !hasMarkupCharacter(all.mid(first - 1, 1)))
            && (out.isEmpty() || !hasMarkupCharacter(QStringView(out).right(1))) && (last == end || plainAfter());
        if (runs.size() < 2 || !apart || !losesEmphasisWhereRunsMeet(runs, start, end, breaks)) {
            oneByOne();
            return;
        }
        const QLatin1String delimiter = group.bold && group.italic ? QLatin1String("***")
            : group.bold                                           ? QLatin1String("**")
                                                                   : QLatin1String("*");
        // Each run without the emphasis the group's delimiters give it.
        const auto writeInner = [&](QString &into, LineTracker *innerTracker) {
            Seam innerSeam;
            for (const auto &r : runs) {
                TextAttributes own = r.attributes;
                if (group.bold)
                    own.setBold(false);
                if (group.italic)
                    own.setItalic(false);
                writeJoined(r.start, r.end, own, start, end, breaks, into, innerTracker, innerSeam);
            }
        };
        QString inner;
        writeInner(inner, nullptr);
        if (!readsBackAsWritten(runs, delimiter + inner + delimiter, start, end, out)) {
            oneByOne();
            return;
        }
        // Written again with the tracker, in place: the inner runs' text is text where a
        // backslash may go.
        out.append(delimiter);
        writeInner(out, tracker);
        out.append(delimiter);
        seam = Seam();
        seam.closed = delimiter;
        seam.closedAt = int(out.size());
    }

    bool losesEmphasisWhereRunsMeet(const std::vector<EmphasisGroup::Run> &runs, int start, int end, Breaks breaks)
    {
        QString scratch;
        for (size_t k = 0; k < runs.size(); ++k) {
            EmphasisReach reach;
            scratch.clear();
            writeRun(runs[k].attributes, runs[k].start, runs[k].end, start, end, m_text, scratch, breaks, nullptr,
                     &m_literalBreaks, &reach);
            if ((k > 0 && reach.lostAtStart) || (k + 1 < runs.size() && reach.lostAtEnd))
                return true;
        }
        return false;
    }

    // Whether markdown, between what comes before and after it, reads back as the runs: by the
    // codec, and by cmark-gfm with every delimiter taken as emphasis.
    bool readsBackAsWritten(const std::vector<EmphasisGroup::Run> &runs, const QString &markdown, int start, int end,
                            const QString &out) const
    {
        // A neighbour counts for its kind only: white space, punctuation or a letter.
        const auto like = [](QChar c) {
            if (c == u' ' || c == u'\t' || c == u'\n')
                return QStringLiteral("a ");
            return CommonMarkEscapes::isPunctuation(c.unicode()) ? QStringLiteral("a.") : QStringLiteral("a");
        };
        const int first = runs.front().start, last = runs.back().end;
        const QString before = first > start && !out.isEmpty() ? like(out.back()) : QString();
        QString after = last < end ? like(m_text.text().at(last)) : QString();
        std::reverse(after.begin(), after.end());
        const QString probe = before + markdown + after;
        if (MarkdownSourceMap::renderedMeaning(probe).contains(u'*'))
            return false;
        const StyledText back = m_codec.parseMarkdownUnstyled(probe);
        if (back.text() != before + m_text.text().mid(first, last - first) + after)
            return false;
        const auto same = [](const TextAttributes &x, const TextAttributes &y) {
            return x.bold() == y.bold() && x.italic() == y.italic() && x.inlineCode() == y.inlineCode()
                && x.linkDestination() == y.linkDestination();
        };
        const int offset = int(before.size());
        for (int i = 0; i < back.length(); ++i) {
            const int at = i - offset + first;
            const TextAttributes expected = at >= first && at < last ? m_text.attributesAt(at) : TextAttributes();
            if (!same(back.attributesAt(i), expected))
                return false;
        }
        return true;
    }

    // A text "!" right before a link's bracket would make the link an image.
    static void escapeBangBeforeLink(QString &out, int bracket, LineTracker *tracker)
    {
        if (bracket <= 0 || bracket >= out.size() || out[bracket] != u'[' || out[bracket - 1] != u'!')
            return;
        int backslashes = 0;
        while (bracket - 2 - backslashes >= 0 && out[bracket - 2 - backslashes] == u'\\')
            ++backslashes;
        if (backslashes % 2 == 1)
            return;
        out.insert(bracket - 1, u'\\');
        if (tracker)
            tracker->insertedAt(bracket - 1);
    }

    // The delimiter a run's emphasis is written with around the whole run, or none.
    static QLatin1String emphasisDelimiter(const TextAttributes &a)
    {
        if (a.generatedMarker() || a.imageSource() || !(a.bold() || a.italic()))
            return QLatin1String();
        return a.bold() && a.italic() ? QLatin1String("***") : a.bold() ? QLatin1String("**") : QLatin1String("*");
    }

    QString plainText(int start, int end)
    {
        QString plain;
        m_text.forEachRun(start, end, [&](int s, int e, const TextAttributes &a) {
            MarkdownRichTextCodec::plainTextRun(a, s, e, m_text, plain);
        });
        return plain;
    }

public:
    // One cell, [start, end) between two tabs, before its bars are escaped. cmark-gfm reads
    // each cell alone, so no span may reach across a tab; it trims every cell, so white space
    // at a cell's edge is not written.
    QString cell(int start, int end)
    {
        QString cell;
        LineTracker tracker;
        inlineInto(start, end, Breaks::Literal, cell, &tracker);
        escapeInline(cell, tracker);
        return trimmed(cell).toString();
    }

    // A table's header or row [start, end) as its table writes it: its line, and after a
    // header the delimiter row.
    QString tableLines(const QString &style, int start, int end)
    {
        const QStringList row = cells(start, end);
        QString out = MarkdownRichTextCodec::tableRowMarkdown(row);
        if (style == QLatin1String("tableHeader")) {
            out.append(u'\n');
            out.append(MarkdownRichTextCodec::tableRowMarkdown(QStringList(row.size(), QStringLiteral("---"))));
        }
        return out;
    }

private:
    QStringList cells(int start, int end)
    {
        QStringList cells;
        const QStringView s = m_text.text();
        for (int from = start; from <= end;) {
            int to = from;
            while (to < end && s[to] != u'\t')
                ++to;
            cells.append(cell(from, to));
            from = to + 1;
        }
        // A row of one cell would not read back as a table row.
        if (cells.size() < 2)
            cells.append(QString());
        return cells;
    }

    void paragraph(const QString &style, int start, int end)
    {
        // A blank paragraph after a list item or a quote line writes nothing, not even the blank
        // line that would part its neighbours: a list stays tight, quote lines one quote.
        if (m_started && m_previousGroup != Group::None && MarkdownRichTextCodec::writesNothing(m_text, style, start, end))
            return;
        if (style.startsWith(QLatin1String("code:"))) {
            if (m_openCode == style) {
                m_out.append(u'\n');
                m_codeEmpty = false;
            } else {
                closeGroup();
                separate(Group::None);
                m_out.append(QLatin1String("```"));
                m_out.append(QStringView(style).mid(5));
                m_out.append(u'\n');
                m_openCode = style;
                m_codeEmpty = start == end;
            }
            m_out.append(plainText(start, end));
            return;
        }
        if (style == QLatin1String("tableRow") && m_openTable) {
            m_out.append(u'\n');
            m_out.append(tableLines(style, start, end));
            return;
        }
        closeGroup();
        if (style == QLatin1String("tableHeader")) {
            separate(Group::None);
            m_out.append(tableLines(style, start, end));
            m_openTable = true;
            return;
        }
        separate(groupOf(style));
        if (style == QLatin1String("horizontalRule")) {
            m_out.append(QLatin1String("---"));
            return;
        }
        if (style.startsWith(QLatin1String("heading:"))) {
            heading(style, start, end);
            return;
        }
        if (style == QLatin1String("quote")) {
            // cmark-gfm joins neighbouring quote lines into one paragraph, where runs of one
            // line could pair with runs of another ("> ~a\n> b~").
            LineTracker tracker;
            QString content = escapedContent(start, end, tracker, true);
            // A quote's line after another's continues its paragraph in cmark-gfm.
            escapeLineStart(content, tracker, true);
            m_out.append(QLatin1String("> "));
            m_out.append(content);
            return;
        }
        if (style == QLatin1String("bullet") || style.startsWith(QLatin1String("numbered:"))) {
            listItem(style, start, end);
            return;
        }
        if (style == QLatin1String("task:1") || style == QLatin1String("task:0")) {
            // A task's text is a paragraph after its box: only inline markup matters there.
            LineTracker tracker;
            QString content = escapedContent(start, end, tracker);
            // cmark-gfm ticks a task whose first line holds "[x]" anywhere (a link "[x](u)", a code
            // span): an open task's text then goes on the next line, as the item's paragraph.
            if (style == QLatin1String("task:0")
                && (content.contains(QLatin1String("[x]")) || content.contains(QLatin1String("[X]")))) {
                escapeLineStart(content, tracker, true);
                m_out.append(QLatin1String("- [ ] \n  "));
                m_out.append(content);
                return;
            }
            m_out.append(style == QLatin1String("task:1") ? QLatin1String("- [x] ") : QLatin1String("- [ ] "));
            m_out.append(content);
            return;
        }
        // A paragraph: several Markdown lines when it holds hard breaks.
        plainParagraph(start, end);
    }

    void heading(const QString &style, int start, int end)
    {
        const qint64 level = std::clamp<qint64>(parseInteger(QStringView(style).mid(8)).value_or(1), 1, 6);
        m_out.append(QString(qsizetype(level), u'#'));
        m_out.append(u' ');
        LineTracker tracker;
        QString content = escapedContent(start, end, tracker);
        // A "#" run at the end would read as the closing sequence.
        const int closing = CommonMarkEscapes::headingClosingSequence(content);
        if (closing >= 0 && tracker.isText(closing))
            tracker.insertBackslashes(content, {closing});
        m_out.append(content);
    }

    void listItem(const QString &style, int start, int end)
    {
        LineTracker tracker;
        QString item = escapedContent(start, end, tracker);
        escapeLineStart(item, tracker, false);
        if (style == QLatin1String("bullet")) {
            // "- " before dashes can make a rule ("- - -"): escape the content's first dash.
            if (isHorizontalRule(trimmed(QString(QLatin1String("- ") + item))))
                item.insert(item.indexOf(u'-'), u'\\');
            m_out.append(QLatin1String("- "));
        } else {
            m_out.append(QStringView(style).mid(9));
            m_out.append(QLatin1String(". "));
        }
        m_out.append(item);
    }

    // Its breaks are taken for line ends first; where one must stay U+2028 beside a code span's
    // emphasis, the paragraph is written again with that break known.
    void plainParagraph(int start, int end)
    {
        m_literalBreaks.clear();
        for (;;) {
            LineTracker tracker;
            m_marked.clear();
            inlineInto(start, end, Breaks::Marked, m_marked, &tracker);
            escapeInline(m_marked, tracker);
            // White space alone shows nothing; the reader would not keep it, and cmark-gfm would
            // not read an escaped space as one.
            if (tracker.breaks.empty() && trimmed(m_marked).isEmpty())
                return;
            // Indentation means nothing in a paragraph, and some would change what it is: code, or
            // the content of a list item before it. It is not written.
            const int indent = indentEnd(m_marked);
            const int firstLineEnd = tracker.breaks.empty() ? int(m_marked.size()) : tracker.breaks.front();
            if (indent > 0 && indent <= firstLineEnd && tracker.isText(0))
                tracker.dropPrefix(m_marked, indent);
            QString written;
            const std::vector<bool> literal = finishParagraph(m_marked, tracker, written);
            if (!learnLiteralBreaks(start, end, literal)) {
                m_out.append(written);
                return;
            }
        }
    }

    // Adds the breaks that were written as U+2028 beside an emphasised code span to
    // m_literalBreaks; false when there is none new.
    bool learnLiteralBreaks(int start, int end, const std::vector<bool> &literal)
    {
        if (std::find(literal.begin(), literal.end(), true) == literal.end())
            return false;
        const QStringView s = m_text.text();
        const auto emphasisedCode = [&](int i) {
            if (i < start || i >= end)
                return false;
            const TextAttributes &a = m_text.attributesAt(i);
            return a.inlineCode() && (a.bold() || a.italic()) && !a.linkDestination() && !a.generatedMarker()
                && !a.imageSource();
        };
        // The marked breaks are the hard breaks outside code spans and images, in order.
        std::vector<int> marked;
        for (int i = start; i < end; ++i) {
            if (s[i] != QChar(MarkdownRichTextCodec::hardLineBreak))
                continue;
            int runStart = 0, runEnd = 0;
            const TextAttributes &a = m_text.attributesAt(i, &runStart, &runEnd);
            if (!a.inlineCode() && !writtenAsImage(a, std::max(runStart, start), std::min(runEnd, end), start, end, m_text))
                marked.push_back(i);
        }
        const bool matched = marked.size() == literal.size();
        bool learned = false;
        for (size_t k = 0; k < marked.size(); ++k) {
            const int i = marked[k];
            // Not matched (never expected): every break beside such a span is taken for a letter.
            if ((matched && !literal[k]) || !(emphasisedCode(i - 1) || emphasisedCode(i + 1)))
                continue;
            const auto at = std::lower_bound(m_literalBreaks.begin(), m_literalBreaks.end(), i);
            if (at != m_literalBreaks.end() && *at == i)
                continue;
            m_literalBreaks.insert(at, i);
            learned = true;
        }
        return learned;
    }

    // The inline Markdown of one line of a block, escaped for cmark-gfm.
    QString escapedContent(int start, int end, LineTracker &tracker, bool joinedLines = false)
    {
        QString content;
        inlineInto(start, end, Breaks::Literal, content, &tracker);
        escapeInline(content, tracker, joinedLines);
        return content;
    }

    const StyledText &m_text;
    const MarkdownRichTextCodec &m_codec;
    QString m_out;
    QString m_marked;
    std::vector<int> m_literalBreaks; // of the paragraph being written: breaks that stay U+2028
    QString m_openCode; // null when no code group is open
    bool m_codeEmpty = false; // the open code group is one empty line
    bool m_openTable = false;
    bool m_started = false;
    Group m_previousGroup = Group::None;
};

} // namespace

QString MarkdownRichTextCodec::serializeMarkdown(const StyledText &text) const
{
    return Writer(text, *this).write();
}

QString MarkdownRichTextCodec::inlineMarkdown(const StyledText &text, int start, int length) const
{
    QString out;
    start = std::clamp(start, 0, text.length());
    const int end = start + std::clamp(length, 0, text.length() - start);
    text.forEachRun(start, end, [&](int s, int e, const TextAttributes &a) {
        writeRun(a, s, e, start, end, text, out, Breaks::Hard, nullptr);
    });
    return out;
}

void MarkdownRichTextCodec::serializeInlineRun(const TextAttributes &attributes, int runStart, int runEnd,
                                               int containerStart, int containerEnd, const StyledText &text,
                                               QString &output) const
{
    writeRun(attributes, runStart, runEnd, containerStart, containerEnd, text, output, Breaks::Hard, nullptr);
}

void MarkdownRichTextCodec::plainTextRun(const TextAttributes &attributes, int runStart, int runEnd,
                                         const StyledText &text, QString &output)
{
    if (!attributes.generatedMarker())
        output.append(QStringView(text.text()).mid(runStart, runEnd - runStart));
}

bool MarkdownRichTextCodec::writesNothing(const StyledText &text, const QString &style, int start, int end)
{
    // A table row with no table open (after a list item there is none) is written as a paragraph.
    if (style != QLatin1String("paragraph") && style != QLatin1String("tableRow"))
        return false;
    const QStringView s = text.text();
    for (int i = start; i < end;) {
        int runEnd = end;
        if (text.attributesAt(i, nullptr, &runEnd).generatedMarker()) {
            i = std::min(runEnd, end);
            continue;
        }
        if (!isWhite(s[i]))
            return false;
        ++i;
    }
    return true;
}

QString MarkdownRichTextCodec::tableRowMarkdown(const QStringList &cells)
{
    QString row = QStringLiteral("| ");
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i > 0)
            row.append(QLatin1String(" | "));
        QString cell = cells[i];
        cell.replace(u'|', QLatin1String("\\|"));
        row.append(cell);
    }
    row.append(QLatin1String(" |"));
    return row;
}

QString MarkdownRichTextCodec::tableRowLines(const StyledText &text, int start, int end) const
{
    return Writer(text, *this).tableLines(text.attributesAt(start).effectiveBlockStyle(), start, end);
}

QString MarkdownRichTextCodec::tableCellMarkdown(const StyledText &text, int start, int end) const
{
    QString cell = Writer(text, *this).cell(start, end);
    cell.replace(u'|', QLatin1String("\\|"));
    return cell;
}
