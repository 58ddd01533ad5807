#include "FormattedDocumentBridge.h"

#include "StyledTextDocument.h"

#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <climits>
#include <optional>
#include <utility>

using namespace MarkdownSourceMap;

namespace {

// An outside change whose re-parse reaches the end over more than this is parsed off the main
// thread: about a millisecond per kilobyte, parsing and filling.
constexpr qsizetype asyncTailChars = 8 * 1024;

// A region's segments, the last one stretched over what follows it, so that they span length.
std::vector<MarkdownRun> spanning(std::vector<MarkdownRun> segments, int length)
{
    if (segments.empty())
        return segments;
    int sum = 0;
    for (const MarkdownRun &segment : segments)
        sum += segment.length;
    segments.back().length += length - sum;
    return segments;
}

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

// Where the labels of the definitions that an outside edit adds, removes or changes may be
// used, as a range of the old text: the parts there show and write differently now. Empty when
// the edit touches no definition. A use starts with "[" and the label's first word, in any case.
std::optional<std::pair<int, int>> definitionUsers(const TextRope &old, const TextRope &nowText, int position,
                                                   int removed, int added)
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

} // namespace

FormattedDocumentBridge::FormattedDocumentBridge(QTextDocument *document, const MarkdownRichTextCodec *codec)
    : m_document(document)
    , m_codec(codec)
    , m_loader(document, m_busy, [this](const std::shared_ptr<Loaded> &loaded, MarkdownLoader::Tail *tail) {
        if (tail) {
            finishTail(*tail, *loaded);
        } else {
            adopt(loaded);
            m_blockCount = m_document->blockCount();
        }
    })
{
    m_blockCount = document->blockCount();
}

FormattedDocumentBridge::~FormattedDocumentBridge() = default;

void FormattedDocumentBridge::setCodec(const MarkdownRichTextCodec *codec)
{
    m_codec = codec;
    ++m_codecGeneration;
    if (m_loader.isLoading()) {
        // What is still to be filled was styled with the old codec: it is parsed again.
        if (const MarkdownLoader::Tail *tail = m_loader.tail()) {
            loadTail(*tail, m_loader.done());
        } else {
            const QString text = markdown();
            loadAsync(text, m_loader.firstScreenReady(), m_loader.done());
        }
    }
    restyle();
}

void FormattedDocumentBridge::adopt(const std::shared_ptr<Loaded> &loaded)
{
    m_form = loaded->form;
    // nothing reads the patches there after this
    m_store.assign(loaded->markdown, loaded->normal, std::move(loaded->normalPatches), loaded->normalised);
    m_chunks = loaded->chunkIndex; // the buckets are shared, and copied only where written
    m_segments = loaded->segmentIndex;
    m_definitions = loaded->definitions;
}

void FormattedDocumentBridge::load(const QString &markdown)
{
    m_loader.stop();
    const std::shared_ptr<Loaded> loaded = MarkdownLoader::prepare(markdown, *m_codec, std::nullopt);
    {
        QScopedValueRollback<bool> busy(m_busy, true);
        StyledTextDocument::load(m_document, loaded->styled);
        m_document->clearUndoRedoStacks();
    }
    adopt(loaded);
    m_blockCount = m_document->blockCount();
}

void FormattedDocumentBridge::loadAsync(const QString &markdown, std::function<void()> firstScreenReady,
                                        std::function<void()> loaded)
{
    // The same text again while it loads with the same codec (an editor built for a document
    // just read, then told that its text came from disk): the load under way goes on.
    if (m_loader.loadsWhole(m_codecGeneration)
        && m_store.normal().size() == markdown.size()
        && m_store.normal() == markdown) {
        m_loader.takeCallbacks(std::move(firstScreenReady), std::move(loaded));
        return;
    }
    m_loader.load(markdown, *m_codec, m_codecGeneration, std::move(firstScreenReady), std::move(loaded));
    m_store.reset(markdown);
    m_chunks.clear();
    m_segments.clear();
    m_definitions.setLines({});
}

void FormattedDocumentBridge::loadTail(MarkdownLoader::Tail tail, std::function<void()> loaded)
{
    const TextRope markdown = tail.markdown;
    m_loader.loadTail(std::move(tail), *m_codec, m_form, std::move(loaded));
    m_store.reset(markdown);
    m_chunks.clear();
    m_segments.clear();
}

bool FormattedDocumentBridge::isLoading() const
{
    return m_loader.isLoading();
}

// What reloadRange does after its change, for the end that was parsed and filled in slices.
void FormattedDocumentBridge::finishTail(MarkdownLoader::Tail &tail, const Loaded &loaded)
{
    m_chunks = std::move(tail.chunks);
    m_store = std::move(tail.store);
    m_blockCount = m_document->blockCount();
    m_definitions = loaded.definitions;
    if (loaded.chunks.empty()) {
        load(tail.markdown.toString()); // nothing but blank lines: no junction to mend
        return;
    }
    // The chunks: those before the new end, a stand-in for the part before it of the chunk it
    // starts in, then its own; the junction is chunked again from the document, as an edit there.
    const int firstBlock = tail.firstBlock;
    const size_t cut = m_chunks.findBlock(firstBlock);
    std::vector<Run> runs;
    int junction = firstBlock;
    if (cut < m_chunks.size() && m_chunks.blocksBefore(cut) < firstBlock) {
        junction = m_chunks.blocksBefore(cut);
        runs.push_back({0, firstBlock - junction, m_chunks[cut].chunk});
    }
    runs.insert(runs.end(), loaded.chunks.begin(), loaded.chunks.end());
    TextRope &normal = m_store.normal();
    normal.truncate(m_chunks.lengthBefore(std::min(cut, m_chunks.size())));
    normal.append(loaded.normal);
    m_chunks.replace(std::min(cut, m_chunks.size()), m_chunks.size(), runs);
    blocksChanged(junction, firstBlock, 0, false);
    // The text map, as for a change in place.
    if (m_store.normal() == tail.markdown) {
        m_store.reset(tail.markdown); // one buffer
        m_segments.clear();
        return;
    }
    m_store.setText(tail.markdown.toString());
    tail.map.replace(tail.firstRun, tail.map.size(),
                     spanning(loaded.segments, int(tail.markdown.size()) - tail.regionStart));
    m_segments = std::move(tail.map);
}

void FormattedDocumentBridge::restyle()
{
    QScopedValueRollback<bool> busy(m_busy, true);
    StyledTextDocument::restyle(m_document, *m_codec);
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::blocksChanged(int firstBlock, int lastNewBlock,
                                                                            int delta, bool followDefinitions)
{
    const int blockCount = m_document->blockCount();
    const int lastOldBlock = std::max(firstBlock, lastNewBlock - delta);
    // Chunks [c0, c1] cover the changed blocks and one chunk before them, which the change may
    // extend. covered: blocks the chunks describe (a final empty unstyled block is no paragraph).
    // c1 == size: the change reaches the end of the document.
    size_t c0 = m_chunks.findBlock(firstBlock);
    size_t c1 = m_chunks.findBlock(lastOldBlock);
    if (c0 > 0)
        --c0;
    std::vector<Chunk> fresh;
    QStringList texts;
    for (;;) {
        const bool toEnd = c1 >= m_chunks.size();
        const int startBlock = m_chunks.blocksBefore(c0);
        const int endOldBlock = toEnd ? (m_blockCount - 1) : m_chunks.blocksBefore(c1) + m_chunks[c1].blocks - 1;
        const int endNewBlock = toEnd ? blockCount - 1 : endOldBlock + delta;
        fresh.clear();
        texts.clear();
        if (startBlock > endNewBlock && !toEnd)
            break; // everything in the range was removed
        const StyledText text = startBlock <= endNewBlock
            ? StyledTextDocument::readBlocks(m_document, startBlock, endNewBlock)
            : StyledText();
        const std::vector<Paragraph> paras = paragraphs(text);
        chunk(text, paras, 0, paras.size(), fresh);
        if (!toEnd && !fresh.empty()) {
            // The next chunk may now continue the last one (a code block grew into it).
            const StyledText next = StyledTextDocument::readBlocks(m_document, endNewBlock + 1, endNewBlock + 1);
            const std::vector<Paragraph> nextParas = paragraphs(next);
            if (!nextParas.empty() && continues(paras.back(), fresh.back().kind, nextParas.front())) {
                ++c1;
                continue;
            }
        }
        size_t first = 0;
        for (Chunk &c : fresh) {
            texts.append(m_form.apply(chunkMarkdown(*m_codec, text, paras, first, c)));
            c.length = int(texts.back().size());
            first += size_t(c.paragraphs);
        }
        break;
    }

    // The Markdown between the chunk before the range and the chunk after it, then and now.
    const size_t oldEnd = std::min(c1 + 1, m_chunks.size()); // one past the last replaced chunk
    const std::optional<Chunk> before = c0 > 0 ? std::optional<Chunk>(m_chunks[c0 - 1].chunk) : std::nullopt;
    const std::optional<Chunk> after = oldEnd < m_chunks.size() ? std::optional<Chunk>(m_chunks[oldEnd].chunk) : std::nullopt;
    const int oldStart = before ? m_chunks.lengthBefore(c0 - 1) + before->length : 0;
    TextRope &normal = m_store.normal();
    const int oldStop = after ? m_chunks.lengthBefore(oldEnd) : int(normal.size());
    QString inserted;
    std::optional<Chunk> previous = before;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (previous)
            inserted += m_form.joint(*previous, &fresh[size_t(i)], {});
        inserted += texts[i];
        previous = fresh[size_t(i)];
    }
    // The Markdown of the chunk that ends the range: the last fresh one, or the one before.
    const QString beforeText = texts.isEmpty() && before ? normal.mid(oldStart - before->length, before->length) : QString();
    const QStringView lastText = !texts.isEmpty() ? QStringView(texts.back()) : QStringView(beforeText);
    const QString lastJoint = previous ? m_form.joint(*previous, after ? &*after : nullptr, lastText) : QString();
    inserted += lastJoint;
    const QString old = normal.mid(oldStart, oldStop - oldStart);
    if (followDefinitions)
        m_definitions.follow(old, inserted); // whole chunks, so whole lines
    MarkdownEdit edit = markdownDifference(old, inserted, oldStart);
    normal.replace(edit.position, edit.removed, edit.inserted);
    // Each run counts the separator after its chunk, so the one before the range may change too.
    std::vector<Run> runs;
    runs.reserve(fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
        const Chunk *next = i + 1 < fresh.size() ? &fresh[i + 1] : (after ? &*after : nullptr);
        runs.push_back({fresh[i].length + int(m_form.joint(fresh[i], next, texts[qsizetype(i)]).size()), fresh[i].blocks, fresh[i]});
    }
    m_chunks.replace(c0, oldEnd, runs);
    if (before) {
        const Chunk *next = !fresh.empty() ? &fresh.front() : (after ? &*after : nullptr);
        m_chunks.setLength(c0 - 1, before->length + int(next ? m_form.joint(*before, next, {}).size() : lastJoint.size()));
    }
    m_blockCount = blockCount;
    return edit;
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::documentEdited(int position, int removed, int added)
{
    Q_UNUSED(removed);
    if (m_busy)
        return {};
    // An edit before the load ended (the editor takes none meanwhile): taken once the whole parse
    // is in (see finishForEdit).
    if (m_loader.isLoading() && !m_loader.finishForEdit())
        return {};
    const int blockCount = m_document->blockCount();
    const int delta = blockCount - m_blockCount;
    const int last = std::max(0, m_document->characterCount() - 1);
    const int firstBlock = m_document->findBlock(std::clamp(position, 0, last)).blockNumber();
    const int lastNewBlock = std::max(firstBlock, m_document->findBlock(std::clamp(position + added, 0, last)).blockNumber());
    const bool wasNormalised = m_store.isNormalised();
    MarkdownEdit edit = blocksChanged(firstBlock, lastNewBlock, delta, wasNormalised);
    {
        QScopedValueRollback<bool> busy(m_busy, true);
        StyledTextDocument::restyleBlocks(m_document, *m_codec, firstBlock, lastNewBlock);
    }
    if (!wasNormalised) {
        // The first edit after a load or an outside change writes the codec's form throughout.
        edit = markdownDifference(m_store.text(), m_store.normal().toString(), 0);
        m_store.setNormalised();
        m_segments.clear();
        m_definitions.setLines(definitionLines(m_store.normal().toString()));
    }
    return edit;
}

void FormattedDocumentBridge::applyExternalChange(const TextRope &markdown, int position, int removed, int added,
                                                  std::function<void()> loaded)
{
    if (m_loader.isLoading()) {
        const TextRope old = m_store.current();
        const MarkdownLoader::Tail *tail = m_loader.tail();
        if (tail && position >= tail->regionStart && removed >= 0 && added >= 0
            && position + removed <= old.size() && old.size() - removed + added == markdown.size()) {
            // Another change in the end being parsed: parse that end again.
            const auto users = definitionUsers(old, markdown, position, removed, added);
            if (!users || users->first >= tail->regionStart) {
                MarkdownLoader::Tail next = *tail;
                next.markdown = markdown;
                loadTail(std::move(next), m_loader.done());
                return;
            }
        }
        loadAsync(markdown.toString(), m_loader.firstScreenReady(), m_loader.done());
        return;
    }
    m_store.normal(); // the patches are of the text that changes now
    reloadRange(markdown, position, removed, added, std::move(loaded));
}

void FormattedDocumentBridge::reloadRange(const TextRope &markdown, int position, int removed, int added,
                                          std::function<void()> loaded)
{
    // The pieces are shared: no copy of the text.
    const TextRope old = m_store.current();
    if (position < 0 || removed < 0 || added < 0 || position + removed > old.size()
        || old.size() - removed + added != markdown.size()) {
        load(markdown.toString());
        return;
    }
    // The text map: segments of the current Markdown, each with the blocks it shows as (the
    // chunks while normalised). A copy shares its buckets until written.
    RunIndex map = m_store.isNormalised() ? m_chunks : m_segments;
    if (map.empty()) {
        load(markdown.toString());
        return;
    }
    // Segments [s0, s1] hold the change, with one more on each side for context.
    size_t s0 = std::min(map.findLength(position), map.size() - 1);
    size_t s1 = std::min(map.findLength(position + removed), map.size() - 1);
    s0 = s0 > 0 ? s0 - 1 : 0;
    s1 = std::min(s1 + 1, map.size() - 1);
    if (const auto users = definitionUsers(old, markdown, position, removed, added)) {
        s0 = std::min(s0, map.findLength(users->first));
        s1 = std::max(s1, std::min(map.findLength(users->second), map.size() - 1));
    }
    // A region that does not end at a blank line, or that holds constructs reaching past it (an
    // open fence, raw HTML that ends at a marker), is not safe to parse alone: widen or reload.
    const int regionStart = map.lengthBefore(s0);
    const int firstBlock = map.blocksBefore(s0);
    int regionOldLength = map.lengthBefore(s1 + 1) - regionStart;
    int blocksOld = map.blocksBefore(s1 + 1) - firstBlock;
    while (s1 + 1 < map.size()) {
        if (markdown.equals(regionStart + regionOldLength + added - removed - 2, u"\n\n"))
            break;
        ++s1;
        regionOldLength += map[s1].length;
        blocksOld += map[s1].blocks;
    }
    bool toEnd = s1 + 1 == map.size();
    int regionNewLength = regionOldLength + added - removed;
    QString region = markdown.mid(regionStart, regionNewLength);
    auto fences = [&](QLatin1String marker) {
        int count = 0;
        for (qsizetype i = region.indexOf(marker); i >= 0; i = region.indexOf(marker, i + 3))
            if (i == 0 || region[i - 1] == u'\n' || region[i - 1] == u' ')
                ++count;
        return count;
    };
    static const QRegularExpression markedHtml(
        QStringLiteral("^ {0,3}<(!--|\\?|![A-Za-z]|!\\[CDATA\\[|script|pre|style|textarea)"),
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    if (!toEnd
        && (fences(QLatin1String("```")) % 2 != 0 || fences(QLatin1String("~~~")) % 2 != 0
            || (region.contains(u'<') && markedHtml.match(region).hasMatch()))) {
        // What the region opens may reach past it, up to the end: only what follows its start
        // can change, so that much is parsed again (as a whole document's end, it parses alone).
        while (s1 + 1 < map.size()) {
            ++s1;
            regionOldLength += map[s1].length;
            blocksOld += map[s1].blocks;
        }
        toEnd = true;
        regionNewLength = regionOldLength + added - removed;
        region = markdown.mid(regionStart, regionNewLength);
    }

    if (toEnd && region.size() > asyncTailChars) {
        loadTail({markdown, regionStart, firstBlock, s0, std::move(map), m_chunks, m_store, m_definitions,
                  old.mid(regionStart)},
                 std::move(loaded));
        return;
    }
    // The document's definitions, which the region may use, follow the change first.
    m_definitions.follow(old.mid(regionStart, regionOldLength), region);
    const std::shared_ptr<Loaded> parsed = MarkdownLoader::prepare(region, *m_codec, m_form, QString(), &m_definitions.map());
    int blocksNew = 0;
    for (const Run &segment : parsed->segments)
        blocksNew += segment.blocks;
    {
        QScopedValueRollback<bool> busy(m_busy, true);
        const QTextBlock first = m_document->findBlockByNumber(firstBlock);
        const QTextBlock lastOld = toEnd ? m_document->lastBlock()
                                         : m_document->findBlockByNumber(firstBlock + blocksOld - 1);
        const StyledText &styled = parsed->styled;
        if (styled.isEmpty() && !toEnd) {
            // Nothing left of the region: its blocks go with their separator.
            QTextCursor cursor(m_document);
            cursor.beginEditBlock();
            cursor.setPosition(first.position());
            cursor.setPosition(lastOld.position() + lastOld.length() - 1, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            cursor.deleteChar();
            cursor.endEditBlock();
        } else {
            // Only the blocks whose content changed are replaced: a replaced block is laid out
            // again by the editor, which dominates the cost of an outside keystroke.
            const StyledText shown = StyledTextDocument::readBlocks(m_document, first.blockNumber(), lastOld.blockNumber());
            const std::vector<int> oldLines = lineStarts(shown.text(), shown.length() - (lastOld.next().isValid() ? 1 : 0));
            const std::vector<int> newLines = lineStarts(styled.text(), styled.length());
            const int oldCount = int(oldLines.size()) - 1;
            const int newCount = int(newLines.size()) - 1;
            const int common = std::min(oldCount, newCount);
            int prefix = 0;
            while (prefix < common && sameLine(shown, oldLines, prefix, styled, newLines, prefix))
                ++prefix;
            int suffix = 0;
            while (suffix < common - prefix
                   && sameLine(shown, oldLines, oldCount - 1 - suffix, styled, newLines, newCount - 1 - suffix))
                ++suffix;
            if (prefix < oldCount || oldCount != newCount) {
                // Both sides keep at least one line to replace, so that block boundaries stay put.
                prefix = std::min(prefix, common - 1);
                suffix = std::min(suffix, common - 1 - prefix);
                const int oldFrom = first.position() + oldLines[size_t(prefix)];
                const int oldTo = first.position() + oldLines[size_t(oldCount - suffix)] - 1;
                const int newFrom = newLines[size_t(prefix)];
                const int newTo = newLines[size_t(newCount - suffix)] - 1;
                QTextCursor cursor(m_document);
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
                const auto [dirtyFrom, dirtyTo] = StyledTextDocument::present(m_document, styled, &cursor, firstBlock,
                                                                              firstBlock + newCount - 1);
                cursor.endEditBlock();
                if (dirtyFrom < oldFrom)
                    m_document->markContentsDirty(dirtyFrom, std::min(dirtyTo, oldFrom) - dirtyFrom);
                if (dirtyTo > editEnd + 1)
                    m_document->markContentsDirty(std::max(dirtyFrom, editEnd + 1),
                                                  std::min(dirtyTo, m_document->characterCount())
                                                      - std::max(dirtyFrom, editEnd + 1));
            }
            // The empty line after a final line break (an open fence's last blank line) keeps its
            // style in its block's format, as a load leaves it.
            const QTextBlock last = m_document->lastBlock();
            if (toEnd && last.length() == 1 && styled.trailingAttributes() != shown.trailingAttributes()) {
                QTextBlockFormat format = last.blockFormat();
                StyledTextDocument::setTrailingAttributes(format, styled.trailingAttributes(), shown.trailingAttributes());
                QTextCursor cursor(last);
                cursor.setBlockFormat(format);
            }
        }
    }
    const int delta = m_document->blockCount() - m_blockCount;
    const int lastNewBlock = std::max(firstBlock, firstBlock + std::max(blocksNew, 1) - 1);
    const bool wasNormalised = m_store.isNormalised();
    MarkdownEdit normalEdit;
    {
        QScopedValueRollback<bool> busy(m_busy, true);
        normalEdit = blocksChanged(firstBlock, std::min(lastNewBlock, m_document->blockCount() - 1), delta, false);
        StyledTextDocument::restyleBlocks(m_document, *m_codec, firstBlock,
                                          std::min(lastNewBlock, m_document->blockCount() - 1));
    }
    // Whether the chunks' Markdown is the new text. Both were the old text before, edited at
    // different places: they agree outside the two edits, so only the span of both is compared.
    const TextRope &normal = m_store.normal();
    bool normalised = false;
    if (normal.size() != markdown.size()) {
        normalised = false;
    } else if (wasNormalised) {
        int from = position, to = position + added;
        if (!normalEdit.isEmpty()) {
            from = std::min(from, normalEdit.position);
            to = std::max(to, normalEdit.position + int(normalEdit.inserted.size()));
        }
        normalised = normal.equals(from, markdown.mid(from, to - from));
    } else {
        normalised = normal == markdown;
    }
    if (normalised) {
        m_store.setNormalised();
        m_segments.clear();
        return;
    }
    if (wasNormalised)
        m_store.setText(markdown.toString());
    else
        m_store.editText(position, removed, markdown.mid(position, added));
    // The map of the new text: segments before, the region's own, segments after.
    map.replace(s0, s1 + 1, spanning(parsed->segments, regionNewLength));
    m_segments = std::move(map);
}

bool FormattedDocumentBridge::recheckSource(int position)
{
    if (m_loader.isLoading() || m_busy)
        return false;
    const QTextBlock at = m_document->findBlock(std::clamp(position, 0, std::max(0, m_document->characterCount() - 1)));
    auto isSource = [&](const QTextBlock &block) {
        return block.isValid()
            && StyledTextDocument::attributesAt(m_document, block.position()).effectiveBlockStyle() == sourceStyle;
    };
    if (!isSource(at))
        return false;
    QTextBlock first = at, last = at;
    while (isSource(first.previous()))
        first = first.previous();
    while (isSource(last.next()))
        last = last.next();
    QString text;
    for (QTextBlock b = first;; b = b.next()) {
        text += b.text();
        if (b == last)
            break;
        text += u'\n';
    }
    StyledText shown;
    const QList<Part> parts = split(text, *m_codec, &shown, nullptr, QString(), &m_definitions.map());
    if (std::all_of(parts.cbegin(), parts.cend(), [](const Part &p) { return p.source; }))
        return false;
    m_codec->applyStyles(shown);
    // Replaced as an edit: contentsChange brings the Markdown in step.
    QTextCursor cursor(m_document);
    cursor.joinPreviousEditBlock();
    cursor.setPosition(first.position());
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    StyledTextDocument::insert(cursor, shown, 0, shown.length());
    cursor.endEditBlock();
    return true;
}

QString FormattedDocumentBridge::sourceText(int start, int length) const
{
    const int size = std::max(0, m_document->characterCount() - 1);
    start = std::clamp(start, 0, size);
    length = std::clamp(length, 0, size - start);
    if (length == 0)
        return QString();
    const QTextBlock first = m_document->findBlock(start);
    const QTextBlock last = m_document->findBlock(start + length - 1);
    const StyledText text = StyledTextDocument::readBlocks(m_document, first.blockNumber(), last.blockNumber());
    const int from = start - first.position();
    const int to = std::min(from + length, text.length());
    QString out;
    // Source lines as they stand, everything else as inline Markdown.
    int stretch = from;
    auto flush = [&](int until) {
        if (until > stretch)
            out += m_codec->inlineMarkdown(text, stretch, until - stretch);
    };
    text.forEachRun(from, to, [&](int s, int e, const TextAttributes &a) {
        if (a.effectiveBlockStyle() != sourceStyle)
            return;
        flush(s);
        out += QStringView(text.text()).mid(s, e - s);
        stretch = e;
    });
    flush(to);
    return out;
}

bool FormattedDocumentBridge::isConsistent() const
{
    if (m_loader.isLoading())
        return true;
    // A final empty unstyled block is no paragraph, so the maps may count one block less.
    const auto blocksAddUp = [&](const RunIndex &map) {
        const int blocks = map.blocksBefore(map.size());
        return blocks == m_blockCount || blocks + 1 == m_blockCount;
    };
    if (m_blockCount != m_document->blockCount() || m_chunks.totalLength() != m_store.normalSize() || !blocksAddUp(m_chunks))
        return false;
    return m_store.isNormalised() ? m_store.text().isEmpty()
                                  : m_segments.totalLength() == m_store.text().size() && blocksAddUp(m_segments);
}

QString FormattedDocumentBridge::referenceMarkdown(const MarkdownRichTextCodec &codec, const QTextDocument *document,
                                                  const FileForm &form)
{
    const StyledText text = StyledTextDocument::readBlocks(document, 0, document->blockCount() - 1);
    QString markdown = form.apply(write(codec, text));
    const bool ended = markdown.endsWith(u'\n') || markdown.endsWith(u'\r');
    if (form.finalEnding && !ended && !paragraphs(text).empty())
        markdown += form.ending;
    return markdown;
}
