#include "MarkdownLoader.h"

#include "IncrementalDocumentLayout.h"
#include "StyledTextDocument.h"

#include "Foundation/LargeAllocations.h"
#include "Foundation/ParallelWork.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

using namespace MarkdownSourceMap;

namespace {

constexpr int firstSliceBlocks = 120; // blocks filled in the first event-loop turn while loading
constexpr qint64 sliceBudgetNs = 12'000'000; // the aim for one turn; later slices adapt to it
constexpr int firstScreenChars = 16 * 1024; // a long document shows this much first
// Then the whole is shown in stretches of at least this much Markdown, each filled as it is in,
// from this length on.
constexpr qsizetype stretchChars = 256 * 1024;
constexpr qsizetype stretchesFrom = 1 << 20;
constexpr size_t mostStretches = 24; // shown while filling; the rest when the whole is in

// Whether a text whose styled form is whole begins as start's (cut at a paragraph's end), or is it.
bool beginsAs(const StyledText &whole, const StyledText &start)
{
    const int shown = start.length();
    if (whole.length() == shown)
        return whole == start;
    return whole.length() > shown && whole.text().at(shown) == u'\n' && whole.mid(0, shown) == start;
}

// A slice holds at most this many characters: a paragraph of megabytes (lines joined by soft
// breaks) is filled a part at a time.
constexpr int sliceCharacters = 256 * 1024;
// A paragraph longer than this goes in over several slices, cut after a space (its block grows
// slice by slice, and the layout reads only what each adds): in one it held the window for a
// quarter of a second at 5 MB.
constexpr int longParagraphSlice = 64 * 1024;

// Where a slice of text that starts at from ends: after up to blocks block breaks, after the last
// break within sliceCharacters, or inside a paragraph of which it holds longParagraphSlice
// characters.
int sliceEnd(const StyledText &text, int from, int blocks)
{
    const QString &s = text.text();
    const int n = text.length();
    int to = from;
    int breaks = 0;
    int paragraph = from;
    int afterBreak = -1;
    while (to < n && breaks < blocks) {
        if (s[to] == u'\n' || s[to] == QChar(0x2029)) {
            ++breaks;
            paragraph = afterBreak = to + 1;
        } else if (to - paragraph >= longParagraphSlice) {
            // After a space where one is near, never between the halves of a surrogate pair.
            int cut = to;
            while (cut < n && cut - to < 256 && !s[cut].isSpace() && s[cut] != u'\n' && s[cut] != QChar(0x2029))
                ++cut;
            if (cut < n && s[cut].isSpace() && s[cut] != u'\n' && s[cut] != QChar(0x2029))
                return cut + 1;
            return s[to].isLowSurrogate() ? to + 1 : to;
        } else if (to - from >= sliceCharacters && afterBreak > from) {
            return afterBreak;
        }
        ++to;
    }
    return to;
}

// Chunks of text (whose paragraphs are paras) in order, with the Markdown of each in form,
// written on up to threads cores.
struct ChunkTexts {
    std::vector<Chunk> chunks;
    std::vector<QString> texts;
};

ChunkTexts chunkTexts(const MarkdownRichTextCodec &codec, const MarkdownFileForm &form, const StyledText &text,
                      const std::vector<Paragraph> &paras, std::vector<Chunk> chunks, int threads)
{
    ChunkTexts out;
    std::vector<size_t> firsts(chunks.size());
    for (size_t c = 1; c < chunks.size(); ++c)
        firsts[c] = firsts[c - 1] + size_t(chunks[c - 1].paragraphs);
    out.texts.resize(chunks.size());
    constexpr qsizetype chunksPerTask = 256;
    parallelFor(
        (qsizetype(chunks.size()) + chunksPerTask - 1) / chunksPerTask,
        [&](qsizetype t) {
            const size_t end = std::min(chunks.size(), size_t(t + 1) * size_t(chunksPerTask));
            for (size_t c = size_t(t) * size_t(chunksPerTask); c < end; ++c)
                out.texts[c] = form.apply(chunkMarkdown(codec, text, paras, firsts[c], chunks[c]));
        },
        threads);
    out.chunks = std::move(chunks);
    return out;
}

// The chunks of a text that split shows stretch by stretch, and their Markdown, worked out on
// other threads while the rest is split, so that little is left once the split ends. A chunk
// ends where the paragraph after it does not go on with it (see chunk), so the last chunk of a
// stretch waits for the next one: its paragraphs are carried over and chunked again with it.
class ChunksAhead {
public:
    ChunksAhead(const MarkdownRichTextCodec &codec, MarkdownFileForm form, int threads)
        : m_codec(codec)
        , m_form(std::move(form))
        , m_threads(threads)
    {
    }
    ~ChunksAhead()
    {
        for (auto &part : m_parts)
            part.wait();
    }
    ChunksAhead(const ChunksAhead &) = delete;
    ChunksAhead &operator=(const ChunksAhead &) = delete;

    // On split's thread: shown grew from from (a line feed after the first stretch); last: it
    // is whole, trailing attributes included.
    void grown(const StyledText &shown, int from, bool last)
    {
        StyledText added = shown.mid(from, shown.length() - from);
        if (last) {
            added.setTrailingAttributes(shown.trailingAttributes());
            m_whole = true;
        }
        auto carry = std::make_shared<std::promise<StyledText>>();
        std::shared_future<StyledText> carried = std::exchange(m_carried, carry->get_future().share());
        m_parts.push_back(std::async(std::launch::async, [this, carried, carry, added = std::move(added), last] {
            StyledText text = carried.valid() ? carried.get() : StyledText();
            text.append(added);
            text.setTrailingAttributes(added.trailingAttributes());
            const std::vector<Paragraph> paras = paragraphs(text);
            std::vector<Chunk> chunks;
            chunk(text, paras, 0, paras.size(), chunks);
            // The next stretch may go on with the last chunk: its paragraphs go on with it.
            size_t kept = paras.size();
            if (!last && !chunks.empty()) {
                kept -= size_t(chunks.back().paragraphs);
                chunks.pop_back();
            }
            // Nothing carried over: the next stretch's line feed would start a paragraph of its own.
            if (!last && chunks.empty())
                m_lost = true;
            const int carriedFrom = kept < paras.size() ? paras[kept].start : text.length();
            carry->set_value(text.mid(carriedFrom, text.length() - carriedFrom));
            // While the rest is split, one thread: the split has the other cores but the fill's.
            return chunkTexts(m_codec, m_form, text, paras, std::move(chunks), last ? m_threads : 1);
        }));
    }
    // Once split has ended with every stretch shown: the chunks and their texts, in order.
    bool take(std::vector<Chunk> &chunks, std::vector<QString> &texts)
    {
        for (auto &part : m_parts)
            part.wait();
        if (!m_whole || m_lost)
            return false;
        for (auto &part : m_parts) {
            ChunkTexts got = part.get();
            chunks.insert(chunks.end(), got.chunks.begin(), got.chunks.end());
            texts.insert(texts.end(), std::make_move_iterator(got.texts.begin()),
                         std::make_move_iterator(got.texts.end()));
        }
        m_parts.clear();
        return true;
    }

private:
    const MarkdownRichTextCodec &m_codec;
    const MarkdownFileForm m_form;
    const int m_threads;
    std::shared_future<StyledText> m_carried;
    std::vector<std::future<ChunkTexts>> m_parts;
    bool m_whole = false;
    std::atomic<bool> m_lost{false};
};

// The normal form of what loaded shows, chunk by chunk, and its chunk map: from the chunks that
// ahead worked out while the text was split, if it has them all, else worked out here on up to
// threads cores.
void writeNormal(MarkdownLoader::Loaded &loaded, const MarkdownRichTextCodec &codec, ChunksAhead *ahead, int threads)
{
    std::vector<Chunk> chunks;
    std::vector<QString> texts;
    if (!ahead || !ahead->take(chunks, texts)) {
        chunks.clear();
        texts.clear();
        const std::vector<Paragraph> paras = paragraphs(loaded.styled);
        chunk(loaded.styled, paras, 0, paras.size(), chunks);
        ChunkTexts made = chunkTexts(codec, loaded.form, loaded.styled, paras, std::move(chunks), threads);
        chunks = std::move(made.chunks);
        texts = std::move(made.texts);
    }
    qsizetype total = 0;
    for (const QString &text : texts)
        total += text.size() + 2;
    loaded.normal.reserve(total + 2);
    // Two separators in all, in the file's line ending: made once, not once per chunk.
    const QString lineFeed = loaded.form.apply(QStringLiteral("\n"));
    const QString blankLine = loaded.form.apply(QStringLiteral("\n\n"));
    for (size_t c = 0; c < chunks.size(); ++c) {
        Chunk &ch = chunks[c];
        if (c > 0)
            loaded.normal += separator(chunks[c - 1], ch).size() == 1 ? lineFeed : blankLine;
        ch.length = int(texts[c].size());
        loaded.normal += texts[c];
        texts[c] = QString();
    }
    QString final;
    if (!chunks.empty())
        final = loaded.form.joint(chunks.back(), nullptr, loaded.normal);
    loaded.normal += final;
    loaded.chunks.reserve(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c)
        loaded.chunks.push_back(
            {chunks[c].length
                 + int(c + 1 < chunks.size() ? loaded.form.joint(chunks[c], &chunks[c + 1], {}).size() : final.size()),
             chunks[c].blocks, chunks[c]});
}

} // namespace

// A parse on a thread of its own. The main thread is told when it ends (see whenReady) and never
// waits for it; the thread is joined where the last copy goes (see retire).
struct MarkdownLoader::Parse {
    QFuture<std::shared_ptr<Loaded>> future;
    std::shared_future<void> thread;
    bool valid() const { return thread.valid(); }
    bool ready() const { return valid() && future.isFinished(); }
    // Null for a start that was not made.
    std::shared_ptr<Loaded> get() const { return future.resultCount() > 0 ? future.result() : nullptr; }
    static Parse start(std::function<std::shared_ptr<Loaded>()> work)
    {
        QPromise<std::shared_ptr<Loaded>> promise;
        Parse parse;
        parse.future = promise.future();
        parse.thread = std::async(std::launch::async, [promise = std::move(promise), work = std::move(work)]() mutable {
                           promise.start();
                           promise.addResult(work());
                           promise.finish();
                       }).share();
        return parse;
    }
};

struct MarkdownLoader::AsyncLoad {
    QObject context; // queued work dies with it
    Parse result;
    // Starts of a long document, longer and longer, each parsed alone; result and each of them
    // know which shorter ones they begin as.
    std::vector<Parse> starts;
    std::shared_ptr<Loaded> loaded; // what the document is being filled from
    bool showingStart = false;      // loaded is that of starts[shownStart]
    size_t shownStart = 0;
    bool firstShown = false;
    std::function<void()> firstScreenReady;
    std::function<void()> done;
    quint64 codecGeneration = 0; // of the codec the parse styles with
    int nextParagraphStart = 0; // into loaded->styled
    int sliceBlocks = firstSliceBlocks;
    bool started = false;
    // A parse that waits for the one it replaced, so that fast typing keeps one parse going, not
    // one per key: it starts once previous is ready.
    std::function<std::shared_ptr<Loaded>()> parse;
    Parse previous;
    // Only the newest watch of the parses calls back (poll may watch two at once).
    quint64 watches = 0;
    // The end of a document parsed again, when that is what loads.
    std::optional<Tail> tail;
    // Starts from this one on are the whole's stretches.
    size_t firstStretch = SIZE_MAX;
    // The last block's characters presented from presentedFrom by the slice before, which
    // ended inside that block: the next slice presents only what it adds.
    std::weak_ptr<Loaded> presentedFrom;
    int presented = 0;
};

MarkdownLoader::MarkdownLoader(QTextDocument *document, bool &busy, Finished finished)
    : m_document(document)
    , m_busy(busy)
    , m_finished(std::move(finished))
{
}

MarkdownLoader::~MarkdownLoader()
{
    stop();
}

std::shared_ptr<MarkdownLoader::Loaded> MarkdownLoader::prepare(const QString &markdown,
                                                                const MarkdownRichTextCodec &codec,
                                                                const std::optional<MarkdownFileForm> &form,
                                                                const QString &definitionsFrom,
                                                                const DefinitionMap *definitions)
{
    return prepare(markdown, codec, form, definitionsFrom, definitions, nullptr, nullptr);
}

std::shared_ptr<MarkdownLoader::Loaded> MarkdownLoader::prepareInStretches(
    const QString &markdown, const MarkdownRichTextCodec &codec, const std::function<void(StyledText, int)> &grown,
    bool &stood)
{
    // Each stretch is styled as it is shown; the fill can go on with it while the rest is
    // worked out. The writer below still reads the text without its presentation.
    StyledText styled;
    Stretches stretches;
    stretches.chars = stretchChars;
    // One core stays with the fill, which goes on meanwhile.
    stretches.threads = std::max(1, QThread::idealThreadCount() - 1);
    stretches.done = [&](const StyledText &shown, int from, bool last) {
        StyledText piece = shown.mid(from, shown.length() - from);
        if (last)
            piece.setTrailingAttributes(shown.trailingAttributes());
        codec.applyStyles(piece);
        if (styled.isEmpty())
            styled.reserve(int(markdown.size()));
        // Handed on with the last block before it, which the fill shows again with its end.
        const QStringView before = QStringView(styled.text()).left(from);
        const int blockStart = int(std::max(before.lastIndexOf(u'\n'), before.lastIndexOf(QChar(0x2029)))) + 1;
        styled.append(piece);
        if (last)
            styled.setTrailingAttributes(piece.trailingAttributes());
        if (grown) {
            StyledText handed = blockStart == from ? std::move(piece) : styled.mid(blockStart, styled.length() - blockStart);
            handed.setTrailingAttributes(styled.trailingAttributes());
            grown(std::move(handed), blockStart);
        }
    };
    std::shared_ptr<Loaded> loaded = prepare(markdown, codec, std::nullopt, QString(), nullptr, &stretches, &styled);
    stood = stretches.stood;
    return loaded;
}

std::shared_ptr<MarkdownLoader::Loaded> MarkdownLoader::prepare(const QString &markdown,
                                                                const MarkdownRichTextCodec &codec,
                                                                const std::optional<MarkdownFileForm> &form,
                                                                const QString &definitionsFrom,
                                                                const DefinitionMap *definitions,
                                                                Stretches *stretches, StyledText *styledSoFar)
{
    auto loaded = std::make_shared<Loaded>();
    loaded->markdown = markdown;
    loaded->form = form ? *form : MarkdownFileForm::of(markdown);
    const bool whole = definitionsFrom.isNull() && !definitions;
    // The definition lines of a long text are found while it is split.
    std::future<void> textDefinitions;
    if (whole && stretches)
        textDefinitions = std::async(std::launch::async, [&markdown, &index = loaded->definitions] {
            index.setLines(definitionLines(markdown));
            index.map();
        });
    std::vector<int> blocks;
    std::optional<ChunksAhead> ahead;
    if (stretches) {
        ahead.emplace(codec, loaded->form, stretches->threads);
        stretches->done = [&ahead, shown = std::move(stretches->done)](const StyledText &text, int from, bool last) {
            ahead->grown(text, from, last);
            if (shown)
                shown(text, from, last);
        };
    }
    const QList<Part> parts = split(markdown, codec, &loaded->styled, &blocks, definitionsFrom, definitions, stretches);
    if (stretches)
        stretches->done = nullptr; // it refers to ahead
    // The map of the loaded text: each part with the blank lines after it (and the first with
    // those before it) and its blocks.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const int from = i == 0 ? 0 : parts[i].start;
        const int to = i + 1 < parts.size() ? parts[i + 1].start : int(markdown.size());
        loaded->segments.push_back({to - from, blocks[size_t(i)], {}});
    }
    writeNormal(*loaded, codec, ahead && stretches->stood ? &*ahead : nullptr, stretches ? stretches->threads : 0);
    loaded->normalised = loaded->normal == markdown;
    // The definitions of the normal form, beside those of the text and at the same time.
    std::future<void> normalDefinitions;
    if (whole && !loaded->normalised) {
        loaded->normalDefinitions.emplace();
        normalDefinitions = std::async(std::launch::async, [normal = loaded->normal, &index = *loaded->normalDefinitions] {
            index.setLines(definitionLines(normal));
            index.map();
        });
    }
    if (loaded->normalised)
        loaded->normal = markdown; // one buffer
    else if (whole) {
        // Held as the places where it differs from the text, when they are few.
        if (auto patches = NormalFormStore::patches(loaded->markdown, loaded->normal, loaded->segments, loaded->chunks)) {
            loaded->normalPatches = std::move(*patches);
            loaded->normal = QString();
        }
    }
    if (whole) {
        loaded->chunkIndex.assign(loaded->chunks);
        if (!loaded->normalised)
            loaded->segmentIndex.assign(loaded->segments);
        if (textDefinitions.valid()) {
            textDefinitions.get();
        } else {
            loaded->definitions.setLines(definitionLines(markdown));
            loaded->definitions.map();
        }
    }
    if (normalDefinitions.valid()) {
        normalDefinitions.get();
        // Mostly the same lines: then the two share one index.
        if (loaded->normalDefinitions->lines() == loaded->definitions.lines())
            loaded->spareDefinitions = std::exchange(loaded->normalDefinitions, loaded->definitions);
    }
    if (stretches && stretches->stood && styledSoFar)
        loaded->styled = std::move(*styledSoFar);
    else
        codec.applyStyles(loaded->styled);
    return loaded;
}

void MarkdownLoader::load(const QString &markdown, const MarkdownRichTextCodec &codec, quint64 codecGeneration,
                          std::function<void()> firstScreenReady, std::function<void()> loaded)
{
    auto async = std::make_shared<AsyncLoad>();
    async->codecGeneration = codecGeneration;
    async->firstScreenReady = std::move(firstScreenReady);
    async->done = std::move(loaded);
    // A long document first shows its start, parsed alone up to a blank line outside code, then
    // the whole as its stretches are worked out.
    std::vector<QString> heads;
    if (markdown.size() > 4 * firstScreenChars) {
        const qsizetype cut = markdown.lastIndexOf(QLatin1String("\n\n"), firstScreenChars);
        if (cut > 0)
            heads.push_back(markdown.left(cut));
    }
    std::vector<QFuture<std::shared_ptr<Loaded>>> earlier;
    // The first screen is parsed first: the longer parses would take the cores from it.
    const auto afterFirstScreen = [](const std::vector<QFuture<std::shared_ptr<Loaded>>> &shorter) {
        if (!shorter.empty())
            QFuture<std::shared_ptr<Loaded>>(shorter.front()).waitForFinished();
    };
    // Each knows the shorter starts that it begins as, worked out here on the worker.
    const auto knowStarts = [](Loaded &loaded, const std::vector<QFuture<std::shared_ptr<Loaded>>> &shorter) {
        for (const auto &future : shorter) {
            const std::shared_ptr<Loaded> start = future.result();
            loaded.beginsAsStart.push_back(start && beginsAs(loaded.styled, start->styled));
        }
    };
    for (const QString &head : heads) {
        async->starts.push_back(Parse::start([head, markdown, codec, earlier, knowStarts,
                                              afterFirstScreen]() -> std::shared_ptr<Loaded> {
            afterFirstScreen(earlier);
            // A fence open across the cut would show the start as code: not worth filling.
            if (head.count(QLatin1String("```")) % 2 != 0 || head.count(QLatin1String("~~~")) % 2 != 0)
                return nullptr;
            auto loaded = std::make_shared<Loaded>();
            split(head, codec, &loaded->styled, nullptr, markdown);
            codec.applyStyles(loaded->styled);
            knowStarts(*loaded, earlier);
            return loaded;
        }));
        earlier.push_back(async->starts.back().future);
    }
    if (markdown.size() < stretchesFrom) {
        async->result = Parse::start([markdown, codec, earlier, knowStarts, afterFirstScreen] {
            afterFirstScreen(earlier);
            std::shared_ptr<Loaded> loaded = prepare(markdown, codec, std::nullopt);
            knowStarts(*loaded, earlier);
            return loaded;
        });
        start(std::move(async));
        return;
    }
    // The whole's stretches come in as starts too: the first from the start, each later one
    // going on from the one before it.
    const size_t headCount = async->starts.size();
    auto pending = std::make_shared<std::vector<QPromise<std::shared_ptr<Loaded>>>>(mostStretches);
    for (auto &promise : *pending) {
        promise.start();
        Parse parse;
        parse.future = promise.future();
        async->starts.push_back(std::move(parse));
    }
    async->result = Parse::start([markdown, codec, earlier, knowStarts, afterFirstScreen, pending, headCount] {
        afterFirstScreen(earlier);
        size_t shown = 0;
        const auto grown = [&](StyledText piece, int offset) {
            if (shown >= pending->size())
                return;
            auto start = std::make_shared<Loaded>();
            start->styled = std::move(piece);
            start->offset = offset;
            if (shown == 0)
                knowStarts(*start, earlier);
            else
                start->beginsAsStart.resize(headCount + shown, true);
            (*pending)[shown].addResult(std::move(start));
            (*pending)[shown++].finish();
        };
        bool stood = true;
        std::shared_ptr<Loaded> loaded = prepareInStretches(markdown, codec, grown, stood);
        knowStarts(*loaded, earlier);
        for (size_t k = 0; k < pending->size(); ++k) {
            if (k >= shown) {
                (*pending)[k].addResult(nullptr);
                (*pending)[k].finish();
            }
            // Stretches that did not stand are not compared: the fill starts again with the whole.
            loaded->beginsAsStart.push_back(k < shown && stood);
        }
        return loaded;
    });
    for (size_t k = headCount; k < async->starts.size(); ++k)
        async->starts[k].thread = async->result.thread;
    async->firstStretch = headCount;
    start(std::move(async));
}

void MarkdownLoader::loadTail(Tail tail, const MarkdownRichTextCodec &codec, const MarkdownFileForm &form,
                              std::function<void()> done)
{
    auto async = std::make_shared<AsyncLoad>();
    async->done = std::move(done);
    const QString region = tail.markdown.mid(tail.regionStart);
    // The region may use the document's definitions, and hold some of them.
    async->parse = [region, codec, form, definitions = tail.definitions,
                    oldRegion = tail.oldRegion]() mutable {
        definitions.follow(oldRegion, region);
        std::shared_ptr<Loaded> loaded = prepare(region, codec, form, QString(), &definitions.map());
        loaded->definitions = std::move(definitions);
        return loaded;
    };
    if (m_async)
        async->previous = m_async->result.valid() ? m_async->result : m_async->previous;
    async->tail = std::move(tail);
    start(std::move(async));
}

void MarkdownLoader::start(std::shared_ptr<AsyncLoad> async)
{
    retire(std::exchange(m_async, async));
    QTimer::singleShot(0, &async->context, [this, weak = std::weak_ptr<AsyncLoad>(async)] { poll(weak); });
}

void MarkdownLoader::stop()
{
    if (m_async)
        holdLayout(false); // a load in slices ends here
    retire(std::move(m_async));
}

bool MarkdownLoader::loadsWhole(quint64 codecGeneration) const
{
    return m_async && !m_async->tail && m_async->codecGeneration == codecGeneration;
}

const MarkdownLoader::Tail *MarkdownLoader::tail() const
{
    return m_async && m_async->tail ? &*m_async->tail : nullptr;
}

std::function<void()> MarkdownLoader::firstScreenReady() const
{
    return m_async ? m_async->firstScreenReady : std::function<void()>();
}

std::function<void()> MarkdownLoader::done() const
{
    return m_async ? m_async->done : std::function<void()>();
}

void MarkdownLoader::takeCallbacks(std::function<void()> firstScreenReady, std::function<void()> loaded)
{
    m_async->done = std::move(loaded);
    if (m_async->firstShown && firstScreenReady)
        QTimer::singleShot(0, &m_async->context, std::move(firstScreenReady));
    else
        m_async->firstScreenReady = std::move(firstScreenReady);
}

bool MarkdownLoader::finishForEdit()
{
    if (m_async->result.ready()) {
        while (m_async)
            fillSlice();
        return true;
    }
    m_async->started = false;
    m_async->nextParagraphStart = 0;
    m_async->loaded.reset();
    return false;
}

void MarkdownLoader::whenReady(AsyncLoad &async, const Parse &parse, std::function<void()> then)
{
    auto *watcher = new QFutureWatcher<std::shared_ptr<Loaded>>(&async.context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, &async.context,
                     [watcher, round = async.watches, &async, then = std::move(then)] {
                         watcher->deleteLater();
                         if (round == async.watches)
                             then();
                     });
    watcher->setFuture(parse.future);
}

// Goes on from the event loop once a parse it needs has ended; the worker never touches the document.
void MarkdownLoader::poll(const std::weak_ptr<AsyncLoad> &weak)
{
    const std::shared_ptr<AsyncLoad> a = weak.lock();
    if (!a || a != m_async)
        return;
    ++a->watches;
    const auto again = [&](const Parse &parse) { whenReady(*a, parse, [this, weak] { poll(weak); }); };
    if (!a->result.valid()) {
        if (a->previous.valid() && !a->previous.ready()) {
            again(a->previous);
            return;
        }
        a->previous = {};
        a->result = Parse::start(std::move(a->parse));
    }
    const bool startReady = !a->started && std::any_of(a->starts.begin(), a->starts.end(), [](const Parse &p) {
        return p.ready() && p.get();
    });
    if (!startReady && !a->result.ready()) {
        if (!a->started)
            for (const Parse &p : a->starts)
                if (!p.ready())
                    again(p);
        again(a->result);
        return;
    }
    fillSlice();
}

// The layout of what is filled waits until the fill is done: the editor takes keys only then, and
// the fill would share each turn of the event loop with layout of blocks that are not shown.
void MarkdownLoader::holdLayout(bool held)
{
    // Not documentLayout(), which would give a bare document a layout of Qt's.
    if (auto *layout = m_document->findChild<IncrementalDocumentLayout *>(QString(), Qt::FindDirectChildrenOnly))
        layout->holdIdleLayout(held);
}

void MarkdownLoader::fillSlice()
{
    const std::shared_ptr<AsyncLoad> async = m_async;
    if (!async)
        return;
    if (!async->loaded) {
        async->showingStart = false;
        size_t picked = 0;
        if (!async->result.ready()) {
            // The longest start that is in (a stretch after the first goes on from the one before).
            for (size_t k = async->starts.size(); k-- > 0;) {
                if (async->starts[k].ready() && async->starts[k].get() && async->starts[k].get()->offset == 0) {
                    async->showingStart = true;
                    picked = k;
                    async->shownStart = k;
                    break;
                }
            }
        }
        async->loaded = async->showingStart ? async->starts[picked].get() : async->result.get();
    }
    if (async->started && async->showingStart && async->nextParagraphStart >= async->loaded->styled.length()
        && !goOnFromStart(async))
        return;

    QScopedValueRollback<bool> busy(m_busy, true);
    QElapsedTimer sliceClock;
    sliceClock.start();
    holdLayout(true);
    const bool finished = insertSlice(*async);
    // Blocks cost very different amounts (a table row against a long paragraph): size the next
    // slice by what this one took, so that no turn of the event loop stalls.
    const qint64 took = std::max<qint64>(sliceClock.nsecsElapsed(), 1);
    async->sliceBlocks = int(std::clamp<qint64>(qint64(async->sliceBlocks) * sliceBudgetNs / took, 16,
                                                std::min(4000, 2 * async->sliceBlocks)));
    if (!async->firstShown) {
        async->firstShown = true;
        if (async->firstScreenReady)
            async->firstScreenReady();
    }
    if (finished) {
        finishLoading();
        return;
    }
    QTimer::singleShot(0, &async->context, [this, weak = std::weak_ptr<AsyncLoad>(async)] {
        if (auto a = weak.lock(); a && a.get() == m_async.get())
            fillSlice();
    });
}

// A start is shown: go on with the whole document, or else with the longest longer start that is
// in, if it begins the same way. False while neither is in (the fill goes on once one is).
bool MarkdownLoader::goOnFromStart(const std::shared_ptr<AsyncLoad> &async)
{
    const size_t shown = async->shownStart;
    std::shared_ptr<Loaded> next;
    size_t nextStart = 0;
    const bool whole = async->result.ready();
    if (whole) {
        next = async->result.get();
    } else {
        // A stretch goes on from the one before it only.
        for (size_t k = async->starts.size(); k-- > shown + 1;) {
            if (!async->starts[k].ready())
                continue;
            const std::shared_ptr<Loaded> start = async->starts[k].get();
            if (start && start->offset > 0 && !(shown >= async->firstStretch && k == shown + 1))
                continue;
            if (start && start->beginsAsStart.size() > shown && start->beginsAsStart[shown]) {
                next = start;
                nextStart = k;
                break;
            }
        }
    }
    if (!next) {
        ++async->watches;
        const auto goOn = [this, weak = std::weak_ptr<AsyncLoad>(async)] {
            if (auto a = weak.lock(); a && a.get() == m_async.get())
                fillSlice();
        };
        whenReady(*async, async->result, goOn);
        for (size_t k = shown + 1; k < async->starts.size(); ++k)
            if (!async->starts[k].ready())
                whenReady(*async, async->starts[k], goOn);
        return false;
    }
    ++async->watches; // what still watches has no more to say
    const bool same = next->beginsAsStart.size() > shown && next->beginsAsStart[shown];
    const int shift = async->loaded->offset - next->offset;
    async->loaded = next;
    async->showingStart = !whole;
    async->shownStart = nextStart;
    if (!same) {
        async->started = false;
        async->nextParagraphStart = 0;
    } else {
        async->nextParagraphStart += shift;
    }
    return true;
}

// Fills the next slice of what async loads into the document; true when that was the last.
bool MarkdownLoader::insertSlice(AsyncLoad &async)
{
    const StyledText &text = async.loaded->styled;
    // The fill is not undoable (the load clears undo anyway); recording it costs time and memory.
    const bool undo = m_document->isUndoRedoEnabled();
    m_document->setUndoRedoEnabled(false);
    QTextCursor cursor(m_document);
    const int keptBlocks = async.tail ? async.tail->firstBlock : 0;
    const int firstNewBlock = async.started ? m_document->blockCount() - 1 : keptBlocks;
    // The text already in that block: after the first screen it is the screen's last paragraph,
    // and the presentation of the slice has to start where the block starts, not after it.
    const int carried = async.started ? m_document->lastBlock().length() - 1 : 0;
    // One edit block per slice, presentation included: the layout then runs once per slice, not
    // once per insert. The first one also removes what the load replaces, so that the view keeps
    // its height until the new text is in.
    cursor.beginEditBlock();
    if (!async.started) {
        cursor.setPosition(m_document->findBlockByNumber(keptBlocks).position());
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.setBlockFormat(QTextBlockFormat());
        // The separator before a kept block's successor keeps its format, as a change in place does.
        if (keptBlocks == 0)
            cursor.setBlockCharFormat(QTextCharFormat());
        async.started = true;
    } else {
        cursor.movePosition(QTextCursor::End);
    }
    const int from = async.nextParagraphStart;
    const int to = sliceEnd(text, from, async.sliceBlocks);
    // The loaded text is styled already, for the whole of it at once.
    const bool finished = to >= text.length() && !async.showingStart;
    StyledTextDocument::insert(cursor, text, from, to, true);
    if (finished && text.trailingAttributes()) {
        QTextBlockFormat last = cursor.blockFormat();
        StyledTextDocument::setTrailingAttributes(last, text.trailingAttributes());
        cursor.setBlockFormat(last);
    }
    const bool continued = carried > 0 && async.presented == carried && async.presentedFrom.lock() == async.loaded;
    StyledTextDocument::present(m_document, text, from - carried, to, finished, &cursor, firstNewBlock,
                                m_document->blockCount() - 1, true, continued ? carried : 0);
    const bool insideBlock = to > from && to < text.length() && text.text()[to - 1] != u'\n'
        && text.text()[to - 1] != QChar(0x2029);
    async.presentedFrom = async.loaded;
    async.presented = insideBlock ? m_document->lastBlock().length() - 1 : -1;
    cursor.endEditBlock();
    async.nextParagraphStart = to;
    m_document->setUndoRedoEnabled(undo);
    return finished;
}

void MarkdownLoader::finishLoading()
{
    std::shared_ptr<AsyncLoad> async = std::move(m_async);
    holdLayout(false);
    m_document->clearUndoRedoStacks();
    m_finished(async->loaded, async->tail ? &*async->tail : nullptr);
    const auto done = std::move(async->done);
    retire(std::move(async));
    if (done)
        done();
}

void MarkdownLoader::retire(std::shared_ptr<AsyncLoad> async)
{
    if (!async)
        return;
    // Off this thread: a parse still running is waited for when its last reference goes (a load
    // replaced or dropped before it ended), and freeing its results walks memory many times the
    // file's size. Then the scratch, most of it in the worker's arena, goes back to the system:
    // the allocator would keep it for the life of the process.
    // Not after the end of a document parsed again: trimming holds the allocator's locks while it
    // walks the heap, and that would stall typing every time.
    std::thread([loaded = std::move(async->loaded), result = std::move(async->result),
                 starts = std::move(async->starts), previous = std::move(async->previous),
                 trim = !async->tail]() mutable {
        const auto release = [&] {
            loaded.reset();
            result = {};
            starts.clear();
            previous = {};
        };
        if (trim)
            releaseAndGiveBack(release);
        else
            release();
    }).detach();
}
