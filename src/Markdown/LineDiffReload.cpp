#include "LineDiffReload.h"

#include "MarkdownSourceMap.h"
#include "StyledTextDocument.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <climits>

using namespace MarkdownSourceMap;

namespace {

// Offsets where the lines of text[0, length) start, plus length + 1 (one past the last line).
std::vector<int> lineStarts(const QString &text, int length)
{
    std::vector<int> starts{0};
    for (int i = 0; i < length; ++i)
        if (text[i] == u'\n' || text[i] == QChar(0x2029))
            starts.push_back(i + 1);
    starts.push_back(length + 1);
    return starts;
}

QTextCharFormat separatorFormat(const StyledText &text, int at)
{
    QTextCharFormat format = StyledTextDocument::documentFormat(text.attributesAt(at));
    if (text.text()[at] == QChar(0x2029))
        format.setProperty(StyledTextDocument::LiteralParagraphSeparator, true);
    return format;
}

// Line a of x and line b of y hold the same text and codec attributes, the separator after
// each included (the last line of either has none).
bool sameLine(const StyledText &x, const std::vector<int> &xLines, int a, const StyledText &y,
              const std::vector<int> &yLines, int b)
{
    const int xFrom = xLines[size_t(a)], yFrom = yLines[size_t(b)];
    const int xEnd = std::min(xLines[size_t(a) + 1], x.length());
    const int yEnd = std::min(yLines[size_t(b) + 1], y.length());
    const bool xLast = size_t(a) + 2 == xLines.size(), yLast = size_t(b) + 2 == yLines.size();
    const int xTo = xLast ? xLines[size_t(a) + 1] - 1 : xEnd;
    const int yTo = yLast ? yLines[size_t(b) + 1] - 1 : yEnd;
    if (xTo - xFrom != yTo - yFrom || QStringView(x.text()).mid(xFrom, xTo - xFrom) != QStringView(y.text()).mid(yFrom, yTo - yFrom))
        return false;
    for (int i = 0; i < xTo - xFrom;) {
        int xRunEnd = 0, yRunEnd = 0;
        const TextAttributes &xa = x.attributesAt(xFrom + i, nullptr, &xRunEnd);
        const TextAttributes &ya = y.attributesAt(yFrom + i, nullptr, &yRunEnd);
        if (StyledTextDocument::documentFormat(xa) != StyledTextDocument::documentFormat(ya))
            return false;
        i = std::min(xRunEnd - xFrom, yRunEnd - yFrom);
    }
    return true;
}

} // namespace

struct LineDiffReload::LineDiff {
    std::vector<int> oldLines; // where the lines shown start (see lineStarts)
    std::vector<int> newLines; // the same for the region parsed again
    int oldCount = 0;
    int newCount = 0;
    int prefix = 0; // lines the same at the start
    int suffix = 0; // and after them at the end
    // shownLength: shown without the separator after the region's last block.
    LineDiff(const StyledText &shown, int shownLength, const StyledText &styled)
        : oldLines(lineStarts(shown.text(), shownLength))
        , newLines(lineStarts(styled.text(), styled.length()))
        , oldCount(int(oldLines.size()) - 1)
        , newCount(int(newLines.size()) - 1)
    {
        const int common = std::min(oldCount, newCount);
        while (prefix < common && sameLine(shown, oldLines, prefix, styled, newLines, prefix))
            ++prefix;
        while (suffix < common - prefix
               && sameLine(shown, oldLines, oldCount - 1 - suffix, styled, newLines, newCount - 1 - suffix))
            ++suffix;
    }
    bool changed() const { return prefix < oldCount || oldCount != newCount; }
};

LineDiffReload::LineDiffReload(const TextRope &old, const TextRope &markdown, RunIndex map, int position, int removed,
                               int added)
    : m_map(std::move(map))
    , m_growth(added - removed)
{
    // Segments [s0, s1] hold the change, with one more on each side for context.
    size_t s0 = std::min(m_map.findLength(position), m_map.size() - 1);
    size_t s1 = std::min(m_map.findLength(position + removed), m_map.size() - 1);
    s0 = s0 > 0 ? s0 - 1 : 0;
    s1 = std::min(s1 + 1, m_map.size() - 1);
    if (const auto users = definitionUsers(old, markdown, position, removed, added)) {
        s0 = std::min(s0, m_map.findLength(users->first));
        s1 = std::max(s1, std::min(m_map.findLength(users->second), m_map.size() - 1));
    }
    m_firstRun = s0;
    m_lastRun = s1;
    m_regionStart = m_map.lengthBefore(s0);
    m_firstBlock = m_map.blocksBefore(s0);
    m_regionOldLength = m_map.lengthBefore(s1 + 1) - m_regionStart;
    m_blocksOld = m_map.blocksBefore(s1 + 1) - m_firstBlock;
    // A region that does not end at a blank line, or that holds constructs reaching past it (an
    // open fence, raw HTML that ends at a marker), is not safe to parse alone: widen or reload.
    widenToBlankLine(markdown);
    m_toEnd = m_lastRun + 1 == m_map.size();
    takeRegion(markdown);
    if (!m_toEnd && mayReachPast()) {
        // What the region opens may reach past it, up to the end: only what follows its start
        // can change, so that much is parsed again (as a whole document's end, it parses alone).
        widenToEnd(markdown);
    }
}

void LineDiffReload::widenToBlankLine(const TextRope &markdown)
{
    while (m_lastRun + 1 < m_map.size()) {
        if (markdown.equals(m_regionStart + m_regionOldLength + m_growth - 2, u"\n\n"))
            break;
        ++m_lastRun;
        m_regionOldLength += m_map[m_lastRun].length;
        m_blocksOld += m_map[m_lastRun].blocks;
    }
}

bool LineDiffReload::mayReachPast() const
{
    auto fences = [&](QLatin1String marker) {
        int count = 0;
        for (qsizetype i = m_region.indexOf(marker); i >= 0; i = m_region.indexOf(marker, i + 3))
            if (i == 0 || m_region[i - 1] == u'\n' || m_region[i - 1] == u' ')
                ++count;
        return count;
    };
    static const QRegularExpression markedHtml(
        QStringLiteral("^ {0,3}<(!--|\\?|![A-Za-z]|!\\[CDATA\\[|script|pre|style|textarea)"),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    return fences(QLatin1String("```")) % 2 != 0 || fences(QLatin1String("~~~")) % 2 != 0
        || (m_region.contains(u'<') && markedHtml.match(m_region).hasMatch());
}

void LineDiffReload::widenToEnd(const TextRope &markdown)
{
    while (m_lastRun + 1 < m_map.size()) {
        ++m_lastRun;
        m_regionOldLength += m_map[m_lastRun].length;
        m_blocksOld += m_map[m_lastRun].blocks;
    }
    m_toEnd = true;
    takeRegion(markdown);
}

void LineDiffReload::takeRegion(const TextRope &markdown)
{
    m_region = markdown.mid(m_regionStart, m_regionOldLength + m_growth);
}

void LineDiffReload::apply(QTextDocument *document, const StyledText &styled) const
{
    const QTextBlock first = document->findBlockByNumber(m_firstBlock);
    const QTextBlock lastOld = m_toEnd ? document->lastBlock() : document->findBlockByNumber(m_firstBlock + m_blocksOld - 1);
    if (styled.isEmpty() && !m_toEnd) {
        // Nothing left of the region: its blocks go with their separator.
        removeBlocks(document, first, lastOld);
        return;
    }
    // Only the blocks whose content changed are replaced: a replaced block is laid out
    // again by the editor, which dominates the cost of an outside keystroke.
    const StyledText shown = StyledTextDocument::readBlocks(document, first.blockNumber(), lastOld.blockNumber());
    const LineDiff diff(shown, shown.length() - (lastOld.next().isValid() ? 1 : 0), styled);
    if (diff.changed())
        replaceLines(document, first.position(), styled, diff);
    // The empty line after a final line break (an open fence's last blank line) keeps its
    // style in its block's format, as a load leaves it.
    const QTextBlock last = document->lastBlock();
    if (m_toEnd && last.length() == 1 && styled.trailingAttributes() != shown.trailingAttributes()) {
        QTextBlockFormat format = last.blockFormat();
        StyledTextDocument::setTrailingAttributes(format, styled.trailingAttributes(), shown.trailingAttributes());
        QTextCursor cursor(last);
        cursor.setBlockFormat(format);
    }
}

void LineDiffReload::removeBlocks(QTextDocument *document, const QTextBlock &first, const QTextBlock &last)
{
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(first.position());
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.deleteChar();
    cursor.endEditBlock();
}

// start: where the region starts in document.
void LineDiffReload::replaceLines(QTextDocument *document, int start, const StyledText &styled,
                                  const LineDiff &diff) const
{
    // Both sides keep at least one line to replace, so that block boundaries stay put.
    const int common = std::min(diff.oldCount, diff.newCount);
    const int prefix = std::min(diff.prefix, common - 1);
    const int suffix = std::min(diff.suffix, common - 1 - prefix);
    const int oldFrom = start + diff.oldLines[size_t(prefix)];
    const int oldTo = start + diff.oldLines[size_t(diff.oldCount - suffix)] - 1;
    const int newFrom = diff.newLines[size_t(prefix)];
    const int newTo = diff.newLines[size_t(diff.newCount - suffix)] - 1;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(oldFrom);
    cursor.setPosition(oldTo, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    StyledTextDocument::insert(cursor, styled, newFrom, newTo, true);
    int editEnd = cursor.position();
    if (suffix > 0) {
        // The separator after the replaced lines stays: it takes the new one's format.
        const QTextCharFormat wanted = separatorFormat(styled, newTo);
        if (cursor.block().next().charFormat() != wanted) {
            cursor.setPosition(cursor.block().position() + cursor.block().length() - 1);
            cursor.setPosition(cursor.position() + 1, QTextCursor::KeepAnchor);
            cursor.setCharFormat(wanted);
            editEnd = cursor.position();
        }
    }
    // The presentation goes with the edit, so that the editor lays the new lines out
    // once; lines kept whose presentation changed are laid out again after it.
    const auto [dirtyFrom, dirtyTo] = StyledTextDocument::present(document, styled, &cursor, m_firstBlock,
                                                                  m_firstBlock + diff.newCount - 1);
    cursor.endEditBlock();
    if (dirtyFrom < oldFrom)
        document->markContentsDirty(dirtyFrom, std::min(dirtyTo, oldFrom) - dirtyFrom);
    if (dirtyTo > editEnd + 1)
        document->markContentsDirty(std::max(dirtyFrom, editEnd + 1),
                                    std::min(dirtyTo, document->characterCount()) - std::max(dirtyFrom, editEnd + 1));
}

RunIndex LineDiffReload::newMap(const std::vector<MarkdownRun> &segments) &&
{
    m_map.replace(m_firstRun, m_lastRun + 1, spanning(segments, m_regionOldLength + m_growth));
    return std::move(m_map);
}

std::vector<MarkdownRun> LineDiffReload::spanning(std::vector<MarkdownRun> segments, int length)
{
    if (segments.empty())
        return segments;
    int sum = 0;
    for (const MarkdownRun &segment : segments)
        sum += segment.length;
    segments.back().length += length - sum;
    return segments;
}

std::optional<std::pair<int, int>> LineDiffReload::definitionUsers(const TextRope &old, const TextRope &nowText,
                                                                   int position, int removed, int added)
{
    const int lineStart = position == 0 ? 0 : int(old.lastIndexOf(u'\n', position - 1)) + 1;
    const qsizetype end = old.indexOf(u'\n', position + removed);
    const int lineEnd = end < 0 ? int(old.size()) : int(end);
    const QString before = old.mid(lineStart, lineEnd - lineStart);
    const QString after = nowText.mid(lineStart, lineEnd - lineStart + added - removed);
    if (!mayHoldDefinition(before) && !mayHoldDefinition(after))
        return std::nullopt;
    // Every line shaped as a definition: whether it is one depends on lines outside the edit.
    const DefinitionMap gone = definitionMap(before.split(u'\n'));
    const DefinitionMap come = definitionMap(after.split(u'\n'));
    if (gone == come)
        return std::nullopt;
    const QString &now = nowText.toString(); // rare: an edit of a definition
    const auto toOld = [&](qsizetype p) {
        return p < position ? int(p) : p >= position + added ? int(p) - added + removed : position;
    };
    std::optional<std::pair<int, int>> range;
    for (const DefinitionMap &labels : {gone, come}) {
        for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
            const QString word = u'[' + it.key().section(u' ', 0, 0);
            const qsizetype first = now.indexOf(word, 0, Qt::CaseInsensitive);
            if (first < 0)
                continue;
            const qsizetype last = now.lastIndexOf(word, -1, Qt::CaseInsensitive);
            range = std::pair{std::min(range ? range->first : INT_MAX, toOld(first)),
                              std::max(range ? range->second : 0, toOld(last))};
        }
    }
    return range;
}
