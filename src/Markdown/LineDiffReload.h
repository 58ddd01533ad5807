#pragma once

#include "RunIndex.h"
#include "StyledText.h"

#include "Foundation/TextRope.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

class QTextBlock;
class QTextDocument;

// An outside change of a document's Markdown, shown in its formatted document by parsing again
// only a region around the change and replacing only the lines of the region that now differ.
//
// The region is made of whole segments of the text map, with one more on each side, and widened
// until it ends at a blank line and holds nothing that reaches past it (an open fence, raw HTML
// that ends at a marker); past that, it is the end of the document.
class LineDiffReload {
public:
    // markdown is the whole new text, in which [position, position + added) replaced removed
    // characters of old; map is old by segments, each with the blocks it shows as.
    LineDiffReload(const TextRope &old, const TextRope &markdown, RunIndex map, int position, int removed, int added);

    // The region: where it starts in both texts, its text now, its length then.
    int regionStart() const { return m_regionStart; }
    const QString &region() const { return m_region; }
    int regionOldLength() const { return m_regionOldLength; }
    // Whether it reaches the end of the document.
    bool toEnd() const { return m_toEnd; }
    // The first of its blocks, and the first of its segments.
    int firstBlock() const { return m_firstBlock; }
    size_t firstRun() const { return m_firstRun; }

    // Replaces the region's blocks in document by styled, the region parsed again (styled).
    void apply(QTextDocument *document, const StyledText &styled) const;
    // The map of the new text: segments before, the region's own (as parsing it gave them),
    // segments after.
    RunIndex newMap(const std::vector<MarkdownRun> &segments) &&;
    // The map as it was.
    RunIndex takeMap() && { return std::move(m_map); }

    // Where the labels of the definitions that an outside edit adds, removes or changes may be
    // used, as a range of the old text: the parts there show and write differently now. Empty when
    // the edit touches no definition. A use starts with "[" and the label's first word, in any case.
    static std::optional<std::pair<int, int>> definitionUsers(const TextRope &old, const TextRope &nowText,
                                                              int position, int removed, int added);
    // A region's segments, the last one stretched over what follows it, so that they span length.
    static std::vector<MarkdownRun> spanning(std::vector<MarkdownRun> segments, int length);

private:
    // The lines of the region shown and parsed again, and how many at each end are the same.
    struct LineDiff;
    void widenToBlankLine(const TextRope &markdown);
    bool mayReachPast() const;
    void widenToEnd(const TextRope &markdown);
    void takeRegion(const TextRope &markdown);
    static void removeBlocks(QTextDocument *document, const QTextBlock &first, const QTextBlock &last);
    void replaceLines(QTextDocument *document, int start, const StyledText &styled, const LineDiff &diff) const;

    RunIndex m_map;
    int m_growth = 0; // how much longer the region is now
    size_t m_firstRun = 0;
    size_t m_lastRun = 0;
    int m_regionStart = 0;
    int m_firstBlock = 0;
    int m_regionOldLength = 0;
    int m_blocksOld = 0;
    bool m_toEnd = false;
    QString m_region;
};
