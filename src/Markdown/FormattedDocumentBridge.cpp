#include "FormattedDocumentBridge.h"

#include "LineDiffReload.h"
#include "LongParagraphMap.h"
#include "StyledTextDocument.h"

#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

using namespace MarkdownSourceMap;

namespace {

// An outside change whose re-parse reaches the end over more than this is parsed off the main
// thread: about a millisecond per kilobyte, parsing and filling.
constexpr qsizetype asyncTailChars = 8 * 1024;

} // namespace

struct FormattedDocumentBridge::PendingMap {
    std::atomic<bool> done{false};
    std::optional<LongParagraphMap> map;
    int block = -1;
    void finish(std::optional<LongParagraphMap> made)
    {
        map = std::move(made);
        done = true;
        done.notify_all();
    }
    void wait() { done.wait(false); }
};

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
    dropLongParagraph();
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
    dropLongParagraph();
    m_form = loaded->form;
    // nothing reads the patches there after this
    m_store.assign(loaded->markdown, loaded->normal, std::move(loaded->normalPatches), loaded->normalised);
    m_chunks = loaded->chunkIndex; // the buckets are shared, and copied only where written
    m_segments = loaded->segmentIndex;
    m_definitions = loaded->definitions;
    m_normalDefinitions = std::move(loaded->normalDefinitions);
    mapLongParagraphApart(loaded);
    makeNormalAhead();
}

struct FormattedDocumentBridge::PendingNormal {
    std::atomic<bool> done{false};
    TextRope normal;
    quint64 load = 0;
};

void FormattedDocumentBridge::makeNormalAhead()
{
    m_pendingNormal.reset();
    // Few patches are made whole at once when needed.
    constexpr size_t manyPatches = 256;
    if (m_store.patches().size() < manyPatches)
        return;
    auto pending = std::make_shared<PendingNormal>();
    pending->load = m_store.loadCount();
    m_pendingNormal = pending;
    std::thread([pending, text = m_store.text(), patches = m_store.patches()] {
        pending->normal = NormalFormStore::wholeNormal(text, patches);
        pending->done = true;
        pending->done.notify_all();
    }).detach();
}

void FormattedDocumentBridge::takeNormalAhead()
{
    // An edit this soon after the load waits for the worker rather than doing its work again.
    if (m_pendingNormal) {
        m_pendingNormal->done.wait(false);
        m_store.adoptWholeNormal(std::move(m_pendingNormal->normal), m_pendingNormal->load);
        m_pendingNormal.reset();
    }
}

void FormattedDocumentBridge::load(const QString &markdown)
{
    m_loader.stop();
    dropLongParagraph();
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
    dropLongParagraph();
    m_store.reset(markdown);
    m_chunks.clear();
    m_segments.clear();
    m_definitions.setLines({});
}

void FormattedDocumentBridge::loadTail(MarkdownLoader::Tail tail, std::function<void()> loaded)
{
    const TextRope markdown = tail.markdown;
    m_loader.loadTail(std::move(tail), *m_codec, m_form, std::move(loaded));
    dropLongParagraph();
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
    dropLongParagraph();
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
        runs.push_back({0, firstBlock - junction, m_chunks[cut].chunk()});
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
    m_store.setText(tail.markdown);
    tail.map.replace(tail.firstRun, tail.map.size(),
                     LineDiffReload::spanning(loaded.segments, int(tail.markdown.size()) - tail.regionStart));
    m_segments = std::move(tail.map);
}

void FormattedDocumentBridge::restyle()
{
    dropLongParagraph();
    QScopedValueRollback<bool> busy(m_busy, true);
    StyledTextDocument::restyle(m_document, *m_codec);
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::blocksChanged(int firstBlock, int lastNewBlock,
                                                                            int delta, bool followDefinitions,
                                                                            StyledText *read, int *readFirst)
{
    const int blockCount = m_document->blockCount();
    const int lastOldBlock = std::max(firstBlock, lastNewBlock - delta);
    // Chunks [c0, c1] cover the changed blocks and, when the change may extend it, the chunk
    // before them. c1 == size: the change reaches the end of the document.
    size_t c0 = m_chunks.findBlock(firstBlock);
    size_t c1 = m_chunks.findBlock(lastOldBlock);
    if (c0 > 0 && !keepsChunkBefore(c0, firstBlock))
        --c0;
    std::vector<Chunk> fresh;
    QStringList texts;
    rechunk(c0, c1, delta, blockCount, fresh, texts, read, readFirst);
    MarkdownEdit edit = replaceChunks(c0, c1, fresh, texts, followDefinitions);
    m_blockCount = blockCount;
    return edit;
}

bool FormattedDocumentBridge::keepsChunkBefore(size_t c0, int firstBlock) const
{
    // Chunking never looks back: the chunk before ends as it did while the first paragraph of
    // the changed block's chunk stands before the change, or when the changed paragraph starts
    // a chunk and cannot continue that one (a key after a wide table does not write the table).
    if (c0 == 0 || c0 >= m_chunks.size())
        return false;
    const QTextBlock block = m_document->findBlockByNumber(firstBlock);
    if (!block.isValid())
        return false;
    if (m_chunks.blocksBefore(c0) < firstBlock)
        return !block.charFormat().hasProperty(StyledTextDocument::LiteralParagraphSeparator);
    if (block.length() <= 1)
        return false;
    // What continues() asks of the paragraph, by the kind of chunk it would continue.
    const QString style = StyledTextDocument::attributesAt(m_document, block.position()).effectiveBlockStyle();
    switch (m_chunks[c0 - 1].chunk().kind) {
    case ChunkKind::Source:
        return style != sourceStyle;
    case ChunkKind::Code:
        return !style.startsWith(QLatin1String("code:"));
    case ChunkKind::Table:
        return style != QLatin1String("tableRow");
    case ChunkKind::Single:
        // Only a paragraph that writes nothing continues one, and only these write nothing.
        return style != QLatin1String("paragraph") && style != QLatin1String("tableRow");
    }
    return false;
}

void FormattedDocumentBridge::rechunk(size_t c0, size_t &c1, int delta, int blockCount, std::vector<Chunk> &fresh,
                                      QStringList &texts, StyledText *read, int *readFirst)
{
    for (;;) {
        const bool toEnd = c1 >= m_chunks.size();
        const int startBlock = m_chunks.blocksBefore(c0);
        const int endOldBlock = toEnd ? (m_blockCount - 1) : m_chunks.blocksBefore(c1) + m_chunks[c1].blocks - 1;
        const int endNewBlock = toEnd ? blockCount - 1 : endOldBlock + delta;
        fresh.clear();
        texts.clear();
        if (startBlock > endNewBlock && !toEnd)
            break; // everything in the range was removed
        StyledText text = startBlock <= endNewBlock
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
        if (read && readFirst) {
            *read = std::move(text);
            *readFirst = startBlock;
        }
        break;
    }
}

FormattedDocumentBridge::MarkdownEdit FormattedDocumentBridge::replaceChunks(size_t c0, size_t c1,
                                                                            const std::vector<Chunk> &fresh,
                                                                            const QStringList &texts,
                                                                            bool followDefinitions)
{
    // The Markdown between the chunk before the range and the chunk after it, then and now.
    const size_t oldEnd = std::min(c1 + 1, m_chunks.size()); // one past the last replaced chunk
    const std::optional<Chunk> before = c0 > 0 ? std::optional<Chunk>(m_chunks[c0 - 1].chunk()) : std::nullopt;
    const std::optional<Chunk> after = oldEnd < m_chunks.size() ? std::optional<Chunk>(m_chunks[oldEnd].chunk()) : std::nullopt;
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
    takeNormalAhead();
    takePendingLongParagraph(position, removed, added);
    const bool wasNormalised = m_store.isNormalised();
    const bool followDefinitions = takeNormalDefinitions(wasNormalised);
    if (std::optional<MarkdownEdit> edit = keyEdit(position, removed, added, followDefinitions)) {
        if (!wasNormalised) {
            // The first edit after a load: the normal form becomes the Markdown.
            m_segments.clear();
            return m_store.normalise(*edit);
        }
        return *edit;
    }
    const int blockCount = m_document->blockCount();
    const int delta = blockCount - m_blockCount;
    const int last = std::max(0, m_document->characterCount() - 1);
    const int firstBlock = m_document->findBlock(std::clamp(position, 0, last)).blockNumber();
    const int lastNewBlock = std::max(firstBlock, m_document->findBlock(std::clamp(position + added, 0, last)).blockNumber());
    StyledText read;
    int readFirst = -1;
    MarkdownEdit edit = blocksChanged(firstBlock, lastNewBlock, delta, followDefinitions, &read, &readFirst);
    std::optional<StyledText> longText = longParagraphText(firstBlock, lastNewBlock, delta, read, readFirst);
    restyleChanged(firstBlock, lastNewBlock, std::move(read), readFirst);
    if (!wasNormalised) {
        // The first edit after a load or an outside change writes the codec's form throughout.
        edit = m_store.normalise(edit);
        m_segments.clear();
        if (!followDefinitions)
            m_definitions.setLines(definitionLines(m_store.normal().toString()));
    }
    if (longText)
        mapLongParagraph(firstBlock, std::move(*longText));
    return edit;
}

void FormattedDocumentBridge::takePendingLongParagraph(int position, int removed, int added)
{
    // A key in the paragraph being mapped waits for its pieces: writing it whole takes longer.
    if (m_pendingLong && !m_pendingLong->done.load() && m_document->blockCount() == m_blockCount && added <= 64
        && removed <= 64
        && m_document->findBlock(std::clamp(position, 0, std::max(0, m_document->characterCount() - 1))).blockNumber()
            == m_pendingLong->block)
        m_pendingLong->wait();
    if (m_pendingLong && m_pendingLong->done.load()) {
        if (m_pendingLong->map) {
            m_long = std::make_unique<LongParagraphMap>(std::move(*m_pendingLong->map));
            m_longBlock = m_pendingLong->block;
        }
        m_pendingLong.reset();
    }
}

bool FormattedDocumentBridge::takeNormalDefinitions(bool wasNormalised)
{
    // The first edit after a load starts from the normal form's definitions, worked out with
    // the load, and they follow it as any later edit.
    bool followDefinitions = wasNormalised;
    if (!wasNormalised && m_store.isAsLoaded() && m_normalDefinitions) {
        // The text's go on another thread: freeing them walks every line.
        std::thread([old = std::exchange(m_definitions, std::move(*m_normalDefinitions))] {}).detach();
        followDefinitions = true;
    }
    if (!wasNormalised)
        m_normalDefinitions.reset();
    return followDefinitions;
}

std::optional<FormattedDocumentBridge::MarkdownEdit> FormattedDocumentBridge::keyEdit(int position, int removed,
                                                                                     int added, bool followDefinitions)
{
    // A key in a mapped long paragraph changes no definition line.
    if (m_long && followDefinitions) {
        if (std::optional<MarkdownEdit> edit = longParagraphEdit(position, removed, added))
            return edit;
    }
    dropLongParagraph();
    if (followDefinitions)
        return tableEdit(position, added);
    return std::nullopt;
}

std::optional<StyledText> FormattedDocumentBridge::longParagraphText(int firstBlock, int lastNewBlock, int delta,
                                                                     const StyledText &read, int readFirst) const
{
    // A long paragraph written whole is mapped in pieces from the text just read.
    if (delta == 0 && firstBlock == lastNewBlock && readFirst >= 0 && readFirst <= firstBlock) {
        const QTextBlock block = m_document->findBlockByNumber(firstBlock);
        const QTextBlock readBlock = m_document->findBlockByNumber(readFirst);
        const int from = block.position() - readBlock.position();
        if (block.isValid() && readBlock.isValid() && block.length() - 1 >= LongParagraphMap::minimumLength
            && from + block.length() - 1 <= read.length())
            return read.mid(from, block.length() - 1);
    }
    return std::nullopt;
}

void FormattedDocumentBridge::restyleChanged(int firstBlock, int lastNewBlock, StyledText &&read, int readFirst)
{
    QScopedValueRollback<bool> busy(m_busy, true);
    // The blocks to restyle were mostly read for the Markdown already (a long command's
    // slice reads hundreds): reading them once more cost as much as writing them.
    const auto [first, last] = StyledTextDocument::restyledBlocks(m_document, firstBlock, lastNewBlock);
    const QTextBlock readBlock = readFirst >= 0 ? m_document->findBlockByNumber(readFirst) : QTextBlock();
    const QTextBlock firstRestyled = m_document->findBlockByNumber(first);
    const QTextBlock lastRestyled = m_document->findBlockByNumber(last);
    const bool known = readBlock.isValid() && firstRestyled.isValid() && lastRestyled.isValid() && first >= readFirst;
    const int from = known ? firstRestyled.position() - readBlock.position() : -1;
    // One past the separator after the last block; the document's last block has none.
    const bool lastOfDocument = known && !lastRestyled.next().isValid();
    const int to = known ? lastRestyled.position() + lastRestyled.length() - readBlock.position() - (lastOfDocument ? 1 : 0) : -1;
    if (known && to <= read.length()) {
        const std::optional<TextAttributes> trailing = read.trailingAttributes();
        // The usual single block is all that was read: it is handed on, not copied.
        StyledText part = from == 0 && to == read.length() ? std::move(read) : read.mid(from, to - from);
        part.setTrailingAttributes(lastOfDocument ? trailing : std::nullopt);
        StyledTextDocument::restyleRead(m_document, *m_codec, std::move(part), first, last);
    } else if (first <= last) {
        StyledTextDocument::restyleBlocks(m_document, *m_codec, firstBlock, lastNewBlock);
    }
}

std::optional<FormattedDocumentBridge::MarkdownEdit> FormattedDocumentBridge::longParagraphEdit(int position,
                                                                                               int removed, int added)
{
    if (m_document->blockCount() != m_blockCount || added > 64)
        return std::nullopt;
    const QTextBlock block = m_document->findBlock(position);
    const int end = block.position() + block.length() - 1;
    if (block.blockNumber() != m_longBlock || block.length() - 1 != m_long->length() - removed + added
        || position <= block.position() || position + added > end)
        return std::nullopt;
    const size_t c = m_chunks.findBlock(m_longBlock);
    if (c >= m_chunks.size() || m_chunks.blocksBefore(c) != m_longBlock || m_chunks[c].blocks != 1
        || m_chunks[c].chunk().length != m_long->markdownLength())
        return std::nullopt;
    // What is typed writes as the character before it, and takes its look.
    QTextCursor cursor(m_document);
    cursor.setPosition(position);
    const QTextCharFormat format = cursor.charFormat();
    const TextAttributes attributes = StyledTextDocument::attributes(format);
    QString inserted;
    for (int i = 0; i < added; ++i) {
        inserted += m_document->characterAt(position + i);
        cursor.setPosition(position + i + 1);
        const QTextCharFormat typed = cursor.charFormat();
        if (typed != format && !StyledTextDocument::attributes(typed).sameCodecAttributes(attributes))
            return std::nullopt;
    }
    // The block's presentation moves with the text first; if the Markdown cannot follow after
    // all, the whole write restyles the block.
    if (!StyledTextDocument::followTyping(block, position - block.position(), removed, added))
        return std::nullopt;
    const int chunkStart = m_chunks.lengthBefore(c);
    TextRope &normal = m_store.normal();
    const std::optional<LongParagraphMap::Edit> edit =
        m_long->edit(*m_codec, m_form, position - block.position(), removed, inserted,
                     [&](int from, int length) { return normal.mid(chunkStart + from, length); });
    if (!edit)
        return std::nullopt;
    normal.replace(chunkStart + edit->position, edit->removed, edit->inserted);
    const int change = int(edit->inserted.size()) - edit->removed;
    Chunk chunk = m_chunks[c].chunk();
    chunk.length += change;
    m_chunks.replace(c, c + 1, {MarkdownRun(m_chunks[c].length + change, 1, chunk)});
    ++m_piecewiseEdits;
    return MarkdownEdit{chunkStart + edit->position, edit->removed, edit->inserted};
}

namespace {

// Where a table row's lines lie in the Markdown: the first one ends at firstLineEnd.
struct RowLines {
    qsizetype start = 0;
    qsizetype firstLineEnd = 0;
    qsizetype end = 0;
};

// The lines of row (0: the header) in a table's Markdown [chunkStart, chunkEnd), whose lines end
// with ending.
std::optional<RowLines> rowLines(const TextRope &normal, int chunkStart, int chunkEnd, const QString &ending, int row)
{
    // The row's line in the Markdown: line 0 is the header, 1 the delimiter row.
    const QChar lineFeed = ending.back();
    const int endingLength = int(ending.size());
    qsizetype start = chunkStart;
    for (int line = row == 0 ? 0 : row + 1; line > 0; --line) {
        const qsizetype feed = normal.indexOf(lineFeed, start);
        if (feed < 0 || feed >= chunkEnd)
            return std::nullopt;
        start = feed + 1;
    }
    // Where the row's lines end (a header's with the delimiter row's).
    qsizetype end = start;
    qsizetype firstLineEnd = start;
    for (int line = 0; line < (row == 0 ? 2 : 1); ++line) {
        if (line > 0)
            end += endingLength;
        const qsizetype feed = normal.indexOf(lineFeed, end);
        end = feed < 0 || feed >= chunkEnd ? chunkEnd : feed + 1 - endingLength;
        if (line == 0)
            firstLineEnd = end;
    }
    if (end < start || end > chunkEnd)
        return std::nullopt;
    return RowLines{start, firstLineEnd, end};
}

// The edit that writes only the typed cell of a row shown as shown (its cells apart by tabs)
// and read as text, whose line in the Markdown starts at start; nothing when the line's bars do
// not match the cells. The bars between cells are the only ones after a space.
std::optional<MarkdownEdit> cellEdit(const MarkdownRichTextCodec &codec, const StyledText &text, const QString &shown,
                                     int offset, int added, qsizetype tabs, const QString &line, qsizetype start)
{
    std::vector<qsizetype> bars;
    bars.reserve(size_t(tabs) + 2);
    for (qsizetype i = 0; i < line.size(); ++i)
        if (line[i] == u'|' && (i == 0 || line[i - 1] == u' '))
            bars.push_back(i);
    if (bars.size() != size_t(tabs) + 2 || bars.front() != 0 || bars.back() != line.size() - 1)
        return std::nullopt;
    const qsizetype cell = QStringView(shown).left(offset).count(u'\t');
    const int from = offset == 0 ? 0 : int(shown.lastIndexOf(u'\t', offset - 1) + 1);
    qsizetype to = shown.indexOf(u'\t', offset + added);
    if (to < 0)
        to = shown.size();
    const qsizetype cellStart = bars[size_t(cell)] + 2;
    const qsizetype cellEnd = bars[size_t(cell) + 1] - 1;
    const QString written = codec.tableCellMarkdown(text, from, int(to));
    return markdownDifference(QStringView(line).mid(cellStart, cellEnd - cellStart), written, int(start + cellStart));
}

} // namespace

std::optional<FormattedDocumentBridge::MarkdownEdit> FormattedDocumentBridge::tableEdit(int position, int added)
{
    if (m_document->blockCount() != m_blockCount)
        return std::nullopt;
    const QTextBlock block = m_document->findBlock(position);
    const int offset = position - block.position();
    const int length = block.length() - 1;
    // An empty last block keeps its style in its block format: the whole write knows it.
    if (!block.isValid() || length == 0 || offset < 0 || offset + added > length)
        return std::nullopt;
    const int number = block.blockNumber();
    const size_t c = m_chunks.findBlock(number);
    if (c >= m_chunks.size() || m_chunks[c].chunk().kind != ChunkKind::Table)
        return std::nullopt;
    // The table's Markdown has a line per paragraph, the header two: a U+2029 kept as a
    // character (a block that is no paragraph) up to this row is left to the whole write.
    const int firstBlock = m_chunks.blocksBefore(c);
    if (holdsLiteralSeparator(firstBlock + 1, number + 1))
        return std::nullopt;
    const int row = number - firstBlock; // 0: the header
    StyledText text = StyledTextDocument::readBlocks(m_document, number, number);
    if (text.attributesAt(0).effectiveBlockStyle() != (row == 0 ? QLatin1String("tableHeader") : QLatin1String("tableRow")))
        return std::nullopt;

    TextRope &normal = m_store.normal();
    const int chunkStart = m_chunks.lengthBefore(c);
    const std::optional<RowLines> lines =
        rowLines(normal, chunkStart, chunkStart + m_chunks[c].chunk().length, m_form.ending, row);
    if (!lines)
        return std::nullopt;

    MarkdownEdit edit;
    const QString shown = block.text();
    const qsizetype tabs = shown.count(u'\t');
    if (tabs > 0 && !QStringView(shown).mid(offset, added).contains(u'\t')) {
        // No tab came or went (the count of bars says so): only the typed cell is written.
        const QString line = normal.mid(lines->start, lines->firstLineEnd - lines->start);
        std::optional<MarkdownEdit> cell = cellEdit(*m_codec, text, shown, offset, added, tabs, line, lines->start);
        if (!cell)
            return std::nullopt;
        edit = std::move(*cell);
    } else {
        const QString old = normal.mid(lines->start, lines->end - lines->start);
        edit = markdownDifference(old, m_form.apply(m_codec->tableRowLines(text, 0, length)), int(lines->start));
    }
    // A table's lines start with a bar: no definition line comes or goes.
    normal.replace(edit.position, edit.removed, edit.inserted);
    const int change = int(edit.inserted.size()) - edit.removed;
    Chunk chunk = m_chunks[c].chunk();
    chunk.length += change;
    m_chunks.replace(c, c + 1, {MarkdownRun(m_chunks[c].length + change, chunk.blocks, chunk)});
    restyleTableRow(block, number, std::move(text));
    ++m_tableRowEdits;
    return edit;
}

bool FormattedDocumentBridge::holdsLiteralSeparator(int firstBlock, int lastBlock) const
{
    for (QTextBlock b = m_document->findBlockByNumber(firstBlock); b.isValid() && b.blockNumber() <= lastBlock;
         b = b.next())
        if (b.charFormat().hasProperty(StyledTextDocument::LiteralParagraphSeparator))
            return true;
    return false;
}

void FormattedDocumentBridge::restyleTableRow(const QTextBlock &block, int number, StyledText &&text)
{
    QScopedValueRollback<bool> busy(m_busy, true);
    const auto [first, last] = StyledTextDocument::restyledBlocks(m_document, number, number);
    if (first == number && last == number) {
        if (block.next().isValid())
            text.setTrailingAttributes(std::nullopt);
        StyledTextDocument::restyleRead(m_document, *m_codec, std::move(text), number, number);
    } else if (first <= last) {
        StyledTextDocument::restyleBlocks(m_document, *m_codec, number, number);
    }
}

bool FormattedDocumentBridge::longParagraphReady() const
{
    return m_long || (m_pendingLong && m_pendingLong->done.load() && m_pendingLong->map);
}

void FormattedDocumentBridge::dropLongParagraph()
{
    m_long.reset();
    m_pendingLong.reset(); // its thread ends on its own
}

void FormattedDocumentBridge::mapLongParagraphApart(const std::shared_ptr<Loaded> &loaded)
{
    dropLongParagraph();
    // The first chunk that is one long paragraph's block (its Markdown is at least as long),
    // near the start: a long document is not searched.
    size_t c = 0;
    while (c < std::min<size_t>(m_chunks.size(), 1000)
           && !(m_chunks[c].blocks == 1 && m_chunks[c].chunk().length >= LongParagraphMap::minimumLength
                && m_chunks[c].chunk().kind != ChunkKind::Source))
        ++c;
    if (c >= std::min<size_t>(m_chunks.size(), 1000))
        return;
    const int block = m_chunks.blocksBefore(c);
    const QTextBlock b = m_document->findBlockByNumber(block);
    if (!b.isValid() || b.length() - 1 < LongParagraphMap::minimumLength
        || b.position() + b.length() - 1 > loaded->styled.length()
        || StyledTextDocument::attributesAt(m_document, b.position()).effectiveBlockStyle() != QLatin1String("paragraph"))
        return;
    startMapping(block, c, [loaded, from = b.position(), length = b.length() - 1] {
        return loaded->styled.mid(from, length);
    });
}

void FormattedDocumentBridge::startMapping(int block, size_t c, std::function<StyledText()> text)
{
    // Made on a worker thread: the next key in the paragraph waits for it if it must.
    auto pending = std::make_shared<PendingMap>();
    pending->block = block;
    m_pendingLong = pending;
    std::thread([pending, text = std::move(text), codec = *m_codec, form = m_form,
                 markdown = m_store.normal().mid(m_chunks.lengthBefore(c), m_chunks[c].chunk().length)] {
        StyledText paragraph = text();
        paragraph.setTrailingAttributes(std::nullopt);
        pending->finish(LongParagraphMap::make(codec, form, paragraph, markdown));
    }).detach();
}

void FormattedDocumentBridge::mapLongParagraph(int block, StyledText text)
{
    const QTextBlock b = m_document->findBlockByNumber(block);
    if (!m_store.isNormalised() || !b.isValid() || b.length() - 1 < LongParagraphMap::minimumLength
        || text.length() != b.length() - 1
        || StyledTextDocument::attributesAt(m_document, b.position()).effectiveBlockStyle() != QLatin1String("paragraph"))
        return;
    const size_t c = m_chunks.findBlock(block);
    if (c >= m_chunks.size() || m_chunks.blocksBefore(c) != block || m_chunks[c].blocks != 1)
        return;
    startMapping(block, c, [text = std::move(text)]() mutable { return std::move(text); });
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
            const auto users = LineDiffReload::definitionUsers(old, markdown, position, removed, added);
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
    // The patches are of the text that changes now: the normal form made whole on a worker since
    // the load is taken, not made again here.
    takeNormalAhead();
    m_store.normal();
    reloadRange(markdown, position, removed, added, std::move(loaded));
}

void FormattedDocumentBridge::reloadRange(const TextRope &markdown, int position, int removed, int added,
                                          std::function<void()> loaded)
{
    dropLongParagraph();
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
    LineDiffReload reload(old, markdown, std::move(map), position, removed, added);
    const int firstBlock = reload.firstBlock();
    if (reload.toEnd() && reload.region().size() > asyncTailChars) {
        loadTail({markdown, reload.regionStart(), firstBlock, reload.firstRun(), std::move(reload).takeMap(), m_chunks,
                  m_store, m_definitions, old.mid(reload.regionStart())},
                 std::move(loaded));
        return;
    }
    // The document's definitions, which the region may use, follow the change first.
    m_definitions.follow(old.mid(reload.regionStart(), reload.regionOldLength()), reload.region());
    const std::shared_ptr<Loaded> parsed =
        MarkdownLoader::prepare(reload.region(), *m_codec, m_form, QString(), &m_definitions.map());
    int blocksNew = 0;
    for (const Run &segment : parsed->segments)
        blocksNew += segment.blocks;
    {
        QScopedValueRollback<bool> busy(m_busy, true);
        reload.apply(m_document, parsed->styled);
    }
    const int delta = m_document->blockCount() - m_blockCount;
    const int lastNewBlock = std::max(firstBlock, firstBlock + std::max(blocksNew, 1) - 1);
    MarkdownEdit normalEdit;
    {
        QScopedValueRollback<bool> busy(m_busy, true);
        normalEdit = blocksChanged(firstBlock, std::min(lastNewBlock, m_document->blockCount() - 1), delta, false);
        StyledTextDocument::restyleBlocks(m_document, *m_codec, firstBlock,
                                          std::min(lastNewBlock, m_document->blockCount() - 1));
    }
    if (m_store.followText(markdown, position, removed, added, normalEdit))
        m_segments.clear();
    else
        m_segments = std::move(reload).newMap(parsed->segments);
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

namespace {

bool sameShown(QChar markdown, QChar shown)
{
    return markdown == shown || (markdown.isSpace() && shown.isSpace());
}

} // namespace

int FormattedDocumentBridge::markdownPosition(int position) const
{
    const RunIndex &map = m_store.isNormalised() ? m_chunks : m_segments;
    if (m_loader.isLoading() || map.empty())
        return -1;
    const TextRope markdown = m_store.current();
    const QTextBlock block = m_document->findBlock(std::clamp(position, 0, m_document->characterCount() - 1));
    const size_t run = map.findBlock(block.blockNumber());
    if (run >= map.size())
        return int(markdown.size());
    QTextBlock first = m_document->findBlockByNumber(map.blocksBefore(run));
    QString shown;
    for (QTextBlock b = first; b.isValid() && b.blockNumber() <= block.blockNumber(); b = b.next())
        shown += b.text() + u'\n';
    const int target = std::clamp(position - first.position(), 0, int(shown.size()));
    const int start = map.lengthBefore(run);
    const QString source = markdown.mid(start, map[run].length);
    // The Markdown character that shows the one after the caret, or just after the last one
    // matched (markup before a block's text stays before the caret).
    int j = 0;
    int after = 0;
    for (int i = 0; i < source.size() && j < shown.size(); ++i) {
        if (!sameShown(source[i], shown[j]))
            continue;
        if (j == target)
            return start + i;
        ++j;
        after = i + 1;
    }
    return start + after;
}

int FormattedDocumentBridge::documentPosition(int markdownPosition) const
{
    const RunIndex &map = m_store.isNormalised() ? m_chunks : m_segments;
    if (m_loader.isLoading() || map.empty())
        return -1;
    const int end = m_document->characterCount() - 1;
    const size_t run = map.findLength(std::max(0, markdownPosition));
    if (run >= map.size())
        return end;
    const int start = map.lengthBefore(run);
    const QString source = m_store.current().mid(start, std::min(map[run].length, markdownPosition - start));
    const QTextBlock first = m_document->findBlockByNumber(map.blocksBefore(run));
    if (!first.isValid())
        return end;
    QString shown;
    for (QTextBlock b = first; b.isValid() && b.blockNumber() < map.blocksBefore(run) + map[run].blocks; b = b.next()) {
        if (b != first)
            shown += u'\n';
        shown += b.text();
    }
    int j = 0;
    for (int i = 0; i < source.size() && j < shown.size(); ++i)
        if (sameShown(source[i], shown[j]))
            ++j;
    return std::min(first.position() + j, end);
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

bool FormattedDocumentBridge::startsAChunk(const QTextDocument *document, const QTextBlock &block)
{
    if (!block.isValid() || block.length() <= 1 || !block.previous().isValid())
        return false;
    // A paragraph or a heading with text continues no chunk before it: not source lines, not a
    // code block or a table, and not a blank line that goes with a list or a quote.
    const QString style = StyledTextDocument::attributesAt(document, block.position()).effectiveBlockStyle();
    return style == QLatin1String("paragraph") || style.startsWith(QLatin1String("heading:"));
}

FormattedDocumentBridge::RewritePiece FormattedDocumentBridge::rewritePiece(const MarkdownRichTextCodec &codec,
                                                                            const FileForm &form,
                                                                            const StyledText &text)
{
    RewritePiece out;
    const std::vector<Paragraph> paras = paragraphs(text);
    chunk(text, paras, 0, paras.size(), out.chunks);
    size_t first = 0;
    for (size_t c = 0; c < out.chunks.size(); ++c) {
        Chunk &ch = out.chunks[c];
        if (c > 0)
            out.normal += form.apply(separator(out.chunks[c - 1], ch));
        const QString written = form.apply(chunkMarkdown(codec, text, paras, first, ch));
        ch.length = int(written.size());
        out.normal += written;
        first += size_t(ch.paragraphs);
    }
    out.definitionLines = definitionLines(out.normal);
    return out;
}

namespace {

// Where a and b first differ, from the start (fromEnd: from the end), up to limit characters.
qsizetype sameFor(const TextRope &a, const TextRope &b, qsizetype limit, bool fromEnd)
{
    constexpr qsizetype step = 4096;
    qsizetype same = 0;
    while (same < limit) {
        const qsizetype n = std::min(step, limit - same);
        const QString x = fromEnd ? a.mid(a.size() - same - n, n) : a.mid(same, n);
        const QString y = fromEnd ? b.mid(b.size() - same - n, n) : b.mid(same, n);
        if (x == y) {
            same += n;
            continue;
        }
        for (qsizetype i = 0; i < n; ++i) {
            const qsizetype at = fromEnd ? n - 1 - i : i;
            if (x.at(at) != y.at(at))
                return same + i;
        }
    }
    return same;
}

} // namespace

FormattedDocumentBridge::Rewrite FormattedDocumentBridge::joinRewrite(const FileForm &form,
                                                                      std::vector<RewritePiece> pieces,
                                                                      const TextRope &before)
{
    Rewrite out;
    QStringList lines;
    const Chunk *previous = nullptr;
    std::vector<Chunk> chunks;
    size_t count = 0;
    for (const RewritePiece &piece : pieces)
        count += piece.chunks.size();
    chunks.reserve(count);
    for (RewritePiece &piece : pieces) {
        if (piece.chunks.empty())
            continue;
        if (previous)
            out.normal.append(form.apply(separator(*previous, piece.chunks.front())));
        // The pieces' buffers are kept, not copied.
        out.normal.appendWindow(piece.normal, 0, piece.normal.size());
        lines += piece.definitionLines;
        chunks.insert(chunks.end(), piece.chunks.begin(), piece.chunks.end());
        previous = &chunks.back();
    }
    const bool ended = !out.normal.isEmpty() && (out.normal.at(out.normal.size() - 1) == u'\n'
                                                 || out.normal.at(out.normal.size() - 1) == u'\r');
    const QString final = chunks.empty() || !form.finalEnding || ended ? QString() : form.ending;
    out.normal.append(final);
    // Separators are one or two line breaks, each written as the file's line ending.
    const int ending = int(form.apply(QStringLiteral("\n")).size());
    std::vector<Run> runs;
    runs.reserve(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c)
        runs.push_back(
            {chunks[c].length + int(c + 1 < chunks.size() ? separator(chunks[c], chunks[c + 1]).size() * ending : final.size()),
             chunks[c].blocks, chunks[c]});
    chunks = {};
    out.chunks.assign(std::move(runs));
    out.definitions.setLines(lines);
    out.definitions.map();
    // The model's change: only what differs.
    const qsizetype common = std::min(before.size(), out.normal.size());
    const qsizetype prefix = sameFor(before, out.normal, common, false);
    const qsizetype suffix = sameFor(before, out.normal, common - prefix, true);
    const qsizetype inserted = out.normal.size() - prefix - suffix;
    const qsizetype removed = before.size() - prefix - suffix;
    out.forward = {int(prefix), int(removed), out.normal.section(prefix, inserted)};
    out.backward = {int(prefix), int(inserted), before.section(prefix, removed)};
    return out;
}

void FormattedDocumentBridge::adoptRewrite(Rewrite rewrite)
{
    dropLongParagraph();
    m_store.reset(rewrite.normal);
    m_chunks = std::move(rewrite.chunks);
    m_segments.clear();
    m_definitions = std::move(rewrite.definitions);
    m_normalDefinitions.reset();
}

void FormattedDocumentBridge::restore(const State &state)
{
    dropLongParagraph();
    m_store = state.store;
    m_chunks = state.chunks;
    m_segments = state.segments;
    m_definitions = state.definitions;
    m_normalDefinitions = state.normalDefinitions;
}
